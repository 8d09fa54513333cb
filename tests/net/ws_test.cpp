#include "net/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <map>
#include <thread>

#include "base/scope.h"
#include "net/ctx_wait.h"
#include "net/ws_impl.h"
#include "net_test_util.h"
#include "proto/wire.h"

namespace tarvo::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A WebSocket client connected over loopback to a server-side connection
// accepted through HttpServer, on an io_context of one thread (no strands)
// or of two (a strand per connection).
class WsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    server_.emplace(io_.executor(),
                    [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
                      if (req.path() != "/ws")
                        co_return TextResponse(req, http::status::not_found,
                                               "nope");
                      auto ws = co_await req.AcceptWebSocket();
                      if (ws) accepted_.Push(*ws);
                      co_return HttpResponse{};
                    });
    client_ = Connect();
    auto s = accepted_.Pop();
    ASSERT_TRUE(s.has_value());
    srv_ = *s;
  }

  void TearDown() override {
    if (client_) client_->Drop();
    if (srv_) srv_->Drop();
    server_.reset();
  }

  WsConnPtr Connect() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto c = DialSync(io_.executor(), ctx, Url("/ws"));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  std::string Url(const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  static ContextPtr Bg() { return Context::Background(); }

  IoThread io_{GetParam()};
  Queue<WsConnPtr> accepted_;
  std::optional<ServerFixture> server_;
  WsConnPtr client_;
  WsConnPtr srv_;
};

TEST_P(WsTest, TextMessagesBothWays) {
  ASSERT_TRUE(client_->WriteSync(Bg(), "hello"));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello");

  ASSERT_TRUE(srv_->WriteSync(Bg(), "授权进程 ✓\n"));
  got = client_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "授权进程 ✓\n");

  // Server side sees the client's loopback address.
  EXPECT_EQ(srv_->RemoteAddress().rfind("127.0.0.1:", 0), 0u)
      << srv_->RemoteAddress();
  EXPECT_EQ(client_->RemoteAddress(),
            "127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_P(WsTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8, kPerThread = 50;
  // Messages larger than a frame buffer, so interleaved writes would show.
  auto message = [](int t, int i) {
    return std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(9000 + 37 * i, static_cast<char>('a' + t));
  };
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!client_->WriteSync(Bg(), message(t, i))) ++failures;
      }
    });
  }
  std::map<int, int> next;  // per writer, the index expected next
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto got = srv_->ReadSync(Bg());
    ASSERT_TRUE(got) << got.error().message;
    int t = std::stoi(got->substr(0, got->find(':')));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each writer waits for its write, so its messages arrive in order.
    EXPECT_EQ(*got, message(t, next[t]));
    ++next[t];
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// Sends from several threads at once, small enough to pile up behind the one
// on the wire: each thread's messages arrive in its order, whole, and each is
// told once.
TEST_P(WsTest, SendsFromManyThreadsArriveInOrder) {
  // Four threads send; after each of its Sends, the last one also has the
  // connection's own executor send one ("4:i"), where a Send may skip the
  // hand-over but must not overtake what was handed over before it.
  constexpr int kThreads = 4, kLabels = 5, kPerThread = 500;
  std::atomic<int> ok{0}, failed{0};
  auto send = [&](int label, int i) {
    client_->Send(std::to_string(label) + ":" + std::to_string(i), 10s,
                  [&](const Status& st) { ++(st ? ok : failed); });
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        send(t, i);
        if (t == kThreads - 1)
          asio::post(client_->executor(), [&send, i] { send(kLabels - 1, i); });
      }
    });
  }
  // Send never waits, so the senders end whatever the reads below find.
  ScopeExit join([&senders] {
    for (auto& s : senders) s.join();
  });
  std::vector<int> next(kLabels, 0);
  for (int n = 0; n < kLabels * kPerThread; ++n) {
    auto got = srv_->ReadSync(Bg());
    ASSERT_TRUE(got) << got.error().message;
    const size_t colon = got->find(':');
    ASSERT_NE(colon, std::string::npos) << *got;
    const int t = std::stoi(got->substr(0, colon));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kLabels);
    EXPECT_EQ(got->substr(colon + 1), std::to_string(next[t])) << *got;
    if (t == kLabels - 1) {
      EXPECT_GT(next[kThreads - 1], next[t]) << *got;
    }
    ++next[t];
  }
  for (int t = 0; t < kLabels; ++t) EXPECT_EQ(next[t], kPerThread);
  // Every message arrived, so each was told by the time the next write ends.
  ASSERT_TRUE(client_->WriteSync(Bg(), "last"));
  EXPECT_EQ(ok.load(), kLabels * kPerThread);
  EXPECT_EQ(failed.load(), 0);
}

