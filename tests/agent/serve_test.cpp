#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "agent/link.h"
#include "fake_relay.h"
#include "runner/engine.h"

namespace tarvo::agent {
namespace {

using testing::CallBody;
using testing::FakeRelay;
using testing::ReadEnv;
using testing::SendEnv;
using testing::SendRaw;
using namespace std::chrono_literals;

constexpr const char* kBadCallId = "调用 ID 重复或并发调用过多";

// A call that runs until its context ends and then fails with the context's
// error, so a test decides when it finishes. It stands in front of the real
// engine, whose own tools all finish on their own.
class Blocker {
 public:
  runner::Outcome Run(const ContextPtr& ctx) {
    {
      std::lock_guard lk(mu_);
      ++entered_;
      cv_.notify_all();
    }
    ctx->Wait();
    return {ctx->Err(), true};
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }

  // Like Run, but once cancelled the call goes on until Release: its thread
  // is still finishing.
  runner::Outcome Linger(const ContextPtr& ctx) {
    auto out = Run(ctx);
    std::unique_lock lk(mu_);
    ++cancelled_;
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return released_; });
    return out;
  }
  bool WaitCancelled(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return cancelled_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int cancelled_ = 0;
  bool released_ = false;
};

json::Ordered BlockingCall() { return CallBody("block"); }
json::Ordered LingeringCall() { return CallBody("linger"); }

class ServeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    console_.Release();
    blocker_.Release();
    if (stop_) stop_();
    if (client_) client_->Drop();
    if (serving_.valid()) serving_.wait();
    if (engine_) engine_->Close();
  }

  void Connect() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto ws = net::DialSync(io_.executor(), ctx, relay_.AgentUrl());
    ASSERT_TRUE(ws) << ws.error().message;
    client_ = *ws;
    client_->SetReadLimit(proto::kMaxMessageBytes);
    server_ = relay_.Accept();
    ASSERT_TRUE(server_);
    link_ = std::make_unique<WsLink>(client_);
  }

  // Serves the connection in the background: calls go to a real engine in
  // auto mode, except the test's "block" tool.
  void Start(Conn* conn = nullptr) {
    if (!client_) Connect();
    auto engine = runner::Engine::New(Context::Background(), runner::Config{});
    ASSERT_TRUE(engine) << engine.error().message;
    engine_ = std::move(*engine);
    execute_ = [this](const ContextPtr& ctx, const std::string& tool,
                      const json::Ordered& args) {
      if (tool == "block") return blocker_.Run(ctx);
      if (tool == "linger") return blocker_.Linger(ctx);
      return engine_->Execute(ctx, tool, args);
    };
    std::tie(run_ctx_, stop_) = Context::WithCancel(Context::Background());
    Conn* c = conn ? conn : link_.get();
    serving_ = std::async(std::launch::async, [this, c] {
      return serve(run_ctx_, *c, execute_, last_activity_, log_);
    });
  }

  // The reason serving ended; fails the test if it does not end.
  Failure Ended() {
    if (serving_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "serving did not end";
      return {};
    }
    return serving_.get();
  }

  proto::Result ReadResult(std::string* id) {
    auto env = ReadEnv(server_);
    EXPECT_TRUE(env) << env.error().message;
    if (!env) return {};
    EXPECT_EQ(env->type, "result");
    *id = env->id;
    proto::Result r;
    EXPECT_TRUE(env->Decode(r));
    return r;
  }

  FakeRelay relay_;
  net::IoThread io_;
  net::WsConnPtr client_, server_;
  std::unique_ptr<WsLink> link_;
  std::unique_ptr<Conn> wrapper_;  // outlives serving
  std::unique_ptr<runner::Engine> engine_;
  ContextPtr run_ctx_;
  CancelFunc stop_;
  std::atomic<int64_t> last_activity_{0};
  testing::Logs logs_;
  testing::HeldConsole console_{logs_};
  std::function<void(const std::string&)> log_ = logs_.Func();
  Blocker blocker_;
  ExecuteFunc execute_;
  std::future<Failure> serving_;
};

TEST_F(ServeTest, CallsRunThroughTheEngine) {
  Start();
  SendEnv(server_, "call", "a", CallBody("sysinfo"));
  SendEnv(server_, "call", "b", CallBody("foo"));
  std::map<std::string, proto::Result> got;
  for (int i = 0; i < 2; ++i) {
    std::string id;
    auto r = ReadResult(&id);
    got[id] = r;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got["a"].is_error) << got["a"].text;
  auto info = json::Parse(got["a"].text);
  ASSERT_TRUE(info) << got["a"].text;
  EXPECT_EQ((*info)["mode"], "auto");
  EXPECT_EQ((*info)["ttl_seconds"], -1);
  EXPECT_TRUE(got["b"].is_error);
  EXPECT_EQ(got["b"].text, "未知工具：foo");
  EXPECT_GT(last_activity_.load(), 0);
}

