#include "proto/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo::proto {
namespace {

using json::Ordered;
using namespace std::chrono_literals;

const std::string kId = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// A fixed moment with a fraction: 2026-12-15T02:45:40.12Z.
Clock::time_point SampleTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 15} + 2h + 45min + 40s + 120ms;
}

// Records every message written, with the context it was written under.
class FakeWriter : public MessageWriter {
 public:
  Status WriteText(const ContextPtr& ctx, std::string text) override {
    texts.push_back(std::move(text));
    deadlines.push_back(ctx->Deadline());
    done.push_back(ctx->Done());
    return {};
  }
  std::vector<std::string> texts;
  std::vector<std::optional<SteadyClock::time_point>> deadlines;
  std::vector<bool> done;
};

template <class T>
std::string Encoded(const char* type, const std::string& id, const T& body) {
  auto text = EncodeEnvelope(type, id, body);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(Wire, EncodedTextOfEachKind) {
  Hello hello{.version = 1};
  EXPECT_EQ(Encoded(kHello, "", hello),
            "{\"type\":\"hello\",\"body\":{\"version\":1}}\n");

  hello.resume = Resume{"sess", "key1"};
  hello.expires_at = SampleTime();
  EXPECT_EQ(Encoded(kHello, "", hello),
            "{\"type\":\"hello\",\"body\":{\"version\":1,\"resume\":{\"session_"
            "id\":\"sess\","
            "\"key\":\"key1\"},\"expires_at\":\"2026-12-15T02:45:40.12Z\"}}\n");

  Welcome welcome{"sess", "0123-4567-89AB-CDEF", "rk",
                  "https://relay.example.com/mcp"};
  EXPECT_EQ(Encoded(kWelcome, "", welcome),
            "{\"type\":\"welcome\",\"body\":{\"session_id\":\"sess\",\"code\":"
            "\"0123-4567-89AB-"
            "CDEF\",\"resume_key\":\"rk\",\"mcp_url\":\"https://"
            "relay.example.com/mcp\"}}\n");

  EXPECT_EQ(Encoded(kError, "", Error{"协议版本不匹配", true}),
            "{\"type\":\"error\",\"body\":{\"message\":\"协议版本不匹配\","
            "\"fatal\":true}}\n");
  EXPECT_EQ(
      Encoded(kError, "", Error{"", false}),
      "{\"type\":\"error\",\"body\":{\"message\":\"\",\"fatal\":false}}\n");

  EXPECT_EQ(Encoded(kNotice, "", Notice{"新来源"}),
            "{\"type\":\"notice\",\"body\":{\"text\":\"新来源\"}}\n");

  Call call{"exec", Ordered::parse(R"({"command":"ls","timeout":5})")};
  EXPECT_EQ(Encoded(kCall, kId, call),
            "{\"type\":\"call\",\"id\":\"" + kId +
                "\",\"body\":{\"tool\":\"exec\",\"args\":{"
                "\"command\":\"ls\",\"timeout\":5}}}\n");

  EXPECT_EQ(Encoded(kResult, kId, Result{"ok", false}),
            "{\"type\":\"result\",\"id\":\"" + kId +
                "\",\"body\":{\"text\":\"ok\"}}\n");
  EXPECT_EQ(Encoded(kResult, kId, Result{"bad", true}),
            "{\"type\":\"result\",\"id\":\"" + kId +
                "\",\"body\":{\"text\":\"bad\",\"is_error\":true}}\n");

  EXPECT_EQ(Encoded(kCancel, kId, nullptr),
            "{\"type\":\"cancel\",\"id\":\"" + kId + "\",\"body\":null}\n");
}

TEST(Wire, EscapesMarkupAndLineSeparatorsInStrings) {
  EXPECT_EQ(
      Encoded(kNotice, "", Notice{"<b> & \xE2\x80\xA8\xE2\x80\xA9 \"q\""}),
      "{\"type\":\"notice\",\"body\":{\"text\":"
      "\"\\u003cb\\u003e \\u0026 \\u2028\\u2029 \\\"q\\\"\"}}\n");
}

TEST(Wire, CallArgsKeepTheirMemberOrder) {
  auto env = ParseEnvelope(
      R"({"type":"call","id":"x","body":{"tool":"edit_file","args":{"z":1,"a":[2,{"y":3,"b":4}]}}})");
  ASSERT_TRUE(env.has_value()) << env.error().message;
  Call call;
  ASSERT_TRUE(env->Decode(call).has_value());
  EXPECT_EQ(call.tool, "edit_file");
  EXPECT_EQ(json::Write(call.args), R"({"z":1,"a":[2,{"y":3,"b":4}]})");
  EXPECT_EQ(
      Encode(*NewEnvelope(kCall, "x", call)),
      R"({"type":"call","id":"x","body":{"tool":"edit_file","args":{"z":1,"a":[2,{"y":3,"b":4}]}}})"
      "\n");
}

TEST(Wire, RoundTripThroughText) {
  Hello hello{.version = 1,
              .resume = Resume{"s", "k"},
              .expires_at = SampleTime() + 345678ns};
  auto env = ParseEnvelope(Encoded(kHello, "", hello));
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_EQ(env->type, kHello);
  EXPECT_EQ(env->id, "");
  Hello back;
  ASSERT_TRUE(env->Decode(back).has_value());
  EXPECT_EQ(back.version, 1);
  ASSERT_TRUE(back.resume.has_value());
  EXPECT_EQ(back.resume->session_id, "s");
  EXPECT_EQ(back.resume->key, "k");
  ASSERT_TRUE(back.expires_at.has_value());
  EXPECT_EQ(*back.expires_at, *hello.expires_at);

  auto res = ParseEnvelope(Encoded(kResult, kId, Result{"<失败>", true}));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->id, kId);
  Result r;
  ASSERT_TRUE(res->Decode(r).has_value());
  EXPECT_EQ(r.text, "<失败>");
  EXPECT_TRUE(r.is_error);
}

