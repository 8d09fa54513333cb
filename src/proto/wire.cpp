#include "proto/wire.h"

#include <string>
#include <type_traits>
#include <utility>

#include "base/json_fast.h"
#include "base/timefmt.h"
#include "proto/fields.h"

namespace tarvo::proto {

namespace {

using json::Ordered;

// Reads the members of one record. `prefix` names the enclosing member for
// nested records ("resume.") so errors point at the exact field. Over a
// mutable object (Obj = Ordered) strings and raw values are moved out of it
// instead of copied.
template <class Obj>
class Reader {
 public:
  Reader(Obj& obj, std::string prefix)
      : obj_(obj), prefix_(std::move(prefix)) {}

  Status String(std::string_view key, std::string& out) const {
    Obj* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Mismatch(*v, key, "string");
    if constexpr (kMoves) {
      out = std::move(v->template get_ref<std::string&>());
    } else {
      out = v->template get<std::string>();
    }
    return {};
  }

  Status Bool(std::string_view key, bool& out) const {
    const Ordered* v = fields::Member(obj_, key);
    if (!v) return {};
    if (!v->is_boolean()) return Mismatch(*v, key, "boolean");
    out = v->get<bool>();
    return {};
  }

  Status Int(std::string_view key, int64_t& out) const {
    const Ordered* v = fields::Member(obj_, key);
    if (!v) return {};
    switch (fields::ToInt64(*v, out)) {
      case fields::IntIssue::kNone:
        return {};
      case fields::IntIssue::kNotNumber:
        return Mismatch(*v, key, "integer");
      case fields::IntIssue::kNotIntegral:
      case fields::IntIssue::kOutOfRange:
        // Name the number itself, as it cannot be held by the field.
        return Fail("json: cannot unmarshal number " + v->dump() +
                    " into field \"" + Path(key) + "\" of type integer");
    }
    return {};
  }

  // Any JSON value, embedded as is; absent gives null.
  void Raw(std::string_view key, Ordered& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      out = Ordered();
    } else if constexpr (kMoves) {
      out = std::move(*it);
    } else {
      out = *it;
    }
  }

  std::string Path(std::string_view key) const {
    return prefix_ + std::string(key);
  }

  std::unexpected<Failure> Mismatch(const Ordered& v, std::string_view key,
                                    const char* want) const {
    return Fail(std::string("json: cannot unmarshal ") + fields::KindOf(v) +
                " into field \"" + Path(key) + "\" of type " + want);
  }

 private:
  static constexpr bool kMoves = !std::is_const_v<Obj>;

  // The member, or nullptr when absent or null; mutable when obj_ is.
  Obj* Find(std::string_view key) const {
    return const_cast<Obj*>(fields::Member(obj_, key));
  }

  Obj& obj_;
  std::string prefix_;
};

// Common frame of every FromJson: null gives the empty record, anything but
// an object is refused; the target is only replaced on success.
template <class T, class Obj, class Fill>
Status DecodeRecord(Obj& j, T& out, const char* record, Fill fill) {
  T v{};
  if (j.is_null()) {
    out = std::move(v);
    return {};
  }
  if (!j.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + fields::KindOf(j) +
                " into " + record + " (expected an object)");
  }
  if (auto st = fill(Reader<Obj>(j, ""), v); !st) return st;
  out = std::move(v);
  return {};
}

template <class R>
Status ReadResume(const R& r, Resume& v) {
  if (auto st = r.String("session_id", v.session_id); !st) return st;
  return r.String("key", v.key);
}

template <class R>
Status ReadCall(const R& r, Call& v) {
  if (auto st = r.String("tool", v.tool); !st) return st;
  r.Raw("args", v.args);
  return {};
}

template <class R>
Status ReadResult(const R& r, Result& v) {
  if (auto st = r.String("text", v.text); !st) return st;
  return r.Bool("is_error", v.is_error);
}

// "{"type":...,"id":...,"body":" — the envelope up to its body.
std::string EnvelopeHead(std::string_view type, std::string_view id) {
  std::string text = "{\"type\":";
  json::AppendString(text, type);
  if (!id.empty()) {
    text += ",\"id\":";
    json::AppendString(text, id);
  }
  text += ",\"body\":";
  return text;
}

}  // namespace