TEST_F(ServeTest, ResultsInCompletionOrderAndCancelReachesTheCall) {
  Start();
  SendEnv(server_, "call", "slow", BlockingCall());
  ASSERT_TRUE(blocker_.WaitEntered(1));
  SendEnv(server_, "cancel", "unknown-id", nullptr);  // ignored
  SendEnv(server_, "call", "fast", CallBody("sysinfo"));
  std::string id;
  auto fast = ReadResult(&id);
  EXPECT_EQ(id, "fast");
  EXPECT_FALSE(fast.is_error);

  SendEnv(server_, "cancel", "slow", nullptr);
  auto slow = ReadResult(&id);
  EXPECT_EQ(id, "slow");
  EXPECT_TRUE(slow.is_error);
  EXPECT_EQ(slow.text, kCanceled);
}

// Quick calls queue for one shared thread: a burst of them, beside a call
// that keeps its own thread busy, is answered once per call, and so is one
// that comes when the thread has gone idle.
TEST_F(ServeTest, BurstOfQuickCallsIsAnsweredOncePerCall) {
  Start();
  SendEnv(server_, "call", "slow", BlockingCall());
  ASSERT_TRUE(blocker_.WaitEntered(1));
  std::multiset<std::string> sent, got;
  for (int i = 1; i < proto::kMaxCallsInFlight; ++i) {
    sent.insert("q" + std::to_string(i));
    SendEnv(server_, "call", "q" + std::to_string(i), CallBody("sysinfo"));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string id;
    auto r = ReadResult(&id);
    EXPECT_FALSE(r.is_error) << id << ": " << r.text;
    got.insert(id);
  }
  EXPECT_EQ(got, sent);
  // The shared thread, idle now, wakes for the next one.
  SendEnv(server_, "call", "later", CallBody("sysinfo"));
  auto later = ReadEnv(server_, 5s);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->id, "later");

  SendEnv(server_, "cancel", "slow", nullptr);
  std::string id;
  EXPECT_EQ(ReadResult(&id).text, kCanceled);
  EXPECT_EQ(id, "slow");
}

TEST_F(ServeTest, NoticesAreLoggedAndBadOnesSkipped) {
  Start();
  SendEnv(server_, "notice", "",
          proto::ToJson(proto::Notice{"来自新地址的调用"}));
  SendEnv(server_, "notice", "", "not a notice");
  SendEnv(server_, "notice", "", proto::ToJson(proto::Notice{"second"}));
  SendEnv(server_, "call", "a", CallBody("sysinfo"));
  std::string id;
  ReadResult(&id);
  EXPECT_EQ(id, "a");
  // Notices are printed by a thread of their own, in order.
  ASSERT_TRUE(logs_.WaitFor("second"));
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{"来自新地址的调用", "second"}));
}

// An approval prompt holds the console while the person reads; the reader
// must go on reading (it answers the relay's pings), so notices wait in a
// bounded queue and what does not fit is counted.
TEST_F(ServeTest, NoticesDoNotHoldUpTheReader) {
  log_ = console_.Func();
  Start();
  SendEnv(server_, "notice", "", proto::ToJson(proto::Notice{"n0"}));
  ASSERT_TRUE(console_.WaitEntered(1));
  const int more = kMaxQueuedNotices + 5;
  for (int i = 1; i <= more; ++i) {
    SendEnv(server_, "notice", "",
            proto::ToJson(proto::Notice{"n" + std::to_string(i)}));
  }
  SendEnv(server_, "call", "a", CallBody("sysinfo"));
  std::string id;
  ReadResult(&id);
  EXPECT_EQ(id, "a");

  console_.Release();
  const std::string dropped = "另有 5 条中继通知因控制台繁忙未显示";
  ASSERT_TRUE(logs_.WaitFor(dropped));
  std::vector<std::string> want;
  for (int i = 0; i <= kMaxQueuedNotices; ++i) {
    want.push_back("n" + std::to_string(i));
  }
  want.push_back(dropped);
  EXPECT_EQ(logs_.Lines(), want);
}