TEST_P(WsTest, WriteBoundByContext) {
  // Already ended: fails without sending, and the connection stays usable.
  auto [ctx, cancel] = Context::WithCancel(Bg());
  cancel();
  auto st = client_->WriteSync(ctx, "never");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kCanceled);
  ASSERT_TRUE(client_->WriteSync(Bg(), "after"));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "after");
}

// A bare WebSocket peer that reads only when told to: for each message it
// waits until data arrives, says so on `arriving`, waits for `go`, then reads
// the message whole and reports its size (or the error) on `read`.
class SlowPeer {
 public:
  SlowPeer() : acc_(sio_) {
    // A fixed, small receive buffer: with autotuning the kernel could take a
    // whole 16 MiB message into buffers and no write would ever be stuck.
    const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), 0};
    acc_.open(at.protocol());
    acc_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    acc_.bind(at);
    acc_.listen();
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowPeer() {
    closing_ = true;
    go.Push(1);
    thread_.join();
  }
  std::string Url() {
    return "ws://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) +
           "/";
  }

  Queue<int> arriving, go;
  Queue<std::string> read;

 private:
  void Run() {
    asio::ip::tcp::socket sock(sio_);
    beast::error_code ec;
    acc_.accept(sock, ec);
    websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    while (!ec) {
      for (int i = 0; i < 1000 && ws.next_layer().available() == 0; ++i)
        std::this_thread::sleep_for(10ms);
      arriving.Push(1);
      if (!go.Pop(20s) || closing_) return;
      beast::flat_buffer buf;
      ws.read(buf, ec);
      read.Push(ec ? "error: " + ec.message() : std::to_string(buf.size()));
    }
  }

  asio::io_context sio_;
  asio::ip::tcp::acceptor acc_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Writes stuck behind a peer that does not read: a queued one leaves when its
// context ends. One on the wire when its caller gives up finishes in the
// background, so the connection lives on; one whose write limit runs out
// cannot be finished, so the connection goes.
TEST(WsWriteTest, StuckWritesEndWithTheirContext) {
  IoThread io(2);
  SlowPeer peer;
  auto conn = DialSync(io.executor(), Context::Background(), peer.Url());
  ASSERT_TRUE(conn) << conn.error().message;
  ScopeExit drop([c = *conn] { c->Drop(); });  // also on a failed assertion
  const std::string big(proto::kMaxMessageBytes, 'x');
  const std::string big_size = std::to_string(big.size());

  // The first big write is on the wire; a small one queues behind it.
  auto w0 = std::async(std::launch::async, [&] {
    return (*conn)->WriteSync(Context::Background(), big);
  });
  ASSERT_TRUE(peer.arriving.Pop());
  auto [qctx, qcancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto st = (*conn)->WriteSync(qctx, "queued");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kDeadlineExceeded);
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop(), big_size);
  EXPECT_TRUE(w0.get());

  // The caller of the next big write gives up half-way: it hears so at once,
  // and the frame still arrives whole.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto w1 = std::async(std::launch::async,
                       [&, c = ctx] { return (*conn)->WriteSync(c, big); });
  ASSERT_TRUE(peer.arriving.Pop());
  cancel();
  st = w1.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kCanceled);
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop(), big_size);
  ASSERT_TRUE((*conn)->WriteSync(Context::Background(), "more"));
  ASSERT_TRUE(peer.arriving.Pop());
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop(), "4");

  // The write limit of the last one runs out half-way: the connection goes.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto w2 = std::async(std::launch::async,
                       [&, c = dctx] { return (*conn)->WriteSync(c, big); });
  ASSERT_TRUE(peer.arriving.Pop());
  st = w2.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kDeadlineExceeded);
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop().value_or("").rfind("error: ", 0),
            0u);  // no whole message arrived
  EXPECT_FALSE((*conn)->WriteSync(Context::Background(), "more"));
}

