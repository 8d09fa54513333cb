#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "agent/link.h"
#include "base/timefmt.h"
#include "fake_relay.h"

namespace tarvo::agent {
namespace {

using testing::FakeRelay;
using testing::ReadEnv;
using testing::SendEnv;
using testing::SendRaw;
using testing::WelcomeBody;
using namespace std::chrono_literals;

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto ws = net::DialSync(io_.executor(), ctx, relay_.AgentUrl());
    ASSERT_TRUE(ws) << ws.error().message;
    client_ = *ws;
    server_ = relay_.Accept();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (client_) client_->Drop();
  }

  std::future<StatusOr<proto::Welcome>> Start(
      std::optional<proto::Resume> resume = std::nullopt,
      std::optional<Clock::time_point> expires = std::nullopt,
      Duration timeout = 10s) {
    return std::async(std::launch::async, [=, this] {
      WsLink link(client_);
      return handshake(Context::Background(), link, proto::kProtocolVersion,
                       resume, expires, timeout);
    });
  }

  FakeRelay relay_;
  net::IoThread io_;
  net::WsConnPtr client_, server_;
};

TEST_F(HandshakeTest, HelloIsExactlyVersionOnFirstConnection) {
  auto done = Start();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto text = server_->ReadSync(ctx);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "{\"type\":\"hello\",\"body\":{\"version\":1}}\n");
  SendEnv(server_, "welcome", "", WelcomeBody());
  ASSERT_TRUE(done.get());
}

TEST_F(HandshakeTest, HelloCarriesResumeAndSessionEnd) {
  auto expires = ParseRFC3339("2030-01-02T03:04:05.5Z");
  ASSERT_TRUE(expires);
  auto done = Start(proto::Resume{"sid-9", "key-9"}, *expires);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto text = server_->ReadSync(ctx);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(
      *text,
      "{\"type\":\"hello\",\"body\":{\"version\":1,\"resume\":{\"session_id\":"
      "\"sid-9\",\"key\":\"key-9\"},\"expires_at\":\"2030-01-02T03:04:05.5Z\"}}"
      "\n");
  SendEnv(server_, "welcome", "", WelcomeBody());
  ASSERT_TRUE(done.get());
}

TEST_F(HandshakeTest, WelcomeIsReturnedAsSent) {
  auto done = Start();
  ASSERT_TRUE(ReadEnv(server_));
  // The code and the MCP address are not inspected: an empty code passes.
  SendEnv(server_, "welcome", "", WelcomeBody("s1", "k1", ""));
  auto w = done.get();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->session_id, "s1");
  EXPECT_EQ(w->resume_key, "k1");
  EXPECT_EQ(w->code, "");
  EXPECT_EQ(w->mcp_url, "https://relay.example/mcp");
}

struct Row {
  const char* name;
  std::function<void(const net::WsConnPtr&)> reply;
  bool fatal;
  std::string message;  // exact; empty: any (a decoding error)
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HandshakeRefusalTest : public HandshakeTest,
                             public ::testing::WithParamInterface<Row> {};

TEST_P(HandshakeRefusalTest, FailsWithFatalFlag) {
  const Row& row = GetParam();
  auto done = Start({}, {}, 500ms);
  ASSERT_TRUE(ReadEnv(server_));
  row.reply(server_);
  auto w = done.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().fatal, row.fatal) << w.error().message;
  if (!row.message.empty()) {
    EXPECT_EQ(w.error().message, row.message);
  } else {
    EXPECT_FALSE(w.error().message.empty());
    EXPECT_EQ(w.error().message.find("中继"), std::string::npos)
        << w.error().message;
  }
}

json::Ordered Obj(const char* text) { return *json::ParseOrdered(text); }

INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeRefusalTest,
    ::testing::Values(
        Row{"WelcomeWithoutKey",
            [](auto& c) {
              SendEnv(c, "welcome", "",
                      Obj(R"({"session_id":"s","code":"C"})"));
            },
            true, "中继未返回会话凭据"},
        Row{"WelcomeWithoutSession",
            [](auto& c) {
              SendEnv(c, "welcome", "", Obj(R"({"resume_key":"k"})"));
            },
            true, "中继未返回会话凭据"},
        Row{"WelcomeNullBody",
            [](auto& c) { SendEnv(c, "welcome", "", nullptr); }, true,
            "中继未返回会话凭据"},
        Row{"WelcomeUndecodable",
            [](auto& c) {
              SendEnv(c, "welcome", "", Obj(R"({"session_id":7})"));
            },
            true, ""},
        Row{"WelcomeBodyNotObject",
            [](auto& c) { SendEnv(c, "welcome", "", "x"); }, true, ""},
        Row{"FatalRefusal",
            [](auto& c) {
              SendEnv(c, "error", "",
                      proto::ToJson(proto::Error{"会话截止时间已过", true}));
            },
            true, "中继拒绝连接：会话截止时间已过"},
        Row{"PassingRefusal",
            [](auto& c) {
              SendEnv(
                  c, "error", "",
                  proto::ToJson(proto::Error{
                      "该会话的旧连接尚未断开，请等待心跳检测后续接", false}));
            },
            false,
            "中继拒绝连接：该会话的旧连接尚未断开，请等待心跳检测后续接"},
        Row{"ErrorUndecodable",
            [](auto& c) {
              SendEnv(c, "error", "", Obj(R"({"message":"m","fatal":"yes"})"));
            },
            true, ""},
        Row{"OtherType",
            [](auto& c) {
              SendEnv(c, "notice", "", proto::ToJson(proto::Notice{"hi"}));
            },
            true, "中继握手消息有误"},
        Row{"CallFirst",
            [](auto& c) {
              SendEnv(c, "call", "id", testing::CallBody("sysinfo"));
            },
            true, "中继握手消息有误"},
        Row{"NoAnswer", [](auto&) {}, false, ""},
        Row{"Dropped", [](auto& c) { c->Drop(); }, false, ""},
        Row{"Garbage",
            [](auto& c) {
              SendRaw(c, "not json");
              (void)ReadEnv(c);  // completes the agent's closing handshake
            },
            false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::agent