TEST_F(ServeTest, OnlyCallsCountAsActivity) {
  Start();
  SendEnv(server_, "cancel", "x", nullptr);
  SendEnv(server_, "notice", "", proto::ToJson(proto::Notice{"n"}));
  ASSERT_TRUE(logs_.WaitFor("n"));
  EXPECT_EQ(last_activity_.load(), 0);
  SendEnv(server_, "call", "a", CallBody("sysinfo"));
  std::string id;
  ReadResult(&id);
  EXPECT_GT(last_activity_.load(), 0);
}

struct EndRow {
  const char* name;
  bool running;
  // Sends what makes serving end; a blocking call is already running when
  // `running` is set.
  std::function<void(const net::WsConnPtr&)> send;
  std::string reason;  // exact, or a prefix ending in "："
  int close_status;    // close status the relay sees afterwards, 0: any
};

void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

class ServeEndTest : public ServeTest,
                     public ::testing::WithParamInterface<EndRow> {};

TEST_P(ServeEndTest, EndsTheConnection) {
  const EndRow& row = GetParam();
  Start();
  if (row.running) {
    SendEnv(server_, "call", "running", BlockingCall());
    ASSERT_TRUE(blocker_.WaitEntered(1));
  }
  row.send(server_);
  // Returning at all means every running call saw its context cancelled.
  auto reason = Ended();
  if (row.reason.ends_with("：")) {
    EXPECT_TRUE(reason.message.starts_with(row.reason)) << reason.message;
    EXPECT_GT(reason.message.size(), row.reason.size());
  } else if (!row.reason.empty()) {
    EXPECT_EQ(reason.message, row.reason);
  } else {
    EXPECT_FALSE(reason.message.empty());
  }
  if (row.close_status) {
    auto env = ReadEnv(server_);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().close_status, row.close_status)
        << env.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServeEndTest,
    ::testing::Values(
        EndRow{
            "DuplicateId", true,
            [](auto& c) { SendEnv(c, "call", "running", CallBody("sysinfo")); },
            kBadCallId, 0},
        EndRow{"EmptyId", false,
               [](auto& c) { SendEnv(c, "call", "", CallBody("sysinfo")); },
               kBadCallId, 0},
        EndRow{"UndecodableCall", true,
               [](auto& c) { SendEnv(c, "call", "x", "oops"); },
               "调用消息格式有误：", 0},
        EndRow{
            "SecondWelcome", true,
            [](auto& c) { SendEnv(c, "welcome", "", testing::WelcomeBody()); },
            "不支持的中继消息：welcome", 0},
        EndRow{"Result", false,
               [](auto& c) {
                 SendEnv(c, "result", "x",
                         proto::ToJson(proto::Result{"t", false}));
               },
               "不支持的中继消息：result", 0},
        EndRow{"Garbage", true,
               [](auto& c) {
                 SendRaw(c, "{not json");
                 auto env = ReadEnv(c);  // also completes the closing handshake
                 ASSERT_FALSE(env);
                 EXPECT_EQ(env.error().close_status, net::kCloseInvalidPayload);
               },
               "", 0},
        EndRow{"Oversized", true,
               [](auto& c) {
                 // The agent may close while this is still being written.
                 auto [ctx, cancel] =
                     Context::WithTimeout(Context::Background(), 10s);
                 (void)c->WriteSync(
                     ctx, std::string(proto::kMaxMessageBytes + 1, ' '));
               },
               "", net::kCloseTooBig},
        EndRow{"RelayDrops", true, [](auto& c) { c->Drop(); }, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServeTest, SixtyFourCallsInFlightButNotSixtyFive) {
  Start();
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i) {
    SendEnv(server_, "call", "c" + std::to_string(i), BlockingCall());
  }
  ASSERT_TRUE(blocker_.WaitEntered(proto::kMaxCallsInFlight));
  SendEnv(server_, "cancel", "c0", nullptr);
  std::string id;
  ReadResult(&id);
  EXPECT_EQ(id, "c0");
  // Back to 64, then one too many.
  SendEnv(server_, "call", "c64", BlockingCall());
  ASSERT_TRUE(blocker_.WaitEntered(proto::kMaxCallsInFlight + 1));
  SendEnv(server_, "call", "c65", BlockingCall());
  EXPECT_EQ(Ended().message, kBadCallId);
}

// The relay frees a call's place when it sends "cancel", so the agent stops
// counting the call then, even while its thread is still finishing.
TEST_F(ServeTest, CancelledCallStopsCountingAtOnce) {
  Start();
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i) {
    SendEnv(server_, "call", "c" + std::to_string(i), LingeringCall());
  }
  ASSERT_TRUE(blocker_.WaitEntered(proto::kMaxCallsInFlight));
  SendEnv(server_, "cancel", "c0", nullptr);
  ASSERT_TRUE(blocker_.WaitCancelled(1));
  SendEnv(server_, "call", "next", CallBody("sysinfo"));
  std::string id;
  ReadResult(&id);
  EXPECT_EQ(id, "next");
  // The cancelled call's late result still goes out under its id.
  blocker_.Release();
  ReadResult(&id);
  EXPECT_EQ(id, "c0");
  EXPECT_EQ(serving_.wait_for(0s), std::future_status::timeout);
}

