// Messages from the relay or an agent: ParseEnvelope (and the quick reads of
// results and calls beside it), then every record kind (and every tool's
// arguments) decoded from the body. Nothing throws, refusals carry the
// unmarshal reason, and whatever decodes encodes back to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "proto/tools.h"
#include "proto/wire.h"

namespace tarvo::fuzz {
namespace {

using json::Ordered;

// A record decoded from `body` encodes to JSON that decodes to the same
// record; a refused decode leaves the target as it was.
template <class T>
void CheckRecord(const Ordered& body, const T& sentinel) {
  T rec = sentinel;
  const std::string before = json::Write(proto::ToJson(rec));
  if (auto st = proto::FromJson(body, rec); !st) {
    FUZZ_CHECK(!st.error().message.empty());
    FUZZ_CHECK(json::Write(proto::ToJson(rec)) == before);
    return;
  }
  FUZZ_CHECK(body.is_null() || body.is_object());
  const Ordered enc = proto::ToJson(rec);
  T again;
  FUZZ_CHECK(proto::FromJson(enc, again).has_value());
  FUZZ_CHECK(json::Write(proto::ToJson(again)) == json::Write(enc));
}

// Tool arguments: null or an object, else refused.
template <class Args>
void CheckArgs(const Ordered& args) {
  auto r = Args::Decode(args);
  if (!args.is_null() && !args.is_object()) FUZZ_CHECK(!r.has_value());
  if (!r) FUZZ_CHECK(!r.error().message.empty());
}

void CheckEnvelope(std::string_view in) {
  auto env = proto::ParseEnvelope(in);

  // A result the quick read takes is the one the general way reads.
  std::string quick_id = "sentinel";
  proto::Result quick{"sentinel", true};
  if (proto::ParsePlainResult(in, quick_id, quick)) {
    FUZZ_CHECK(env.has_value() && env->type == proto::kResult &&
               env->id == quick_id);
    proto::Result want;
    FUZZ_CHECK(env->Decode(want).has_value());
    FUZZ_CHECK(want.text == proto::TextOf(quick) &&
               want.is_error == quick.is_error);
    // A text passed on as it was written is our writer's form of it.
    std::string passed;
    proto::AppendText(passed, quick);
    FUZZ_CHECK(passed == json::Quote(want.text));
  } else {
    FUZZ_CHECK(quick_id == "sentinel" && quick.text == "sentinel" &&
               quick.text_json.empty() && quick.is_error);
  }

  // So is a call.
  std::string call_id = "sentinel";
  proto::Call plain{"sentinel", Ordered("sentinel")};
  if (proto::ParsePlainCall(in, call_id, plain)) {
    FUZZ_CHECK(env.has_value() && env->type == proto::kCall &&
               env->id == call_id);
    proto::Call want;
    FUZZ_CHECK(env->Decode(want).has_value());
    FUZZ_CHECK(want.tool == plain.tool && want.args == plain.args &&
               json::Write(want.args) == json::Write(plain.args));
  } else {
    FUZZ_CHECK(call_id == "sentinel" && plain.tool == "sentinel" &&
               plain.args == Ordered("sentinel"));
  }

  if (!env) {
    FUZZ_CHECK(env.error().message.starts_with(proto::kUnmarshalReason));
    return;
  }

  // Encode gives one line that reads back as the same envelope.
  const std::string text = proto::Encode(*env);
  FUZZ_CHECK(SafeJsonText(text.substr(0, text.size() - 1)));
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
  auto back = proto::ParseEnvelope(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->type == env->type && back->id == env->id);
  FUZZ_CHECK(SameJson(back->body, env->body));

  const Ordered& body = env->body;
  CheckRecord(body, proto::Hello{.version = 7});
  CheckRecord(body, proto::Resume{"sentinel", "sentinel"});
  CheckRecord(body, proto::Welcome{"s", "c", "k", "u"});
  CheckRecord(body, proto::Error{"sentinel", true});
  CheckRecord(body, proto::Notice{"sentinel"});
  CheckRecord(body, proto::Call{"sentinel", Ordered::object()});
  CheckRecord(body, proto::Result{"sentinel", true});

  proto::Call call;
  if (env->Decode(call)) {
    CheckArgs<proto::ExecArgs>(call.args);
    CheckArgs<proto::StartArgs>(call.args);
    CheckArgs<proto::PollArgs>(call.args);
    CheckArgs<proto::KillArgs>(call.args);
    CheckArgs<proto::ReadFileArgs>(call.args);
    CheckArgs<proto::WriteFileArgs>(call.args);
    CheckArgs<proto::EditFileArgs>(call.args);
    CheckArgs<proto::SysinfoArgs>(call.args);
  }
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::CheckEnvelope(tarvo::fuzz::AsText(data, size)));
  return 0;
}