TEST(Wire, DecodeIsTolerant) {
  Hello hello{
      .version = 7, .resume = Resume{"old", "old"}, .expires_at = SampleTime()};
  auto st = FromJson(
      Ordered::parse(
          R"({"extra":{"x":[1,2]},"version":1,"resume":null,"expires_at":null})"),
      hello);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(hello.version, 1);
  EXPECT_FALSE(hello.resume.has_value());
  EXPECT_FALSE(hello.expires_at.has_value());

  // Absent members are empty, whatever the record held before.
  Welcome welcome{"a", "b", "c", "d"};
  ASSERT_TRUE(
      FromJson(Ordered::parse(R"({"code":"X","unknown":true})"), welcome)
          .has_value());
  EXPECT_EQ(welcome.session_id, "");
  EXPECT_EQ(welcome.code, "X");
  EXPECT_EQ(welcome.resume_key, "");
  EXPECT_EQ(welcome.mcp_url, "");

  // Null members read as absent.
  Error error{"m", true};
  ASSERT_TRUE(
      FromJson(Ordered::parse(R"({"message":null,"fatal":null})"), error)
          .has_value());
  EXPECT_EQ(error.message, "");
  EXPECT_FALSE(error.fatal);

  // A null body gives the empty record.
  Envelope cancel{kCancel, kId, nullptr};
  Result result{"x", true};
  ASSERT_TRUE(cancel.Decode(result).has_value());
  EXPECT_EQ(result.text, "");
  EXPECT_FALSE(result.is_error);

  Call call{"exec", Ordered::parse("{}")};
  ASSERT_TRUE(
      FromJson(Ordered::parse(R"({"tool":"sysinfo"})"), call).has_value());
  EXPECT_EQ(call.tool, "sysinfo");
  EXPECT_TRUE(call.args.is_null());

  // Integral numbers written with a fraction or exponent are integers.
  ASSERT_TRUE(
      FromJson(Ordered::parse(R"({"version":1.0})"), hello).has_value());
  EXPECT_EQ(hello.version, 1);

  // Offsets other than Z are accepted.
  ASSERT_TRUE(FromJson(Ordered::parse(
                           R"({"expires_at":"2026-12-15T10:45:40.12+08:00"})"),
                       hello)
                  .has_value());
  EXPECT_EQ(*hello.expires_at, SampleTime());
}