// A relay that cancels and replaces calls whose threads do not end cannot
// make the agent start threads without end.
TEST_F(ServeTest, CallThreadsHaveAHardBound) {
  Start();
  int sent = 0;
  auto call = [&] {
    SendEnv(server_, "call", "c" + std::to_string(sent++), LingeringCall());
  };
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i) call();
  while (sent < kMaxCallThreads) {
    SendEnv(server_, "cancel",
            "c" + std::to_string(sent - proto::kMaxCallsInFlight), nullptr);
    call();
  }
  ASSERT_TRUE(blocker_.WaitEntered(kMaxCallThreads));
  SendEnv(server_, "cancel",
          "c" + std::to_string(sent - proto::kMaxCallsInFlight), nullptr);
  call();
  // Serving ends: every call still counted is cancelled too.
  ASSERT_TRUE(blocker_.WaitCancelled(kMaxCallThreads));
  blocker_.Release();
  EXPECT_EQ(Ended().message, kBadCallId);
}

TEST_F(ServeTest, IdIsFreeAgainOnceItsResultWasSent) {
  Start();
  SendEnv(server_, "call", "same", CallBody("sysinfo"));
  std::string id;
  ReadResult(&id);
  SendEnv(server_, "call", "same", CallBody("foo"));
  auto r = ReadResult(&id);
  EXPECT_EQ(id, "same");
  EXPECT_EQ(r.text, "未知工具：foo");
}

// Holds each result write until the reader has taken the relay's next
// message, the way a relay that forwards a new call the moment a result
// arrives would race a slow writer.
class LaggingWriter : public Conn {
 public:
  explicit LaggingWriter(Conn& inner) : inner_(inner) {}
  StatusOr<proto::Envelope> ReadEnvelope(const ContextPtr& ctx) override {
    {
      std::lock_guard lk(mu_);
      ++reads_;
      cv_.notify_all();
    }
    return inner_.ReadEnvelope(ctx);
  }
  Status WriteText(const ContextPtr& ctx, std::string text) override {
    std::unique_lock lk(mu_);
    int before = reads_;
    bool lag = !lagged_;
    lagged_ = true;
    lk.unlock();
    auto st = inner_.WriteText(ctx, text);
    lk.lock();
    if (lag) cv_.wait_for(lk, 5s, [&] { return reads_ > before; });
    return st;
  }
  Status Close(uint16_t status, const std::string& reason) override {
    return inner_.Close(status, reason);
  }

 private:
  Conn& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool lagged_ = false;  // only the first result write lags
};

TEST_F(ServeTest, FreedPlaceCanBeTakenWhileTheResultIsStillBeingWritten) {
  Connect();
  wrapper_ = std::make_unique<LaggingWriter>(*link_);
  Start(wrapper_.get());
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i) {
    SendEnv(server_, "call", "c" + std::to_string(i), BlockingCall());
  }
  ASSERT_TRUE(blocker_.WaitEntered(proto::kMaxCallsInFlight));
  SendEnv(server_, "cancel", "c0", nullptr);
  std::string id;
  ReadResult(&id);
  ASSERT_EQ(id, "c0");
  // Forwarded into the freed place before the agent has finished writing.
  SendEnv(server_, "call", "c64", BlockingCall());
  SendEnv(server_, "cancel", "c64", nullptr);
  ReadResult(&id);
  EXPECT_EQ(id, "c64");
  EXPECT_EQ(serving_.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServeTest, RunEndClosesNormallyWithoutFurtherResults) {
  Start();
  SendEnv(server_, "call", "running", BlockingCall());
  ASSERT_TRUE(blocker_.WaitEntered(1));
  stop_();
  auto env = ReadEnv(server_);
  ASSERT_FALSE(env) << "got " << env->type;
  EXPECT_EQ(env.error().close_status, net::kCloseNormal);
  EXPECT_NE(env.error().message.find(kClosingReason), std::string::npos)
      << env.error().message;
  Ended();
}

}  // namespace
}  // namespace tarvo::agent
