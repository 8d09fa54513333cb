#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>

#include "agent/link.h"
#include "fake_relay.h"
#include "proto/code.h"
#include "runner/engine.h"

namespace tarvo::agent {
namespace {

using testing::FakeRelay;
using testing::ReadEnv;
using testing::SendEnv;
using testing::WelcomeBody;
using namespace std::chrono_literals;

constexpr const char* kReconnecting =
    "连接中断，正在尝试续接；已发出的操作不会自动重放";
constexpr const char* kGraceExhausted = "无法在续接宽限期内建立连接：";
constexpr const char* kDialFailed = "无法连接中继：";

TEST(AgentEndpointTest, SchemeFollowsTheBaseAddress) {
  EXPECT_EQ(AgentEndpoint("https://relay.example"),
            "wss://relay.example/agent");
  EXPECT_EQ(AgentEndpoint("https://relay.example:8443"),
            "wss://relay.example:8443/agent");
  EXPECT_EQ(AgentEndpoint("http://127.0.0.1:8080"),
            "ws://127.0.0.1:8080/agent");
  EXPECT_EQ(AgentEndpoint("http://[::1]:9"), "ws://[::1]:9/agent");
  EXPECT_EQ(AgentEndpoint("http://localhost"), "ws://localhost/agent");
}

// Records every back-off pause and waits it out for real.
class Pauses {
 public:
  std::function<bool(const ContextPtr&, Duration)> Hook() {
    return [this](const ContextPtr& ctx, Duration d) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(d);
      }
      return ctx->WaitFor(d);
    };
  }
  std::vector<Duration> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Duration> seen_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = runner::Engine::New(Context::Background(), runner::Config{});
    ASSERT_TRUE(engine) << engine.error().message;
    engine_ = std::move(*engine);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    cfg_.relay = relay_.Url();
    cfg_.log = logs_.Func();
    cfg_.welcome = [this](const proto::Welcome& w) {
      std::lock_guard lk(mu_);
      welcomes_.push_back(w.session_id);
      welcomed_.notify_all();
    };
    opts_.first_backoff = 1ms;
    opts_.max_backoff = 10ms;
    opts_.tick = 10ms;
    opts_.pause = pauses_.Hook();
  }
  void TearDown() override {
    cancel_();
    if (running_.valid()) running_.wait();
    engine_->Close();
  }

  void Start() {
    running_ = std::async(std::launch::async, [this] {
      return RunWith(ctx_, *engine_, cfg_, opts_);
    });
  }
  Status Finish() {
    if (running_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      cancel_();
    }
    return running_.get();
  }
  // Waits until the agent has taken its n-th welcome: a clock step before
  // that would end the handshake, not the session.
  bool WaitWelcomes(size_t n) {
    std::unique_lock lk(mu_);
    return welcomed_.wait_for(lk, 20s, [&] { return welcomes_.size() >= n; });
  }
  // Accepts the next connection and returns its hello.
  proto::Hello NextHello(net::WsConnPtr* conn) {
    *conn = relay_.Accept();
    EXPECT_TRUE(*conn);
    if (!*conn) return {};
    auto env = ReadEnv(*conn);
    EXPECT_TRUE(env && env->type == "hello");
    proto::Hello hello;
    if (env) {
      EXPECT_TRUE(env->Decode(hello));
    }
    return hello;
  }

  FakeRelay relay_;
  std::unique_ptr<runner::Engine> engine_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Config cfg_;
  Options opts_;
  Pauses pauses_;
  testing::Logs logs_;
  std::mutex mu_;
  std::vector<std::string> welcomes_;
  std::condition_variable welcomed_;
  std::future<Status> running_;
};

TEST_F(RunTest, InvalidConfigurationFailsBeforeDialling) {
  cfg_.relay = "http://relay.example";
  auto st = RunWith(ctx_, *engine_, cfg_, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, proto::kBaseURLError);

  cfg_.relay = relay_.Url();
  cfg_.idle = -1s;
  st = RunWith(ctx_, *engine_, cfg_, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "空闲超时不能小于零");
  EXPECT_EQ(relay_.Attempts(), 0);
}