TEST(Wire, DecodeErrorsNameTheMember) {
  struct Row {
    const char* body;
    const char* needle;  // expected in the message
  };
  const Row hello_rows[] = {
      {R"({"version":"1"})",
       R"(cannot unmarshal string into field "version" of type integer)"},
      {R"({"version":1.5})", "\"version\""},
      {R"({"version":9223372036854775808})", "\"version\""},
      {R"({"version":-1e300})", "\"version\""},
      {R"({"version":true})", "\"version\""},
      {R"({"resume":"s"})", "\"resume\""},
      {R"({"resume":[]})", "\"resume\""},
      {R"({"resume":{"session_id":5}})", "\"resume.session_id\""},
      {R"({"resume":{"key":{}}})", "\"resume.key\""},
      {R"({"expires_at":"tomorrow"})", "\"expires_at\""},
      {R"({"expires_at":"2026-12-15 02:45:40Z"})", "\"expires_at\""},
      {R"({"expires_at":1765766740})", "\"expires_at\""},
      {R"("hello")", "string"},
      {R"([1])", "array"},
      {R"(1)", "number"},
      {R"(true)", "bool"},
  };
  for (const Row& row : hello_rows) {
    Hello hello{.version = 9};
    auto st = FromJson(Ordered::parse(row.body), hello);
    ASSERT_FALSE(st.has_value()) << row.body;
    EXPECT_NE(st.error().message.find(row.needle), std::string::npos)
        << row.body << ": " << st.error().message;
    EXPECT_EQ(hello.version, 9) << "target changed on failure: " << row.body;
  }

  Welcome welcome;
  EXPECT_FALSE(FromJson(Ordered::parse(R"({"code":[]})"), welcome).has_value());
  EXPECT_FALSE(FromJson(Ordered::parse(R"("w")"), welcome).has_value());
  Error error;
  auto st = FromJson(Ordered::parse(R"({"fatal":"yes"})"), error);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("\"fatal\""), std::string::npos);
  EXPECT_FALSE(FromJson(Ordered::parse(R"({"message":1})"), error).has_value());
  Notice notice;
  EXPECT_FALSE(
      FromJson(Ordered::parse(R"({"text":false})"), notice).has_value());
  EXPECT_FALSE(FromJson(Ordered::parse(R"(["text"])"), notice).has_value());
  Call call;
  EXPECT_FALSE(
      FromJson(Ordered::parse(R"({"tool":5,"args":{}})"), call).has_value());
  EXPECT_FALSE(FromJson(Ordered::parse(R"("exec")"), call).has_value());
  Result result;
  EXPECT_FALSE(FromJson(Ordered::parse(R"({"text":"x","is_error":1})"), result)
                   .has_value());
  EXPECT_FALSE(
      FromJson(Ordered::parse(R"({"text":["x"]})"), result).has_value());
  EXPECT_FALSE(FromJson(Ordered::parse(R"(3)"), result).has_value());
}

TEST(Wire, ParseEnvelopeRows) {
  struct Row {
    std::string text;
    bool ok;
    const char* type;
    const char* id;
    const char* body;  // compact JSON of the body
  };
  const Row rows[] = {
      {R"({"type":"call","id":"x","body":{"tool":"exec"}})", true, "call", "x",
       R"({"tool":"exec"})"},
      {"{\"type\":\"result\",\"id\":\"x\",\"body\":{\"text\":\"t\"}}\n", true,
       "result", "x", R"({"text":"t"})"},
      {"null", true, "", "", "null"},
      {R"({"type":"cancel","id":"x"})", true, "cancel", "x", "null"},
      {R"({"type":null,"id":null,"body":5})", true, "", "", "5"},
      {R"({"body":"s","type":"hello","more":{"a":1}})", true, "hello", "",
       R"("s")"},
      {R"({"type":"hello","body":[1,"2"]})", true, "hello", "", R"([1,"2"])"},
      {"{}", true, "", "", "null"},
      {"not json", false},
      {"", false},
      {"{\"type\":\"hello\"", false},
      {R"({"type":"hello"} {})", false},
      {"[1]", false},
      {R"("hello")", false},
      {"5", false},
      {"true", false},
      {R"({"type":5})", false},
      {R"({"type":"call","id":true})", false},
      {R"({"type":["hello"]})", false},
  };
  for (const Row& row : rows) {
    auto env = ParseEnvelope(row.text);
    if (!row.ok) {
      ASSERT_FALSE(env.has_value()) << row.text;
      EXPECT_NE(env.error().message.find(kUnmarshalReason), std::string::npos)
          << row.text << ": " << env.error().message;
      continue;
    }
    ASSERT_TRUE(env.has_value()) << row.text << ": " << env.error().message;
    EXPECT_EQ(env->type, row.type) << row.text;
    EXPECT_EQ(env->id, row.id) << row.text;
    EXPECT_EQ(json::Write(env->body), row.body) << row.text;
  }
}