// Send returns at once and tells each message's outcome once: in order while
// the peer reads; past its limit a queued message fails alone, while one on
// the wire takes the connection (and what queues behind it) down. A queued
// message can be withdrawn; one on the wire cannot.
TEST(WsWriteTest, SendTellsEachOutcomeOnceWithinItsLimit) {
  IoThread io(2);
  SlowPeer peer;
  auto conn = DialSync(io.executor(), Context::Background(), peer.Url());
  ASSERT_TRUE(conn) << conn.error().message;
  ScopeExit drop([c = *conn] { c->Drop(); });
  Queue<std::string> told;  // "<name>: ok" or "<name>: <error>"
  auto send = [&](const char* name, std::string text, auto limit) {
    return (*conn)->Send(std::move(text), limit,
                         [&told, name](const Status& st) {
                           told.Push(std::string(name) + ": " +
                                     (st ? "ok" : st.error().message));
                         });
  };
  const std::string big(proto::kMaxMessageBytes, 'x');

  auto on_wire = send("big", big, 10s);
  ASSERT_TRUE(peer.arriving.Pop());
  send("late", "queued", 100ms);
  auto withdrawn = send("withdrawn", "never", 10s);
  EXPECT_EQ(told.Pop(), "late: " + std::string(kDeadlineExceeded));
  // Withdrawn while queued: it never goes; on the wire: it goes whole.
  (*conn)->Withdraw(withdrawn);
  (*conn)->Withdraw(on_wire);
  EXPECT_EQ(told.Pop(), "withdrawn: " + std::string(kCanceled));
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop(), std::to_string(big.size()));
  EXPECT_EQ(told.Pop(), "big: ok");
  // The next message the peer reads is this one, not a withdrawn or late one.
  send("kept", "kept", 10s);
  EXPECT_EQ(told.Pop(), "kept: ok");
  ASSERT_TRUE(peer.arriving.Pop());
  peer.go.Push(1);
  EXPECT_EQ(peer.read.Pop(), "4");

  send("stuck", big, 300ms);
  ASSERT_TRUE(peer.arriving.Pop());
  send("behind", "behind", 10s);
  auto first = told.Pop(), second = told.Pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rfind("behind: ", 0), 0u) << *first;  // failed when dropped
  EXPECT_EQ(second->rfind("stuck: ", 0), 0u) << *second;
  EXPECT_EQ(second->find("ok"), std::string::npos) << *second;
  EXPECT_EQ(first->find("ok"), std::string::npos) << *first;
  send("after", "after", 10s);
  auto after = told.Pop();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, "after: ok");
  EXPECT_FALSE(told.Pop(200ms)) << "a message was told twice";
}