TEST_F(RunTest, UnreachableRelayBacksOffThenGivesUpAfterGrace) {
  relay_.Refuse(true);
  opts_.grace = 300ms;
  Start();
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().fatal);

  auto pauses = pauses_.Seen();
  ASSERT_GE(pauses.size(), 6u);
  std::vector<Duration> want{1ms, 2ms, 4ms, 8ms, 10ms, 10ms};
  EXPECT_EQ(std::vector<Duration>(pauses.begin(), pauses.begin() + 6), want);
  for (auto d : pauses) EXPECT_LE(d, 10ms);

  // One reconnect message before each pause; the reason shown once.
  auto lines = logs_.Lines();
  EXPECT_EQ(logs_.Count(kReconnecting), int(pauses.size()));
  std::vector<std::string> reasons;
  for (auto& l : lines) {
    if (l.starts_with(kDialFailed))
      reasons.push_back(l.substr(strlen(kDialFailed)));
  }
  ASSERT_EQ(reasons.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(st.error().message, kGraceExhausted + reasons[0]);
  EXPECT_EQ(relay_.Attempts(), int(pauses.size()) + 1);
}

TEST_F(RunTest, ReconnectsWithTheLatestCredentials) {
  Start();
  net::WsConnPtr c;
  auto hello = NextHello(&c);
  EXPECT_EQ(hello.version, 1);
  EXPECT_FALSE(hello.resume);
  EXPECT_FALSE(hello.expires_at);
  SendEnv(c, "welcome", "", WelcomeBody("sid-1", "key-1"));
  c->Drop();

  // A refusal that may pass later: same credentials again, longer pause.
  hello = NextHello(&c);
  ASSERT_TRUE(hello.resume);
  EXPECT_EQ(hello.resume->session_id, "sid-1");
  EXPECT_EQ(hello.resume->key, "key-1");
  SendEnv(c, "error", "",
          proto::ToJson(proto::Error{
              "该会话的旧连接尚未断开，请等待心跳检测后续接", false}));

  hello = NextHello(&c);
  ASSERT_TRUE(hello.resume);
  EXPECT_EQ(hello.resume->session_id, "sid-1");
  SendEnv(c, "welcome", "", WelcomeBody("sid-3", "key-3"));
  // Serve a call on the resumed connection before it breaks.
  SendEnv(c, "call", "x", testing::CallBody("sysinfo"));
  auto result = ReadEnv(c);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, "x");
  c->Drop();

  hello = NextHello(&c);
  ASSERT_TRUE(hello.resume);
  EXPECT_EQ(hello.resume->session_id, "sid-3");
  EXPECT_EQ(hello.resume->key, "key-3");
  SendEnv(c, "error", "",
          proto::ToJson(proto::Error{"续接凭据无效或会话已过期", true}));

  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().fatal);
  EXPECT_EQ(st.error().message, "中继拒绝连接：续接凭据无效或会话已过期");
  // A served connection resets the back-off.
  EXPECT_EQ(pauses_.Seen(), (std::vector<Duration>{1ms, 2ms, 1ms}));
  EXPECT_EQ(logs_.Count(kReconnecting), 3);
  std::lock_guard lk(mu_);
  EXPECT_EQ(welcomes_, (std::vector<std::string>{"sid-1", "sid-3"}));
}

TEST_F(RunTest, FatalRefusalEndsAtOnce) {
  Start();
  net::WsConnPtr c;
  NextHello(&c);
  SendEnv(c, "error", "",
          proto::ToJson(proto::Error{"中继会话数已达到上限", true}));
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "中继拒绝连接：中继会话数已达到上限");
  EXPECT_TRUE(pauses_.Seen().empty());
  EXPECT_EQ(logs_.Count(kReconnecting), 0);
}

TEST_F(RunTest, IdleSessionEndsWithNormalClose) {
  cfg_.idle = 300ms;
  Start();
  net::WsConnPtr c;
  NextHello(&c);
  SendEnv(c, "welcome", "", WelcomeBody());
  auto env = ReadEnv(c, 20s);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().close_status, net::kCloseNormal);
  EXPECT_TRUE(Finish());
  EXPECT_EQ(logs_.Count("会话空闲超时，正在退出"), 1);
  EXPECT_EQ(logs_.Count(kReconnecting), 0);
}