// The quick read of a result takes the form agents write and leaves all
// else to ParseEnvelope; what it takes, it reads as ParseEnvelope and FromJson
// do.
TEST(Wire, PlainResultReadsAsTheEnvelope) {
  enum Way { kGeneral, kDecoded, kAsWritten };
  struct Row {
    std::string text;
    Way way;  // the general way, or the quick read with the text as written
  };
  const Row rows[] = {
      {EncodeResult(kId, Result{"{\"os\":\"linux\"}\n<中>\x01\\", false}),
       kAsWritten},
      {EncodeResult("", Result{"", true}), kAsWritten},
      {R"( {"id":"x", "body":{"is_error":false,"text":"\u00e9\ud83d\ude00"},
           "type":"result","extra":[] } )",
       kGeneral},
      {R"({"type":"result","id":"x","body":{"text":"t","n":1,"z":null},"v":-2})",
       kAsWritten},
      // Escapes our writer does not use: decoded, then written our way.
      {R"({"type":"result","id":"x","body":{"text":"\u0041\/<\ud83d\ude00"}})",
       kDecoded},
      {R"({"type":"result","id":"x","body":{}})", kDecoded},
      {R"({"type":"result","id":"x","body":{"text":"a","text":"b"}})",
       kGeneral},
      {R"({"type":"result","type":"result","id":"x","body":{}})", kGeneral},
      {R"({"type":"result","id":"x","body":{"text":"t","x":{}}})", kGeneral},
      {R"({"type":"result","id":"x","body":null})", kGeneral},
      {R"({"type":"result","id":"x","body":"t"})", kGeneral},
      {R"({"type":"result","id":"x"})", kGeneral},
      {R"({"body":{},"type":"result"})", kDecoded},
      {R"({"type":"call","id":"x","body":{"tool":"exec"}})", kGeneral},
      {R"({"type":"result","id":"x","body":{"text":5}})", kGeneral},
      {R"({"type":"result","id":"x","body":{"is_error":"yes"}})", kGeneral},
      {R"({"type":"result","id":null,"body":{}})", kGeneral},
      {R"({"type":"result","id":"x","body":{"text":"t"}} {})", kGeneral},
      {R"({"type":"result","id":"x","body":{"text":"t"})", kGeneral},
      {R"({"type":"result","id":"x","body":{"text":"t","v":1.5}})", kGeneral},
      {"null", kGeneral},
      {R"(["result"])", kGeneral},
  };
  for (const Row& row : rows) {
    std::string id = "kept";
    Result got{"kept", true};
    const bool taken = ParsePlainResult(row.text, id, got);
    EXPECT_EQ(taken, row.way != kGeneral) << row.text;
    if (!taken) {
      EXPECT_EQ(id, "kept") << row.text;
      EXPECT_EQ(got.text, "kept") << row.text;
      EXPECT_EQ(got.text_json, "") << row.text;
      continue;
    }
    EXPECT_EQ(!got.text_json.empty(), row.way == kAsWritten) << row.text;
    auto env = ParseEnvelope(row.text);
    ASSERT_TRUE(env.has_value()) << row.text;
    EXPECT_EQ(env->type, kResult);
    EXPECT_EQ(env->id, id) << row.text;
    Result want;
    ASSERT_TRUE(FromJson(std::move(env->body), want).has_value()) << row.text;
    EXPECT_EQ(TextOf(got), want.text) << row.text;
    EXPECT_EQ(got.is_error, want.is_error) << row.text;
    // Passed on, the text reads as our writer writes the general way's.
    std::string passed;
    AppendText(passed, got);
    EXPECT_EQ(passed, json::Quote(want.text)) << row.text;
    EXPECT_EQ(EncodeResult(id, got), EncodeResult(id, want)) << row.text;
  }
}

// Calls as relays write them are read without a tree, into what the general
// way reads; anything else is left to the general way.
TEST(Wire, PlainCallReadsAsTheEnvelope) {
  const struct Row {
    std::string text;
    bool quick;
  } rows[] = {
      {EncodeCall(kId, "sysinfo", "{}"), true},
      {EncodeCall(kId, "exec",
                  R"({"command":"echo \"中\" \\","cwd":null,"timeout":-5})"),
       true},
      {R"( {"id":"x", "body":{"args":{"b":true,"a":1},"n":2,"tool":"poll"},
           "type":"call","z":null } )",
       true},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{"a":1,"a":2}}})",
       false},
      {R"({"type":"call","id":"x","id":"y","body":{"tool":"t","args":{}}})",
       false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{"a":[1]}}})",
       false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{"a":{}}}})",
       false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":null}})", false},
      {R"({"type":"call","id":"x","body":{"tool":"t"}})", false},
      {R"({"type":"call","id":"x","body":{"args":{}}})", false},
      {R"({"type":"call","body":{"tool":"t","args":{}}})", false},
      {R"({"type":"call","id":null,"body":{"tool":"t","args":{}}})", false},
      {R"({"type":"call","id":"x","body":{"tool":5,"args":{}}})", false},
      {R"({"type":"result","id":"x","body":{"tool":"t","args":{}}})", false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{}},"e":[]})",
       false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{"v":1.5}}})",
       false},
      {R"({"type":"call","id":"x","body":{"tool":"t","args":{}}} {})", false},
      {"null", false},
  };
  for (const Row& row : rows) {
    std::string id = "kept";
    Call got{"kept", Ordered("kept")};
    const bool taken = ParsePlainCall(row.text, id, got);
    EXPECT_EQ(taken, row.quick) << row.text;
    if (!taken) {
      EXPECT_EQ(id, "kept") << row.text;
      EXPECT_EQ(got.tool, "kept") << row.text;
      EXPECT_EQ(got.args, Ordered("kept")) << row.text;
      continue;
    }
    auto env = ParseEnvelope(row.text);
    ASSERT_TRUE(env.has_value()) << row.text;
    EXPECT_EQ(env->type, kCall);
    EXPECT_EQ(env->id, id) << row.text;
    Call want;
    ASSERT_TRUE(FromJson(std::move(env->body), want).has_value()) << row.text;
    EXPECT_EQ(got.tool, want.tool) << row.text;
    // Same members in the same order, of the same kinds.
    EXPECT_EQ(json::Write(got.args), json::Write(want.args)) << row.text;
    EXPECT_EQ(got.args, want.args) << row.text;
  }
}

