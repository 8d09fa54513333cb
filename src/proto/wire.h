#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tarvo::proto {

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kSendTimeout{10};
inline constexpr int kMaxCallsInFlight = 64;
inline constexpr const char* kUnmarshalReason = "failed to unmarshal JSON";

// Message kinds.
inline constexpr const char* kHello = "hello";
inline constexpr const char* kWelcome = "welcome";
inline constexpr const char* kError = "error";
inline constexpr const char* kNotice = "notice";
inline constexpr const char* kCall = "call";
inline constexpr const char* kResult = "result";
inline constexpr const char* kCancel = "cancel";

struct Envelope {
  std::string type;
  std::string id;      // written when not empty
  json::Ordered body;  // always written; null for "cancel"

  // Parses the body into a record (a null body gives the empty record).
  template <class T>
  Status Decode(T& out) const {
    return FromJson(body, out);
  }
};

struct Resume {
  std::string session_id;
  std::string key;
};

struct Hello {
  int64_t version = 0;
  std::optional<Resume> resume;
  std::optional<Clock::time_point> expires_at;
};

struct Welcome {
  std::string session_id;
  std::string code;
  std::string resume_key;
  std::string mcp_url;
};

struct Error {
  std::string message;
  bool fatal = false;
};

struct Notice {
  std::string text;
};

struct Call {
  std::string tool;
  json::Ordered args;  // embedded as is
};

struct Result {
  std::string text;
  bool is_error = false;
  // Set by ParsePlainResult in place of `text` when the text came written
  // exactly as json::AppendString writes it: that literal, quotes included,
  // so that the relay passes the text on without decoding and encoding it
  // again. Read the text through AppendText or TextOf.
  std::string text_json;
};

// The result's text as a JSON string literal, appended to `out`.
void AppendText(std::string& out, const Result& r);
// The result's text.
std::string TextOf(const Result& r);

// Records to JSON, members in their wire order and with the wire omission
// rules.
json::Ordered ToJson(const Hello& v);
json::Ordered ToJson(const Resume& v);
json::Ordered ToJson(const Welcome& v);
json::Ordered ToJson(const Error& v);
json::Ordered ToJson(const Notice& v);
json::Ordered ToJson(const Call& v);
json::Ordered ToJson(Call&& v);  // moves the args
json::Ordered ToJson(const Result& v);
inline json::Ordered ToJson(std::nullptr_t) { return nullptr; }
inline json::Ordered ToJson(const json::Ordered& v) { return v; }
inline json::Ordered ToJson(json::Ordered&& v) { return std::move(v); }

// JSON to records: unknown members ignored, absent members empty, a null value
// gives the empty record; a wrong JSON type is an error naming the member.
tarvo::Status FromJson(const json::Ordered& j, Hello& out);
tarvo::Status FromJson(const json::Ordered& j, Resume& out);
tarvo::Status FromJson(const json::Ordered& j, Welcome& out);
tarvo::Status FromJson(const json::Ordered& j, Error& out);
tarvo::Status FromJson(const json::Ordered& j, Notice& out);
tarvo::Status FromJson(const json::Ordered& j, Call& out);
tarvo::Status FromJson(const json::Ordered& j, Result& out);
// The same, moving the args of a call and the text of a result out of `j`
// instead of copying them (the rest of `j` is left as it was).
tarvo::Status FromJson(json::Ordered&& j, Call& out);
tarvo::Status FromJson(json::Ordered&& j, Result& out);

// A body given as an rvalue is moved into the envelope, not copied.
template <class T>
StatusOr<Envelope> NewEnvelope(std::string type, std::string id, T&& body) {
  return Envelope{std::move(type), std::move(id),
                  ToJson(std::forward<T>(body))};
}

// The message text: the envelope as compact JSON ("type", "id" when not
// empty, "body") and one line feed.
std::string Encode(const Envelope& e);
// The message text of the envelope built from these parts: the one encoding
// that every sender writes.
template <class T>
StatusOr<std::string> EncodeEnvelope(std::string type, std::string id,
                                     T&& body) {
  auto env = NewEnvelope(std::move(type), std::move(id), std::forward<T>(body));
  if (!env) return std::unexpected(env.error());
  return Encode(*env);
}
// The text of a "call" message whose args are given as JSON text (written as
// they are): what Encode gives for the same call, without a parsed copy.
std::string EncodeCall(std::string_view id, std::string_view tool,
                       std::string_view args_json);
// The text of a "result" message: what Encode gives, without a JSON copy of
// the result's text.
std::string EncodeResult(std::string_view id, const Result& result);

// Reads one message payload as an envelope. Fails (with kUnmarshalReason in
// the message and code 1007) on text that is not JSON, passes the parse
// limits of outside JSON, or is not an object with string "type"/"id"
// members; JSON null gives the empty envelope.
StatusOr<Envelope> ParseEnvelope(std::string_view text);

// Reads a "result" message in the form agents write it (string "type" and
// "id", a body object of a string "text" and a boolean "is_error", other
// members scalars) without a JSON tree. False on any other text, which
// ParseEnvelope then reads, and id and out are left as they were; when true,
// ParseEnvelope and FromJson would have given the same id and result (its
// text may come in text_json).
bool ParsePlainResult(std::string_view text, std::string& id, Result& out);

// Reads a "call" message in the form relays write it (string "type" and
// "id", a body of a string "tool" and an object "args" whose members are
// scalars, other members scalars) without a JSON tree. False on any other
// text, which ParseEnvelope then reads, and id and out are left as they were;
// when true, ParseEnvelope and FromJson would have given the same id and call.
bool ParsePlainCall(std::string_view text, std::string& id, Call& out);

// Where Send writes: one whole text message, bounded by ctx.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual tarvo::Status WriteText(const ContextPtr& ctx, std::string text) = 0;
};

// Builds the envelope and writes it as one text message, bounded by 10 s
// within ctx. Nothing is retried.
template <class T>
tarvo::Status Send(const ContextPtr& ctx, MessageWriter& w, std::string type,
                   std::string id, T&& body) {
  auto text =
      EncodeEnvelope(std::move(type), std::move(id), std::forward<T>(body));
  if (!text) return std::unexpected(text.error());
  auto [wctx, cancel] = Context::WithTimeout(ctx, kSendTimeout);
  auto st = w.WriteText(wctx, std::move(*text));
  cancel();
  return st;
}

}  // namespace tarvo::proto