Ordered ToJson(const Resume& v) {
  Ordered j = Ordered::object();
  j["session_id"] = v.session_id;
  j["key"] = v.key;
  return j;
}

Ordered ToJson(const Hello& v) {
  Ordered j = Ordered::object();
  j["version"] = v.version;
  if (v.resume) j["resume"] = ToJson(*v.resume);
  if (v.expires_at) j["expires_at"] = FormatRFC3339(*v.expires_at);
  return j;
}

Ordered ToJson(const Welcome& v) {
  Ordered j = Ordered::object();
  j["session_id"] = v.session_id;
  j["code"] = v.code;
  j["resume_key"] = v.resume_key;
  j["mcp_url"] = v.mcp_url;
  return j;
}

Ordered ToJson(const Error& v) {
  Ordered j = Ordered::object();
  j["message"] = v.message;
  j["fatal"] = v.fatal;
  return j;
}

Ordered ToJson(const Notice& v) {
  Ordered j = Ordered::object();
  j["text"] = v.text;
  return j;
}

Ordered ToJson(const Call& v) {
  Ordered j = Ordered::object();
  j["tool"] = v.tool;
  j["args"] = v.args;
  return j;
}

Ordered ToJson(Call&& v) {
  Ordered j = Ordered::object();
  j["tool"] = std::move(v.tool);
  j["args"] = std::move(v.args);
  return j;
}

void AppendText(std::string& out, const Result& r) {
  if (!r.text_json.empty()) {
    out += r.text_json;
  } else {
    json::AppendString(out, r.text);
  }
}

