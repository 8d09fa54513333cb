#include "relay/quick_call.h"

#include <cstdint>

#include "base/json_fast.h"

namespace tarvo::relay {
namespace {

using json::Ordered;

// More arguments than any tool has take the general way, which also applies
// the parse limits.
constexpr int kMaxArguments = 32;

// Takes the events of the one form and refuses any other; a refusal only
// sends the text the general way.
class QuickCallSax {
 public:
  using string_t = std::string;

  explicit QuickCallSax(QuickCall& out) : out_(out) {}

  bool key(std::string& k) {
    Member m = kNone;
    if (depth_ == 1) {
      m = k == "jsonrpc"  ? kJsonrpc
          : k == "id"     ? kId
          : k == "method" ? kMethod
          : k == "params" ? kParams
                          : kNone;
    } else if (depth_ == 2) {
      m = k == "name" ? kName : k == "arguments" ? kArguments : kNone;
    } else if (depth_ == 3) {
      if (++arguments_ > kMaxArguments || out_.arguments.contains(k))
        return false;
      argument_ = std::move(k);
      at_ = kArgument;
      return true;
    }
    if (m == kNone || (seen_ & m) != 0) return false;
    seen_ |= m;
    at_ = m;
    return true;
  }

  bool string(std::string& v) {
    switch (at_) {
      case kJsonrpc:
        return v == "2.0";
      case kMethod:
        return v == "tools/call";
      case kId:
        out_.id = std::move(v);
        return true;
      case kName:
        out_.name = std::move(v);
        return true;
      case kArgument:
        return Argument(std::move(v));
      default:
        return false;
    }
  }
  bool number_unsigned(uint64_t v) { return Number(v); }
  bool number_integer(int64_t v) { return Number(v); }
  bool boolean(bool v) { return at_ == kArgument && Argument(v); }
  bool null() { return at_ == kArgument && Argument(nullptr); }

  bool start_object(std::size_t) {
    const bool expected = (depth_ == 0) || (depth_ == 1 && at_ == kParams) ||
                          (depth_ == 2 && at_ == kArguments);
    if (!expected) return false;
    if (depth_ == 2) out_.arguments = Ordered::object();
    ++depth_;
    at_ = kNone;
    return true;
  }
  bool end_object() {
    --depth_;
    at_ = kNone;
    return true;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }

  bool Complete() const { return seen_ == kAll; }

 private:
  enum Member : unsigned {
    kNone = 0,
    kJsonrpc = 1,
    kId = 2,
    kMethod = 4,
    kParams = 8,
    kName = 16,
    kArguments = 32,
    kAll = 63,
    kArgument = 64,  // a member of arguments
  };

  template <class V>
  bool Number(V v) {
    if (at_ == kId) {
      out_.id = v;
      return true;
    }
    return at_ == kArgument && Argument(v);
  }
  bool Argument(Ordered v) {
    out_.arguments.emplace(std::move(argument_), std::move(v));
    at_ = kNone;
    return true;
  }

  QuickCall& out_;
  int depth_ = 0;
  unsigned seen_ = 0;
  Member at_ = kNone;
  int arguments_ = 0;
  std::string argument_;
};

}  // namespace

std::optional<QuickCall> ReadQuickCall(std::string_view body) {
  QuickCall call;
  QuickCallSax sax(call);
  if (!json::FastSax(body, sax) || !sax.Complete()) return std::nullopt;
  return call;
}

}  // namespace tarvo::relay