TEST_P(WsTest, ReadLimitAcceptsExactSizeAndClosesWith1009Above) {
  // The default limit is the protocol's 16 MiB.
  // (Messages this big only go through while the peer reads.)
  std::string exact(proto::kMaxMessageBytes, 'e');
  auto srv_read =
      std::async(std::launch::async, [&] { return srv_->ReadSync(Bg()); });
  ASSERT_TRUE(client_->WriteSync(Bg(), exact));
  auto got = srv_read.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), exact.size());

  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  srv_read =
      std::async(std::launch::async, [&] { return srv_->ReadSync(Bg()); });
  (void)client_->WriteSync(Bg(), exact + "!");  // may fail as the server closes
  got = srv_read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().close_status, 0);
  auto seen = client_read.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().close_status, kCloseTooBig)
      << seen.error().message << " / server: " << got.error().message;
}

TEST_P(WsTest, SetReadLimitApplies) {
  srv_->SetReadLimit(16);
  ASSERT_TRUE(client_->WriteSync(Bg(), std::string(16, 'a')));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  (void)client_->WriteSync(Bg(), std::string(17, 'a'));
  EXPECT_FALSE(srv_->ReadSync(Bg()));
  auto seen = client_read.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().close_status, kCloseTooBig);
  EXPECT_EQ(seen.error().message, "websocket: close 1009 (message too big)");
}

// Incoming messages draw on the read budget while they are buffered:
// nothing stays held once a Read has taken a message, and a message the
// budget cannot hold drops the connection.
TEST_P(WsTest, ReadBudget) {
  auto budget = std::make_shared<Budget>(512 * 1024);
  srv_->SetReadBudget(budget);
  const std::string big(200 * 1024, 'b');
  ASSERT_TRUE(client_->WriteSync(Bg(), big));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, big);
  EXPECT_EQ(budget->used(), 0u);

  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  (void)client_->WriteSync(Bg(), std::string(1 << 20, 'c'));  // may fail
  got = srv_->ReadSync(Bg());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("memory"), std::string::npos)
      << got.error().message;
  auto seen = client_read.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().close_status, 0)
      << seen.error().message;  // no close frame
  EXPECT_EQ(budget->used(), 0u);
}

TEST_P(WsTest, ReadEnvelope) {
  auto env = proto::NewEnvelope(proto::kNotice, "", proto::Notice{"hi"});
  ASSERT_TRUE(env);
  ASSERT_TRUE(client_->WriteSync(Bg(), proto::Encode(*env)));
  auto got = srv_->ReadEnvelopeSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->type, proto::kNotice);

  // Not JSON: the reader closes with 1007 and the writer sees why.
  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  ASSERT_TRUE(client_->WriteSync(Bg(), "this is not json"));
  got = srv_->ReadEnvelopeSync(Bg());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find(proto::kUnmarshalReason),
            std::string::npos);
  auto seen = client_read.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().close_status, kCloseInvalidPayload);
  EXPECT_EQ(
      seen.error().message,
      "websocket: close 1007 (invalid payload data): failed to unmarshal JSON");
}

// The agent reads what a relay sends: nesting far beyond any real message
// gets the 1007 close instead of a crash, and the next connection works.
TEST_P(WsTest, OverDeepEnvelopeClosesWith1007) {
  const std::string deep =
      R"({"type":"call","id":"c","body":{"tool":"exec","args":)" +
      std::string(100000, '[') + std::string(100000, ']') + "}}";
  auto srv_read =
      std::async(std::launch::async, [&] { return srv_->ReadSync(Bg()); });
  ASSERT_TRUE(srv_->WriteSync(Bg(), deep));
  auto got = client_->ReadEnvelopeSync(Bg());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find(proto::kUnmarshalReason),
            std::string::npos);
  auto seen = srv_read.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().close_status, kCloseInvalidPayload)
      << seen.error().message;

  auto again = Connect();
  ASSERT_TRUE(again);
  auto s = accepted_.Pop();
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      (*s)->WriteSync(Bg(), R"({"type":"notice","body":{"text":"t"}})"));
  auto env = again->ReadEnvelopeSync(Bg());
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->type, proto::kNotice);
  again->Drop();
  (*s)->Drop();
}