TEST_F(RunTest, SessionEndInThePastEndsAtTheFirstTick) {
  cfg_.expires = Clock::now() - 1s;
  cfg_.idle = 0s;
  Start();
  EXPECT_TRUE(Finish());
  EXPECT_EQ(logs_.Count("会话已达到时限，正在退出"), 1);
}

// The idle limit is relative and runs on the steady clock; the session's end
// is an instant on the wall clock. Steps of the other clock change nothing.
TEST_F(RunTest, EachLimitFollowsItsOwnClock) {
  struct Step {
    bool wall;
    Duration by;
  };
  struct Row {
    const char* name;
    bool idle;  // else: session end
    std::vector<Step> ignored;
    Step fires;
    const char* message;
  } rows[] = {
      {"idle",
       true,
       {{true, 2h}, {true, -4h}},
       {false, 2h},
       "会话空闲超时，正在退出"},
      {"session end",
       false,
       {{false, 2h}},
       {true, 2h},
       "会话已达到时限，正在退出"},
  };
  auto apply = [](ClockStep& clock, const Step& s) {
    s.wall ? clock.Wall(s.by) : clock.Steady(s.by);
  };
  size_t sessions = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClockStep clock;
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    cfg_.idle = row.idle ? Duration(1h) : Duration(0);
    cfg_.expires = row.idle ? std::nullopt
                            : std::optional<Clock::time_point>(WallNow() + 1h);
    Start();
    net::WsConnPtr c;
    NextHello(&c);
    SendEnv(c, "welcome", "", WelcomeBody());
    ASSERT_TRUE(WaitWelcomes(++sessions));
    for (const auto& s : row.ignored) {
      apply(clock, s);
      // Many ticks of the watcher.
      ASSERT_FALSE(logs_.WaitFor(row.message, 200ms));
    }
    apply(clock, row.fires);
    auto env = ReadEnv(c, 20s);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().close_status, net::kCloseNormal)
        << env.error().message;
    EXPECT_TRUE(Finish());
    EXPECT_EQ(logs_.Count(row.message), 1);
  }
}

// An approval prompt holds the console until its call ends. A limit must
// end the session (and with it the prompt) first, and print afterwards.
TEST_F(RunTest, LimitEndsTheSessionWhileAPromptHoldsTheConsole) {
  struct Row {
    const char* name;
    bool idle;  // else: session end
    const char* message;
  } rows[] = {
      {"idle", true, "会话空闲超时，正在退出"},
      {"session end", false, "会话已达到时限，正在退出"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::HeldConsole console(logs_);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    cfg_.log = console.Func();
    cfg_.idle = row.idle ? Duration(200ms) : Duration(0);
    cfg_.expires = row.idle
                       ? std::nullopt
                       : std::optional<Clock::time_point>(WallNow() + 200ms);
    Start();
    net::WsConnPtr c;
    NextHello(&c);
    SendEnv(c, "welcome", "", WelcomeBody());
    auto env = ReadEnv(c, 5s);
    ASSERT_TRUE(console.WaitEntered(1));
    console.Release();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().close_status, net::kCloseNormal);
    EXPECT_TRUE(Finish());
    EXPECT_EQ(logs_.Count(row.message), 1);
  }
}

TEST_F(RunTest, IdleZeroNeverEndsTheSession) {
  cfg_.idle = 0s;
  Start();
  net::WsConnPtr c;
  NextHello(&c);
  SendEnv(c, "welcome", "", WelcomeBody());
  // Many ticks pass without activity; the session stays.
  EXPECT_EQ(running_.wait_for(300ms), std::future_status::timeout);
  cancel_();
  auto env = ReadEnv(c);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().close_status, net::kCloseNormal);
  EXPECT_TRUE(Finish());
  EXPECT_EQ(logs_.Count("会话空闲超时，正在退出"), 0);
}

TEST_F(RunTest, CancelDuringPauseReturnsAtOnce) {
  relay_.Refuse(true);
  opts_.first_backoff = 1h;
  opts_.pause = nullptr;  // the real wait
  Start();
  ASSERT_TRUE(logs_.WaitFor(kReconnecting));
  cancel_();
  EXPECT_TRUE(Finish());
  EXPECT_EQ(relay_.Attempts(), 1);
}

}  // namespace
}  // namespace tarvo::agent