std::string TextOf(const Result& r) {
  if (r.text_json.empty()) return r.text;
  // Our own writer's literal: it reads back.
  auto v = json::ParseOrdered(r.text_json, json::kNoLimits);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Ordered ToJson(const Result& v) {
  Ordered j = Ordered::object();
  j["text"] = TextOf(v);
  if (v.is_error) j["is_error"] = true;
  return j;
}

Status FromJson(const Ordered& j, Resume& out) {
  return DecodeRecord(j, out, "Resume", ReadResume<Reader<const Ordered>>);
}

Status FromJson(const Ordered& j, Hello& out) {
  return DecodeRecord(j, out, "Hello", [&](const auto& r, Hello& v) -> Status {
    if (auto st = r.Int("version", v.version); !st) return st;
    if (const Ordered* res = fields::Member(j, "resume")) {
      if (!res->is_object()) return r.Mismatch(*res, "resume", "object");
      Resume resume;
      if (auto st = ReadResume(Reader<const Ordered>(*res, "resume."), resume);
          !st)
        return st;
      v.resume = std::move(resume);
    }
    if (const Ordered* exp = fields::Member(j, "expires_at")) {
      if (!exp->is_string()) return r.Mismatch(*exp, "expires_at", "time");
      auto t = ParseRFC3339(exp->get<std::string>());
      if (!t) {
        return Fail("json: invalid time in field \"expires_at\": " +
                    t.error().message);
      }
      v.expires_at = *t;
    }
    return {};
  });
}

Status FromJson(const Ordered& j, Welcome& out) {
  return DecodeRecord(j, out, "Welcome",
                      [](const auto& r, Welcome& v) -> Status {
                        if (auto st = r.String("session_id", v.session_id); !st)
                          return st;
                        if (auto st = r.String("code", v.code); !st) return st;
                        if (auto st = r.String("resume_key", v.resume_key); !st)
                          return st;
                        return r.String("mcp_url", v.mcp_url);
                      });
}

Status FromJson(const Ordered& j, Error& out) {
  return DecodeRecord(j, out, "Error", [](const auto& r, Error& v) -> Status {
    if (auto st = r.String("message", v.message); !st) return st;
    return r.Bool("fatal", v.fatal);
  });
}

Status FromJson(const Ordered& j, Notice& out) {
  return DecodeRecord(j, out, "Notice", [](const auto& r, Notice& v) -> Status {
    return r.String("text", v.text);
  });
}

Status FromJson(const Ordered& j, Call& out) {
  return DecodeRecord(j, out, "Call", ReadCall<Reader<const Ordered>>);
}

Status FromJson(Ordered&& j, Call& out) {
  return DecodeRecord(j, out, "Call", ReadCall<Reader<Ordered>>);
}

Status FromJson(const Ordered& j, Result& out) {
  return DecodeRecord(j, out, "Result", ReadResult<Reader<const Ordered>>);
}

Status FromJson(Ordered&& j, Result& out) {
  return DecodeRecord(j, out, "Result", ReadResult<Reader<Ordered>>);
}

std::string Encode(const Envelope& e) {
  std::string text = EnvelopeHead(e.type, e.id);
  json::Append(text, e.body);
  text += "}\n";
  return text;
}

std::string EncodeCall(std::string_view id, std::string_view tool,
                       std::string_view args_json) {
  std::string text = EnvelopeHead(kCall, id);
  text += "{\"tool\":";
  json::AppendString(text, tool);
  text += ",\"args\":";
  text += args_json;
  text += "}}\n";
  return text;
}

std::string EncodeResult(std::string_view id, const Result& result) {
  std::string text = EnvelopeHead(kResult, id);
  text += "{\"text\":";
  AppendText(text, result);
  if (result.is_error) text += ",\"is_error\":true";
  text += "}}\n";
  return text;
}

StatusOr<Envelope> ParseEnvelope(std::string_view text) {
  auto refuse = [](const std::string& why) {
    return Fail(std::string(kUnmarshalReason) + ": " + why);
  };
  auto parsed = json::ParseOrdered(text);
  if (!parsed) return refuse(parsed.error().message);
  Ordered& j = *parsed;
  Envelope env;
  if (j.is_null()) return env;
  if (!j.is_object()) {
    return refuse(std::string("json: cannot unmarshal ") + fields::KindOf(j) +
                  " into an envelope (expected an object)");
  }
  // The members are moved out of the parsed tree, never copied.
  Reader<Ordered> r(j, "");
  if (auto st = r.String("type", env.type); !st)
    return refuse(st.error().message);
  if (auto st = r.String("id", env.id); !st) return refuse(st.error().message);
  r.Raw("body", env.body);
  return env;
}

namespace {

// What the quick readers of results and calls share: the envelope's own
// members, the general way's limit on values and member names, and leaving
// a repeated member, or any array, to the general way.
class EnvelopeSax {
 public:
  using string_t = std::string;

  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }

 protected:
  // Members of the envelope; the readers number the body's from kFirstBody.
  static constexpr unsigned kType = 1, kId = 2, kBody = 4, kFirstBody = 8;
  static constexpr unsigned kOther = 1u << 31;  // a member nobody reads

  static unsigned EnvelopeMember(const std::string& k) {
    return k == "type" ? kType : k == "id" ? kId : k == "body" ? kBody : kOther;
  }
  // The member a key names becomes the current one; false when it came
  // before.
  bool Take(unsigned member) {
    member_ = member;
    if (member == kOther) return true;
    if (seen_ & member) return false;
    seen_ |= member;
    return true;
  }
  bool Count() { return ++values_ <= json::kMaxValues; }

  unsigned member_ = kOther;
  unsigned seen_ = 0;
  int depth_ = 0;
  size_t values_ = 0;
};

// The events of a plain result message. Anything else (another type, a
// repeated or null member, a nested container outside the body) stops the
// quick read, and the text goes the general way.
class PlainResultSax : public EnvelopeSax {
 public:
  PlainResultSax(std::string& id, Result& out) : id_(id), out_(out) {}

  // Type and body were there (id, text and is_error may be left out).
  bool Complete() const { return (seen_ & (kType | kBody)) == (kType | kBody); }

  bool null() { return Count() && member_ == kOther; }
  bool boolean(bool v) {
    if (!Count()) return false;
    if (member_ == kIsError) {
      out_.is_error = v;
      return true;
    }
    return member_ == kOther;
  }
  bool number_integer(int64_t) { return Count() && member_ == kOther; }
  bool number_unsigned(uint64_t) { return Count() && member_ == kOther; }
  bool string(std::string& v) {
    if (!Count()) return false;
    switch (member_) {
      case kType:
        return v == kResult;
      case kId:
        id_ = std::move(v);
        return true;
      case kText:
        out_.text = std::move(v);
        return true;
      default:
        return member_ == kOther;
    }
  }
  // The text as it is written, when that is exactly our writer's form (as
  // every agent of ours writes it): the relay passes it on undecoded.
  size_t written_string(std::string_view rest) {
    if (member_ != kText || values_ >= json::kMaxValues) return 0;
    const size_t n = json::WrittenStringLength(rest);
    if (n == 0) return 0;
    ++values_;
    out_.text_json.assign(rest.substr(0, n));
    return n;
  }
  bool start_object(std::size_t) {
    if (!Count()) return false;
    if (depth_ == 0 || (depth_ == 1 && member_ == kBody)) {
      ++depth_;
      return true;
    }
    return false;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(const std::string& k) {
    if (!Count()) return false;
    if (depth_ == 1) return Take(EnvelopeMember(k));
    return Take(k == "text" ? kText : k == "is_error" ? kIsError : kOther);
  }

 private:
  static constexpr unsigned kText = kFirstBody, kIsError = kFirstBody << 1;

  std::string& id_;
  Result& out_;
};

}  // namespace

bool ParsePlainResult(std::string_view text, std::string& id, Result& out) {
  std::string read_id;
  Result read;
  PlainResultSax sax(read_id, read);
  if (!json::FastSax(text, sax) || !sax.Complete()) return false;
  id = std::move(read_id);
  out = std::move(read);
  return true;
}

namespace {

// The events of a plain call message. Anything else (another type, a
// repeated or null member, a nested container outside the arguments, one
// inside them) stops the quick read, and the text goes the general way.
class PlainCallSax : public EnvelopeSax {
 public:
  PlainCallSax(std::string& id, Call& out) : id_(id), out_(out) {}

  bool Complete() const {
    return seen_ == (kType | kId | kBody | kTool | kArgs);
  }

  bool null() { return Count() && Scalar(nullptr); }
  bool boolean(bool v) { return Count() && Scalar(v); }
  bool number_integer(int64_t v) { return Count() && Scalar(v); }
  bool number_unsigned(uint64_t v) { return Count() && Scalar(v); }
  bool string(std::string& v) {
    if (!Count()) return false;
    switch (member_) {
      case kType:
        return v == kCall;
      case kId:
        id_ = std::move(v);
        return true;
      case kTool:
        out_.tool = std::move(v);
        return true;
      default:
        return Scalar(std::move(v));
    }
  }
  bool start_object(std::size_t) {
    if (!Count()) return false;
    if (depth_ == 2 && member_ == kArgs) {
      out_.args = Ordered::object();
    } else if (!(depth_ == 0 || (depth_ == 1 && member_ == kBody))) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    member_ = kOther;
    return true;
  }
  bool key(std::string& k) {
    if (!Count()) return false;
    if (depth_ == 3) {
      // A repeated argument is the library's to settle.
      if (out_.args.contains(k)) return false;
      arg_ = std::move(k);
      member_ = kArg;
      return true;
    }
    if (depth_ == 1) return Take(EnvelopeMember(k));
    return Take(k == "tool" ? kTool : k == "args" ? kArgs : kOther);
  }

 private:
  static constexpr unsigned kTool = kFirstBody, kArgs = kFirstBody << 1;
  static constexpr unsigned kArg = kFirstBody << 2;  // a member of args

  // A scalar where one is taken: an argument, or a member nobody reads.
  bool Scalar(Ordered v) {
    if (member_ == kOther) return true;
    if (member_ != kArg) return false;
    out_.args.emplace(std::move(arg_), std::move(v));
    return true;
  }

  std::string& id_;
  Call& out_;
  std::string arg_;
};

}  // namespace

bool ParsePlainCall(std::string_view text, std::string& id, Call& out) {
  std::string read_id;
  Call read;
  PlainCallSax sax(read_id, read);
  if (!json::FastSax(text, sax) || !sax.Complete()) return false;
  id = std::move(read_id);
  out = std::move(read);
  return true;
}

}  // namespace tarvo::proto