TEST_P(WsTest, CloseHandshakeCarriesStatusAndReason) {
  auto srv_read =
      std::async(std::launch::async, [&] { return srv_->ReadSync(Bg()); });
  auto st = client_->CloseSync(kCloseNormal, "授权进程退出");
  EXPECT_TRUE(st) << st.error().message;
  auto got = srv_read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().close_status, kCloseNormal);
  EXPECT_EQ(got.error().message,
            "websocket: close 1000 (normal): 授权进程退出");
  // Both ends are finished.
  EXPECT_FALSE(client_->WriteSync(Bg(), "late"));
  EXPECT_FALSE(srv_->WriteSync(Bg(), "late"));
}

TEST_P(WsTest, DropFailsPeerWithoutCloseStatus) {
  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  srv_->Drop();
  srv_->Drop();  // idempotent
  auto got = client_read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().close_status, 0);
  // Own pending and later operations fail too.
  auto w = srv_->WriteSync(Bg(), "x");
  ASSERT_FALSE(w);
  auto r = srv_->ReadSync(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().close_status, 0);
}

TEST_P(WsTest, DropFromAnotherThreadEndsPendingRead) {
  auto srv_read =
      std::async(std::launch::async, [&] { return srv_->ReadSync(Bg()); });
  std::this_thread::sleep_for(50ms);
  srv_->Drop();
  auto got = srv_read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().close_status, 0);
}

TEST_P(WsTest, PingIsAnsweredOnlyByAReadingPeer) {
  // Nobody reads on the client: the ping goes unanswered.
  auto st = Await(io_.executor(), srv_->Ping(300ms));
  ASSERT_FALSE(st);

  auto client_read =
      std::async(std::launch::async, [&] { return client_->ReadSync(Bg()); });
  st = Await(io_.executor(), srv_->Ping(5s));
  EXPECT_TRUE(st) << st.error().message;
  st = Await(io_.executor(), srv_->Ping(5s));
  EXPECT_TRUE(st) << st.error().message;
  // A message still reaches the reader after the pings.
  ASSERT_TRUE(srv_->WriteSync(Bg(), "data"));
  auto got = client_read.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "data");
}

TEST_P(WsTest, PingOfDroppedConnectionFails) {
  srv_->Drop();
  EXPECT_FALSE(Await(io_.executor(), srv_->Ping(5s)));
}

TEST_P(WsTest, ReadEndsWithItsContextAndLosesNothing) {
  auto [ctx, cancel] = Context::WithCancel(Bg());
  auto client_read = std::async(std::launch::async,
                                [&, c = ctx] { return client_->ReadSync(c); });
  std::this_thread::sleep_for(50ms);
  cancel();
  auto got = client_read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kCanceled);
  EXPECT_EQ(got.error().close_status, 0);

  ASSERT_TRUE(srv_->WriteSync(Bg(), "still here"));
  got = client_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "still here");
}

// ReadEach hands messages over in order until its function says stop or
// its context ends; what arrives after is kept for the next Read.
TEST_P(WsTest, ReadEachStopsWhereAskedAndLosesNothing) {
  for (const char* m : {"a", "b", "c"})
    ASSERT_TRUE(client_->WriteSync(Bg(), m));
  std::vector<std::string> seen;
  Await(
      io_.executor(),
      [](WsConnPtr s, std::vector<std::string>& seen) -> asio::awaitable<void> {
        co_await s->ReadEach(
            Context::Background(), [&](StatusOr<std::string> m) {
              seen.push_back(m ? *m : "error: " + m.error().message);
              return seen.size() < 2;
            });
      }(srv_, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "c");

  // Ended by its context: the function hears why, once, and the next
  // message waits for the next Read.
  seen.clear();
  auto [ctx, cancel] = Context::WithCancel(Bg());
  auto each = std::async(std::launch::async, [&, c = ctx] {
    Await(io_.executor(),
          [](WsConnPtr s, ContextPtr c,
             std::vector<std::string>& seen) -> asio::awaitable<void> {
            co_await s->ReadEach(c, [&](StatusOr<std::string> m) {
              seen.push_back(m ? *m : "error: " + m.error().message);
              return true;
            });
          }(srv_, c, seen));
  });
  ASSERT_TRUE(client_->WriteSync(Bg(), "d"));
  std::this_thread::sleep_for(50ms);
  cancel();
  each.get();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "d", std::string("error: ") + kCanceled}));
  ASSERT_TRUE(client_->WriteSync(Bg(), "e"));
  got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "e");
}