// A call whose args are already our JSON text is written exactly as Encode
// writes the same call.
TEST(Wire, EncodeCallMatchesEncode) {
  const Ordered args = Ordered::parse(R"({"command":"a<b","timeout":5})");
  EXPECT_EQ(EncodeCall(kId, "ex\"<ec", json::Write(args)),
            Encoded(kCall, kId, Call{"ex\"<ec", args}));
  EXPECT_EQ(EncodeCall(kId, "sysinfo", "{}"),
            "{\"type\":\"call\",\"id\":\"" + kId +
                "\",\"body\":{\"tool\":\"sysinfo\",\"args\":{}}}\n");
}

TEST(Wire, EncodeResultMatchesEncode) {
  for (const Result& r :
       {Result{"{\"os\":\"linux\"}\n<中>\x01", false}, Result{"", true}}) {
    EXPECT_EQ(EncodeResult(kId, r), Encoded(kResult, kId, r)) << r.text;
    EXPECT_EQ(EncodeResult("", r), Encoded(kResult, "", r)) << r.text;
  }
}

// A body nested far beyond any real message is refused as a payload error
// (the WebSocket layer closes with 1007), not copied level by level.
TEST(Wire, OverDeepEnvelopeIsRefused) {
  for (size_t depth : {129, 100000}) {
    auto env =
        ParseEnvelope(R"({"type":"call","id":"x","body":{"args":)" +
                      std::string(depth, '[') + std::string(depth, ']') + "}}");
    ASSERT_FALSE(env.has_value()) << depth;
    EXPECT_NE(env.error().message.find(kUnmarshalReason), std::string::npos);
  }
  auto ok = ParseEnvelope(R"({"type":"call","id":"x","body":{"args":)" +
                          std::string(120, '[') + std::string(120, ']') + "}}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  Call call;
  ASSERT_TRUE(FromJson(std::move(ok->body), call).has_value());
  EXPECT_EQ(json::Write(call.args).size(), 240u);
}

TEST(Wire, SendWritesOneMessageWithinTenSeconds) {
  FakeWriter w;
  auto before = SteadyNow();
  ASSERT_TRUE(Send(Context::Background(), w, kResult, kId, Result{"ok", false})
                  .has_value());
  ASSERT_EQ(w.texts.size(), 1u);
  EXPECT_EQ(w.texts[0], "{\"type\":\"result\",\"id\":\"" + kId +
                            "\",\"body\":{\"text\":\"ok\"}}\n");
  ASSERT_TRUE(w.deadlines[0].has_value());
  EXPECT_GT(*w.deadlines[0], before);
  EXPECT_LE(*w.deadlines[0], SteadyNow() + kSendTimeout);

  // The write happens within the caller's context: a cancelled caller is seen.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(Send(ctx, w, kCancel, kId, nullptr).has_value());
  ASSERT_EQ(w.texts.size(), 2u);
  EXPECT_TRUE(w.done[1]);
}

TEST(Wire, SendReturnsTheWriteError) {
  class Failing : public MessageWriter {
   public:
    Status WriteText(const ContextPtr&, std::string) override {
      return Fail("broken pipe");
    }
  } w;
  auto st = Send(Context::Background(), w, kNotice, "", Notice{"x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "broken pipe");
}

}  // namespace
}  // namespace tarvo::proto
