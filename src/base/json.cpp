#include "base/json.h"

#include <exception>
#include <vector>

#include "base/utf8_decode.h"

namespace tarvo::json {
namespace {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
        c != '>' && c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s, i);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      // Line and paragraph separators end lines in JavaScript.
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
}

template <class J>
void WriteScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string:
      WriteString(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::detail::value_t::discarded:
      out += "null";
      break;
    default:  // numbers, booleans, null: nlohmann's own formatting
      out += v.dump();
  }
}

// Iterative walk: an explicit stack of open containers keeps arbitrarily deep
// values from exhausting the call stack.
template <class J>
std::string WriteImpl(const J& root) {
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto open = [&](const J& v) {
    if (v.is_object() || v.is_array()) {
      const bool obj = v.is_object();
      if (v.empty()) {
        out += obj ? "{}" : "[]";
        return;
      }
      out += obj ? '{' : '[';
      stack.push_back(Frame{&v, v.cbegin(), true});
    } else {
      WriteScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.v->cend()) {
      out += top.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.v->is_object()) {
      WriteString(out, top.it.key());
      out += ':';
    }
    const J& child = top.it.value();
    ++top.it;
    open(child);  // may grow the stack; `top` is not used afterwards
  }
  return out;
}

template <class J>
Result<J> ParseImpl(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

std::string Write(const Json& v) { return WriteImpl(v); }
std::string Write(const Ordered& v) { return WriteImpl(v); }

Result<Json> Parse(std::string_view text) { return ParseImpl<Json>(text); }
Result<Ordered> ParseOrdered(std::string_view text) {
  return ParseImpl<Ordered>(text);
}

}  // namespace tarvo::json