TEST_P(WsTest, AwaitableFormsFromCoroutines) {
  auto ex = io_.executor();
  auto both =
      Await(ex, [](WsConnPtr c, WsConnPtr s) -> asio::awaitable<std::string> {
        auto w = co_await c->Write(Context::Background(), "co");
        if (!w) co_return "write: " + w.error().message;
        auto r = co_await s->Read(Context::Background());
        co_return r ? *r : "read: " + r.error().message;
      }(client_, srv_));
  EXPECT_EQ(both, "co");

  // A Read cancelled by an awaitable operator ends at once.
  auto raced = Await(ex, [](WsConnPtr s) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (s->Read(Context::Background()) || Sleep(50ms));
    co_return r.index() == 1;
  }(srv_));
  EXPECT_TRUE(raced);
}

TEST_P(WsTest, BlockingFormsRefusedOnIoThread) {
  auto st = Await(io_.executor(), [](WsConnPtr c) -> asio::awaitable<Status> {
    co_return c->WriteSync(Context::Background(), "x");
  }(client_));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("I/O thread"), std::string::npos);
}

TEST_P(WsTest, DialFailures) {
  struct Case {
    std::string url;
    std::string want;  // part of the error text
  };
  // A port nobody listens on: bind one, note it, close it.
  asio::io_context tmp;
  asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  auto closed_port = std::to_string(a.local_endpoint().port());
  a.close();
  const Case cases[] = {
      {"http://127.0.0.1:1/ws", "unsupported URL scheme"},
      {"ws://", "URL"},
      {"ws://127.0.0.1:" + closed_port + "/ws", "refused"},
      {Url("/other"), "bad handshake (HTTP 404"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = Context::WithTimeout(Bg(), 10s);
    auto r = DialSync(io_.executor(), ctx, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos)
        << c.url << " -> " << r.error().message;
  }
}

TEST_P(WsTest, UpgradeRefusedForPlainRequests) {
  // The library answers a request that is no WebSocket upgrade itself.
  auto r = HttpGet(
      "http://127.0.0.1:" + std::to_string(server_->Port()) + "/ws", 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(r->status, 400);
  EXPECT_LT(r->status, 500);
  // And the server goes on accepting upgrades.
  auto again = Connect();
  ASSERT_TRUE(again);
  auto s = accepted_.Pop();
  ASSERT_TRUE(s);
  ASSERT_TRUE(again->WriteSync(Bg(), "x"));
  EXPECT_EQ((*s)->ReadSync(Bg()).value_or(""), "x");
  again->Drop();
  (*s)->Drop();
}

TEST_P(WsTest, ServerShutdownLeavesTakenOverConnections) {
  auto st = server_->Stop(5s);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(client_->WriteSync(Bg(), "still open"));
  auto got = srv_->ReadSync(Bg());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "still open");
}

TEST_P(WsTest, DialEndsWithItsContext) {
  // A listener that accepts and never answers the upgrade.
  asio::io_context tmp;
  asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  auto url =
      "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/ws";
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 200ms);
  auto r = DialSync(io_.executor(), ctx, url);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kDeadlineExceeded), std::string::npos)
      << r.error().message;
}

INSTANTIATE_TEST_SUITE_P(IoThreads, WsTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace tarvo::net
