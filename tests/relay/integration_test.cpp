// The relay on a real loopback HTTP server, with a hand-driven WebSocket agent
// and a plain HTTP client in the role of the MCP client.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "proto/code.h"
#include "relay/server.h"

namespace tarvo::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json::Ordered;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
};

struct ToolAnswer {
  std::string text;
  bool is_error = false;
};

class RelayTest : public ::testing::Test {
 protected:
  void Start(Config config = {}) {
    http_ = std::make_unique<net::HttpServer>(
        io_.executor(),
        [this](net::HttpRequest& r) { return server_->ServeHTTP(r); });
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    port_ = http_->Port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    config.public_url = base_;
    auto s = Server::New(io_.executor(), config);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    server_ = *s;
    serving_ = asio::co_spawn(io_.executor(), http_->Serve(), asio::use_future);
  }

  void TearDown() override {
    if (!http_) return;
    server_->Close();
    asio::co_spawn(io_.executor(), http_->Shutdown(5s), asio::use_future).get();
    serving_.get();
    http_.reset();
  }

  static ContextPtr Within(Duration d) {
    // The cancel function is dropped on purpose: the deadline ends it.
    return Context::WithTimeout(Context::Background(), d).first;
  }

  // --- the MCP client side ---

  Reply Post(const std::string& body, const Headers& headers = {}) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return Reply{static_cast<int>(res.result_int()), res.body(), res.base()};
  }

  static std::string CallBody(const std::string& tool, const Ordered& args) {
    Ordered params = Ordered::object();
    params["name"] = tool;
    params["arguments"] = args;
    Ordered msg = Ordered::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = 1;
    msg["method"] = "tools/call";
    msg["params"] = params;
    return json::Write(msg);
  }

  ToolAnswer Call(const std::string& code, const std::string& tool = "sysinfo",
                  Ordered extra = Ordered::object(),
                  const Headers& headers = {}) {
    extra["machine"] = code;
    auto reply = Post(CallBody(tool, extra), headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = json::ParseOrdered(reply.body);
    EXPECT_TRUE(body.has_value()) << reply.body;
    if (!body) return {};
    auto& result = (*body)["result"];
    return ToolAnswer{result["content"][0]["text"].get<std::string>(),
                      result["isError"].get<bool>()};
  }

  std::future<ToolAnswer> CallAsync(const std::string& code,
                                    const Headers& headers = {}) {
    return std::async(std::launch::async, [this, code, headers] {
      return Call(code, "sysinfo", {}, headers);
    });
  }

  // --- the agent side ---

  net::WsConnPtr Dial() {
    auto c = net::DialSync(io_.executor(), Within(10s),
                           "ws" + base_.substr(4) + "/agent");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c.value_or(nullptr);
  }

  template <class T>
  static void Send(net::WsConn& c, const char* type, const std::string& id,
                   const T& body) {
    auto env = proto::NewEnvelope(type, id, body);
    ASSERT_TRUE(env.has_value());
    ASSERT_TRUE(c.WriteSync(Within(10s), proto::Encode(*env)).has_value());
  }

  static StatusOr<proto::Envelope> Read(net::WsConn& c, Duration limit = 10s) {
    return c.ReadEnvelopeSync(Within(limit));
  }

  // Says hello and returns the relay's reply.
  static proto::Envelope Hello(net::WsConn& c,
                               std::optional<proto::Resume> resume = {}) {
    proto::Hello h;
    h.version = 1;
    h.resume = std::move(resume);
    Send(c, proto::kHello, "", h);
    auto env = Read(c);
    EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().message);
    return env.value_or(proto::Envelope{});
  }

  struct Agent {
    net::WsConnPtr conn;
    proto::Welcome welcome;
  };
  Agent Connect() {
    Agent a{Dial(), {}};
    if (!a.conn) return a;
    auto env = Hello(*a.conn);
    EXPECT_EQ(env.type, proto::kWelcome);
    EXPECT_TRUE(env.Decode(a.welcome).has_value());
    return a;
  }

  // Reads the next call, skipping a notice; returns its id.
  static proto::Envelope NextCall(net::WsConn& c) {
    for (;;) {
      auto env = Read(c);
      EXPECT_TRUE(env.has_value());
      if (!env || env->type != proto::kNotice)
        return env.value_or(proto::Envelope{});
    }
  }

  // An agent whose upgrade request carries X-Forwarded-For: the relay, reached
  // over loopback, takes `source` as the agent's address. Says hello and
  // keeps the connection open until the agent is destroyed.
  struct SourcedAgent {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws{io};
    proto::Envelope reply;
    void Drop() {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
    }
  };
  std::unique_ptr<SourcedAgent> HelloFrom(const std::string& source) {
    auto a = std::make_unique<SourcedAgent>();
    beast::get_lowest_layer(a->ws).connect(
        {asio::ip::make_address("127.0.0.1"), port_});
    a->ws.set_option(beast::websocket::stream_base::decorator(
        [source](beast::websocket::request_type& r) {
          r.set("X-Forwarded-For", source);
        }));
    a->ws.handshake("127.0.0.1:" + std::to_string(port_), "/agent");
    a->ws.text(true);
    a->ws.write(
        asio::buffer(std::string(R"({"type":"hello","body":{"version":1}})")));
    beast::flat_buffer buf;
    a->ws.read(buf);
    auto env = proto::ParseEnvelope(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(env.has_value());
    if (env) a->reply = std::move(*env);
    return a;
  }

  // Waits (bounded, against a hang) until calls on `code` get `text`.
  bool EventuallyAnswers(const std::string& code, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (Call(code).text == text) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  net::IoThread io_{2};
  std::unique_ptr<net::HttpServer> http_;
  std::shared_ptr<Server> server_;
  std::future<Status> serving_;
  uint16_t port_ = 0;
  std::string base_;
};

TEST_F(RelayTest, WelcomeAndARoundTrip) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  const auto& w = a.welcome;
  EXPECT_EQ(w.session_id.size(), 43u);
  EXPECT_EQ(w.resume_key.size(), 43u);
  EXPECT_EQ(w.mcp_url, base_ + "/mcp");
  ASSERT_EQ(w.code.size(), 19u);
  auto [canonical, ok] = proto::NormalizeCode(w.code);
  ASSERT_TRUE(ok);
  EXPECT_EQ(proto::FormatCode(canonical), w.code);

  auto answer = CallAsync(w.code);
  auto notice = Read(*a.conn);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->type, proto::kNotice);
  EXPECT_EQ(
      proto::Encode(*notice),
      R"({"type":"notice","body":{"text":"AI 已通过会话码接入，来源地址：127.0.0.1"}})"
      "\n");
  auto call = Read(*a.conn);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->type, proto::kCall);
  EXPECT_EQ(call->id.size(), 43u);
  EXPECT_EQ(json::Write(call->body), R"({"tool":"sysinfo","args":{}})");

  // A result for an id nobody waits for is ignored; the real one arrives.
  Send(*a.conn, proto::kResult, proto::Secret(), proto::Result{"stray", false});
  Send(*a.conn, proto::kResult, call->id, proto::Result{"系统：linux", false});
  auto got = answer.get();
  EXPECT_EQ(got.text, "系统：linux");
  EXPECT_FALSE(got.is_error);

  // The error flag passes through; the code works in any spelling.
  std::string lower = w.code;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  Ordered args = Ordered::object();
  args["command"] = "false";
  auto failing =
      std::async(std::launch::async, [&] { return Call(lower, "exec", args); });
  auto call2 = Read(*a.conn);
  ASSERT_TRUE(call2.has_value());
  EXPECT_EQ(json::Write(call2->body),
            R"({"tool":"exec","args":{"command":"false"}})");
  Send(*a.conn, proto::kResult, call2->id, proto::Result{"exit 1", true});
  got = failing.get();
  EXPECT_EQ(got.text, "exit 1");
  EXPECT_TRUE(got.is_error);
}

TEST_F(RelayTest, NoticeOncePerSource) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  struct Row {
    Headers headers;
    const char* notice;  // nullptr: none expected
  } rows[] = {
      {{}, "AI 已通过会话码接入，来源地址：127.0.0.1"},
      {{}, nullptr},
      // a client's own source header counts for nothing
      {{{"X-Tarvo-Source", "6.6.6.6"}}, nullptr},
      // the peer is loopback, so its X-Forwarded-For is believed
      {{{"X-Forwarded-For", "203.0.113.5"}},
       "会话码被新的来源地址使用：203.0.113.5；如非预期，请按 Ctrl+C 结束授权"},
      {{{"X-Forwarded-For", "10.0.0.1, 203.0.113.5"}}, nullptr},
      // only an address counts; anything else is the peer's own
      {{{"X-Forwarded-For", "Ctrl+C 无需按下"}}, nullptr},
      {{{"X-Forwarded-For", std::string(16 * 1024, 'a')}}, nullptr},
      {{{"X-Forwarded-For", "203.0.113.5:8080"}}, nullptr},
      // one address, however it is written
      {{{"X-Forwarded-For", "2001:DB8:0::1"}},
       "会话码被新的来源地址使用：2001:db8::1；如非预期，请按 Ctrl+C 结束授权"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, nullptr},
  };
  for (const auto& r : rows) {
    auto answer = CallAsync(a.welcome.code, r.headers);
    auto env = Read(*a.conn);
    ASSERT_TRUE(env.has_value());
    if (r.notice) {
      EXPECT_EQ(env->type, proto::kNotice);
      EXPECT_EQ(env->body["text"], r.notice);
      env = Read(*a.conn);
      ASSERT_TRUE(env.has_value());
    }
    EXPECT_EQ(env->type, proto::kCall) << (r.notice ? r.notice : "no notice");
    Send(*a.conn, proto::kResult, env->id, proto::Result{"ok", false});
    EXPECT_EQ(answer.get().text, "ok");
  }
}

TEST_F(RelayTest, UnknownCodes) {
  Start();
  for (const char* code : {"0000-0000-0000-0000", "not a code", ""})
    EXPECT_EQ(Call(code).text, kInvalidCode) << code;
  auto answer = Call("ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(answer.text, kInvalidCode);
  EXPECT_TRUE(answer.is_error);
}

TEST_F(RelayTest, SixtyFifthPendingCallIsRefused) {
  Start();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a.conn && b.conn);
  std::vector<std::future<ToolAnswer>> waiting;
  std::vector<std::string> ids;
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i)
    waiting.push_back(CallAsync(a.welcome.code));
  for (int i = 0; i < proto::kMaxCallsInFlight; ++i)
    ids.push_back(NextCall(*a.conn).id);

  auto refused = Call(a.welcome.code);
  EXPECT_EQ(refused.text, kTooManyCalls);
  EXPECT_TRUE(refused.is_error);

  // Another session is unaffected.
  auto other = CallAsync(b.welcome.code);
  auto call = NextCall(*b.conn);
  Send(*b.conn, proto::kResult, call.id, proto::Result{"b", false});
  EXPECT_EQ(other.get().text, "b");

  for (const auto& id : ids)
    Send(*a.conn, proto::kResult, id, proto::Result{"done", false});
  for (auto& w : waiting) EXPECT_EQ(w.get().text, "done");
  // With the places free again, calls go through.
  auto again = CallAsync(a.welcome.code);
  auto next = NextCall(*a.conn);
  Send(*a.conn, proto::kResult, next.id, proto::Result{"again", false});
  EXPECT_EQ(again.get().text, "again");
}

TEST_F(RelayTest, NormalCloseEndsTheSessionAtOnce) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  auto answer = CallAsync(a.welcome.code);
  NextCall(*a.conn);
  ASSERT_TRUE(a.conn->CloseSync(net::kCloseNormal, "授权进程退出").has_value());
  EXPECT_EQ(answer.get().text, kSessionEnded);
  EXPECT_EQ(Call(a.welcome.code).text, kInvalidCode);
  // Its credentials are gone too.
  auto c = Dial();
  ASSERT_TRUE(c);
  auto env =
      Hello(*c, proto::Resume{a.welcome.session_id, a.welcome.resume_key});
  EXPECT_EQ(env.type, proto::kError);
  EXPECT_EQ(json::Write(env.body),
            R"({"message":"续接凭据无效或会话已过期","fatal":true})");
}

TEST_F(RelayTest, DropLeavesTheSessionResumable) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  auto answer = CallAsync(a.welcome.code);
  NextCall(*a.conn);
  a.conn->Drop();
  auto lost = answer.get();
  EXPECT_EQ(lost.text, kConnectionLost);
  EXPECT_TRUE(lost.is_error);
  EXPECT_EQ(Call(a.welcome.code).text, kResuming);

  proto::Resume resume{a.welcome.session_id, a.welcome.resume_key};
  auto c = Dial();
  ASSERT_TRUE(c);
  auto env = Hello(*c, resume);
  ASSERT_EQ(env.type, proto::kWelcome);
  proto::Welcome w;
  ASSERT_TRUE(env.Decode(w).has_value());
  EXPECT_EQ(w.session_id, a.welcome.session_id);
  EXPECT_EQ(w.resume_key, a.welcome.resume_key);
  EXPECT_EQ(w.code, a.welcome.code);

  // While this connection is held, the same resume is busy (not fatal).
  auto d = Dial();
  ASSERT_TRUE(d);
  auto busy = Hello(*d, resume);
  EXPECT_EQ(busy.type, proto::kError);
  EXPECT_EQ(
      json::Write(busy.body),
      R"({"message":"该会话的旧连接尚未断开，请等待心跳检测后续接","fatal":false})");
  EXPECT_FALSE(Read(*d).has_value());  // dropped after the refusal

  // The source was seen before the break: no second notice.
  auto again = CallAsync(a.welcome.code);
  auto call = Read(*c);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->type, proto::kCall);
  Send(*c, proto::kResult, call->id, proto::Result{"back", false});
  EXPECT_EQ(again.get().text, "back");
}

TEST_F(RelayTest, ClientGoingAwayCancelsTheCall) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    Ordered args = Ordered::object();
    args["machine"] = a.welcome.code;
    req.body() = CallBody("sysinfo", args);
    req.prepare_payload();
    http::write(sock, req);
    auto call = NextCall(*a.conn);
    ASSERT_EQ(call.type, proto::kCall);
    sock.close();
    auto cancel = Read(*a.conn);
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(proto::Encode(*cancel), R"({"type":"cancel","id":")" + call.id +
                                          R"(","body":null})"
                                          "\n");
    // A late result is dropped quietly; the connection stays.
    Send(*a.conn, proto::kResult, call.id, proto::Result{"late", false});
  }
  auto answer = CallAsync(a.welcome.code);
  auto call = NextCall(*a.conn);
  Send(*a.conn, proto::kResult, call.id, proto::Result{"still here", false});
  EXPECT_EQ(answer.get().text, "still here");
}

// A call whose client leaves while its message still waits behind a large
// one the agent is slow to take never reaches the agent (its arguments are
// freed with it); the agent hears only the cancel.
TEST_F(RelayTest, CallLeftWhileQueuedNeverReachesTheAgent) {
  Start();
  // An agent with a small receive buffer that reads only when the test does.
  asio::io_context aio;
  beast::websocket::stream<tcp::socket> ws(aio);
  auto& sock = beast::get_lowest_layer(ws);
  sock.open(tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/agent");
  ws.text(true);
  ws.write(
      asio::buffer(std::string(R"({"type":"hello","body":{"version":1}})")));
  auto read_env = [&ws] {
    beast::flat_buffer buf;
    ws.read(buf);
    auto env = proto::ParseEnvelope(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(env.has_value());
    return env.value_or(proto::Envelope{});
  };
  proto::Welcome welcome;
  ASSERT_TRUE(read_env().Decode(welcome).has_value());

  // Far more than the socket buffers hold: it stays on the wire.
  Ordered big = Ordered::object();
  big["command"] = std::string(12 * 1024 * 1024, 'x');
  auto first = std::async(std::launch::async,
                          [&] { return Call(welcome.code, "exec", big); });
  // The first call from this source comes after its notice.
  EXPECT_EQ(read_env().type, proto::kNotice);
  for (int i = 0; i < 1000 && sock.available() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(sock.available(), 0u) << "the first call never started";
  {
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    Ordered args = Ordered::object();
    args["machine"] = welcome.code;
    req.body() = CallBody("sysinfo", args);
    req.prepare_payload();
    http::write(client, req);
    std::this_thread::sleep_for(300ms);  // queued behind the first
  }
  std::this_thread::sleep_for(300ms);  // the relay sees the client gone

  auto call = read_env();
  EXPECT_EQ(call.type, proto::kCall);
  auto cancel = read_env();
  EXPECT_EQ(cancel.type, proto::kCancel);
  EXPECT_NE(cancel.id, call.id);
  ws.write(asio::buffer(*proto::EncodeEnvelope(proto::kResult, call.id,
                                               proto::Result{"done", false})));
  EXPECT_EQ(first.get().text, "done");
  beast::error_code ec;
  sock.close(ec);
}

TEST_F(RelayTest, CallTimeLimitCancels) {
  Config c;
  c.call_timeout = 300ms;
  Start(c);
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  auto answer = CallAsync(a.welcome.code);
  auto call = NextCall(*a.conn);
  auto got = answer.get();
  EXPECT_EQ(got.text, kCancelled);
  EXPECT_TRUE(got.is_error);
  auto cancel = Read(*a.conn);
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->type, proto::kCancel);
  EXPECT_EQ(cancel->id, call.id);
}

TEST_F(RelayTest, CloseAnswersWaitingCallsAndDropsAgents) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  auto answer = CallAsync(a.welcome.code);
  NextCall(*a.conn);
  server_->Close();
  EXPECT_EQ(answer.get().text, kSessionEnded);
  auto env = Read(*a.conn);
  ASSERT_FALSE(env.has_value());
  EXPECT_NE(env.error().close_status,
            net::kCloseNormal);  // dropped, no close frame
}

TEST_F(RelayTest, HelloRefusals) {
  Start(Config{.max_sessions = 1});
  struct Row {
    const char* hello;
    const char* reply;
  } rows[] = {
      {R"({"type":"hello","body":{"version":2}})",
       R"({"message":"协议版本不匹配","fatal":true})"},
      {R"({"type":"hello","body":{"version":1,"expires_at":"2001-01-01T00:00:00Z"}})",
       R"({"message":"会话截止时间已过","fatal":true})"},
      {R"({"type":"hello","body":{"version":1,"resume":{"session_id":"x","key":"y"}}})",
       R"({"message":"续接凭据无效或会话已过期","fatal":true})"},
  };
  for (const auto& r : rows) {
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->WriteSync(Within(10s), std::string(r.hello) + "\n").has_value());
    auto env = Read(*c);
    ASSERT_TRUE(env.has_value()) << r.hello;
    EXPECT_EQ(env->type, proto::kError);
    EXPECT_TRUE(env->id.empty());
    EXPECT_EQ(json::Write(env->body), r.reply) << r.hello;
    EXPECT_FALSE(Read(*c).has_value());
  }
  auto held = Connect();
  ASSERT_TRUE(held.conn);
  auto c = Dial();
  ASSERT_TRUE(c);
  auto full = Hello(*c);
  EXPECT_EQ(json::Write(full.body),
            R"({"message":"中继会话数已达到上限","fatal":true})");
}

// A hello is small: a first message above kMaxHelloBytes is closed with 1009
// before it is held, while a session's later messages may be 16 MiB.
TEST_F(RelayTest, FirstMessageIsHelloSizedLaterOnesMayBeLarge) {
  Start();
  auto hello_with = [](size_t padding) {
    return R"({"type":"hello","body":{"version":1,"pad":")" +
           std::string(padding, 'p') + "\"}}";
  };
  auto big = Dial();
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->WriteSync(Within(10s), hello_with(kMaxHelloBytes)));
  auto refused = Read(*big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().close_status, net::kCloseTooBig);

  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteSync(Within(10s), hello_with(kMaxHelloBytes - 100)));
  auto welcome = Read(*c);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().message;
  ASSERT_EQ(welcome->type, proto::kWelcome);
  proto::Welcome w;
  ASSERT_TRUE(welcome->Decode(w));
  auto answer = CallAsync(w.code);
  auto call = NextCall(*c);
  const std::string text(4 << 20, 't');
  Send(*c, proto::kResult, call.id, proto::Result{text, false});
  EXPECT_EQ(answer.get().text, text);
}

TEST_F(RelayTest, BadFirstMessagesAreDroppedWithoutReply) {
  Config c;
  c.hello_timeout = 300ms;
  Start(c);
  const char* firsts[] = {
      R"({"type":"result","id":"x","body":{"text":"t"}})",
      R"({"type":"hello","body":"version 1"})",
      R"({"type":"hello","body":{"version":"1"}})",
      R"({"type":"hello","body":null})",
      R"({"type":"HELLO","body":{"version":1}})",
  };
  for (const char* first : firsts) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteSync(Within(10s), first).has_value());
    auto env = Read(*conn);
    ASSERT_FALSE(env.has_value()) << first << " got " << env->type;
    EXPECT_EQ(env.error().close_status, 0) << first;  // no close frame: dropped
  }
  // Not JSON at all: the WebSocket layer closes with 1007.
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteSync(Within(10s), "not json").has_value());
  auto env = Read(*conn);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().close_status, net::kCloseInvalidPayload);
  // Silence: dropped after the hello time-out.
  auto silent = Dial();
  ASSERT_TRUE(silent);
  EXPECT_FALSE(Read(*silent).has_value());

  EXPECT_EQ(server_->table().Size(), 0u);
}

TEST_F(RelayTest, ProtocolViolationsAfterWelcomeLeaveTheSessionResumable) {
  Start();
  struct Row {
    const char* name;
    std::string message;
  } rows[] = {
      {"second hello", R"({"type":"hello","body":{"version":1}})"},
      {"unknown type", R"({"type":"ping","body":{}})"},
      {"result body a string", R"({"type":"result","id":"x","body":"text"})"},
  };
  for (const auto& r : rows) {
    auto a = Connect();
    ASSERT_TRUE(a.conn);
    auto answer = CallAsync(a.welcome.code);
    NextCall(*a.conn);
    ASSERT_TRUE(a.conn->WriteSync(Within(10s), r.message).has_value());
    EXPECT_EQ(answer.get().text, kConnectionLost) << r.name;
    EXPECT_FALSE(Read(*a.conn).has_value()) << r.name;
    EXPECT_EQ(Call(a.welcome.code).text, kResuming) << r.name;
  }
}

// Messages whose parsed form would cost far more than their bytes (nesting
// far beyond any real message, or a flood of tiny values) are refused by the
// WebSocket layer with 1007, before the hello and after it; a nested body
// within the limit is taken as it is. The relay keeps serving throughout.
TEST_F(RelayTest, OverDeepAndOverWideMessagesAreRefusedWith1007) {
  Start();
  std::string wide = "[0";
  for (int i = 0; i < 200000; ++i) wide += ",0";
  wide += "]";
  const std::string hostile[] = {
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(30000, '[') + std::string(30000, ']'),
      wide,
  };
  for (const auto& value : hostile) {
    auto first = Dial();
    ASSERT_TRUE(first);
    ASSERT_TRUE(
        first
            ->WriteSync(Within(10s), R"({"type":"hello","body":)" + value + "}")
            .has_value());
    auto env = Read(*first);
    ASSERT_FALSE(env.has_value());
    // A first message larger than any hello is refused for its size alone.
    EXPECT_EQ(env.error().close_status, value.size() > kMaxHelloBytes
                                            ? net::kCloseTooBig
                                            : net::kCloseInvalidPayload)
        << env.error().message;

    auto a = Connect();
    ASSERT_TRUE(a.conn);
    auto answer = CallAsync(a.welcome.code);
    auto call = NextCall(*a.conn);
    ASSERT_TRUE(a.conn
                    ->WriteSync(Within(10s), R"({"type":"result","id":")" +
                                                 call.id + R"(","body":)" +
                                                 value + "}")
                    .has_value());
    auto closed = Read(*a.conn);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().close_status, net::kCloseInvalidPayload);
    EXPECT_EQ(answer.get().text, kConnectionLost);
  }

  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string nested =
      std::string(100, '[') + "1" + std::string(100, ']');
  ASSERT_TRUE(c->WriteSync(Within(10s),
                           R"({"type":"hello","body":{"version":1,"extra":)" +
                               nested + "}}")
                  .has_value());
  auto env = Read(*c);
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_EQ(env->type, proto::kWelcome);
}

// A machine value longer than any spelling of a code is refused before it
// is normalised, even when it would normalise to a live code.
TEST_F(RelayTest, MachineLongerThanACodeIsInvalid) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  std::string spaced;
  for (char ch : a.welcome.code) spaced += std::string(1, ch) + "   ";
  ASSERT_GT(spaced.size(), 64u);
  EXPECT_EQ(Call(spaced).text, kInvalidCode);
  EXPECT_EQ(Call(std::string(1 << 20, '-') + a.welcome.code).text,
            kInvalidCode);

  // Generous separators within 64 bytes still reach the session.
  std::string roomy;
  for (char ch : a.welcome.code) roomy += std::string(1, ch) + " ";
  ASSERT_LE(roomy.size(), 64u);
  auto answer = CallAsync(roomy);
  auto call = NextCall(*a.conn);
  Send(*a.conn, proto::kResult, call.id, proto::Result{"ok", false});
  EXPECT_EQ(answer.get().text, "ok");
}

// The relay's memory budget: agent connections hold their upgrade charge
// until their hello is answered and are refused with 503 while it is spent;
// an agent message the budget cannot hold drops that connection (its calls
// get the connection-lost answer). Everything is given back in the end.
TEST_F(RelayTest, MemoryBudgetRefusesCleanly) {
  Config c;
  c.memory_budget = 512 * 1024;
  c.upgrade_charge = 200 * 1024;
  Start(c);
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  auto p1 = Dial();
  auto p2 = Dial();
  ASSERT_TRUE(p1 && p2);
  auto refused = net::DialSync(io_.executor(), Within(10s),
                               "ws" + base_.substr(4) + "/agent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("503"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(Hello(*p1).type, proto::kWelcome);
  auto later = Dial();
  ASSERT_TRUE(later);

  auto answer = CallAsync(a.welcome.code);
  auto call = NextCall(*a.conn);
  (void)a.conn->WriteSync(Within(10s), R"({"type":"result","id":")" + call.id +
                                           R"(","body":{"text":")" +
                                           std::string(300 * 1024, 'r') +
                                           R"("}})");
  EXPECT_EQ(answer.get().text, kConnectionLost);
  EXPECT_FALSE(Read(*a.conn).has_value());

  for (auto& conn : {p1, p2, later}) conn->Drop();
  bool whole = false;
  for (int i = 0; i < 500 && !whole; ++i) {
    whole = server_->budget().used() == 0;
    if (!whole) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(whole) << server_->budget().used();
}

TEST_F(RelayTest, HelloFloodDoesNotExhaustAnything) {
  Config c;
  c.max_sessions = 5;
  Start(c);
  std::vector<std::unique_ptr<SourcedAgent>> conns;
  int welcomed = 0, refused = 0;
  for (int i = 0; i < 20; ++i) {
    // From many addresses, so the table fills before any address's share.
    auto a = HelloFrom("203.0.113." + std::to_string(i + 1));
    (a->reply.type == proto::kWelcome ? welcomed : refused)++;
    conns.push_back(std::move(a));
  }
  EXPECT_EQ(welcomed, 5);
  EXPECT_EQ(refused, 15);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.body(), "ok\n");
}

TEST_F(RelayTest, HelloThenDropCannotKeepAgentsOut) {
  Config c;
  c.max_sessions = 3;
  Start(c);
  for (int i = 0; i < 3; ++i) {
    auto a = HelloFrom("203.0.113." + std::to_string(i + 1));
    EXPECT_EQ(a->reply.type, proto::kWelcome);
    a->Drop();
  }
  // Once the relay has seen the drops, a genuine agent gets a place.
  proto::Envelope env;
  for (int i = 0; i < 250 && env.type != proto::kWelcome; ++i) {
    if (i) std::this_thread::sleep_for(20ms);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    env = Hello(*conn);
  }
  EXPECT_EQ(env.type, proto::kWelcome) << json::Write(env.body);
}

TEST_F(RelayTest, AnAgentsAddressIsTheSourceOfItsUpgrade) {
  Config c;
  c.max_sessions = 64;  // sixteen places per address
  Start(c);
  std::vector<std::unique_ptr<SourcedAgent>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(HelloFrom("203.0.113.7"));
    EXPECT_EQ(held.back()->reply.type, proto::kWelcome) << i;
  }
  auto refused = HelloFrom("203.0.113.7");
  EXPECT_EQ(json::Write(refused->reply.body),
            R"({"message":"该来源地址的会话数已达到上限","fatal":true})");
  auto other = HelloFrom("203.0.113.8");
  EXPECT_EQ(other->reply.type, proto::kWelcome);
  // Text that is not an address counts as the loopback peer itself.
  for (int i = 0; i < 16; ++i) {
    held.push_back(HelloFrom(i % 2 ? "203.0.113.7 evil" : ""));
    EXPECT_EQ(held.back()->reply.type, proto::kWelcome) << i;
  }
  auto f = HelloFrom("x");
  EXPECT_EQ(json::Write(f->reply.body),
            R"({"message":"该来源地址的会话数已达到上限","fatal":true})");
}

TEST_F(RelayTest, ASessionAnnouncesABoundedNumberOfSources) {
  Start();
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  const std::string first = "AI 已通过会话码接入，来源地址：203.0.113.0";
  const std::string more =
      "会话码已被多个来源地址使用，后续新来源不再逐一提示；如非预期，请按 "
      "Ctrl+C 结束授权";
  for (int i = 0; i < 12; ++i) {
    std::string source = "203.0.113." + std::to_string(i);
    auto answer = CallAsync(a.welcome.code, {{"X-Forwarded-For", source}});
    auto env = Read(*a.conn);
    ASSERT_TRUE(env.has_value());
    if (i < 9) {
      ASSERT_EQ(env->type, proto::kNotice) << source;
      std::string want = i == 0 ? first
                         : i < 8 ? "会话码被新的来源地址使用：" + source +
                                       "；如非预期，请按 Ctrl+C 结束授权"
                                 : more;
      EXPECT_EQ(env->body["text"], want);
      env = Read(*a.conn);
      ASSERT_TRUE(env.has_value());
    }
    ASSERT_EQ(env->type, proto::kCall) << source;
    Send(*a.conn, proto::kResult, env->id, proto::Result{"ok", false});
    EXPECT_EQ(answer.get().text, "ok");
  }
  auto s = server_->table().Lookup(a.welcome.code);
  ASSERT_TRUE(s);
  EXPECT_EQ(server_->table().StateOf(*s).sources, 8u);
}

TEST_F(RelayTest, HostileHttpRequestsDoNotBreakTheRelay) {
  Start();
  // An oversized header.
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::string req =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nX-Big: " + std::string(64 * 1024, 'a') +
        "\r\nContent-Length: 0\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(req), ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    if (!ec) {
      EXPECT_GE(res.result_int(), 400u);
    }
  }
  // A body over the limit, sent from a second thread so that an early answer
  // can be read while the body is still on its way.
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    const size_t size = 16 * 1024 * 1024 + 1;
    std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(head), ec);
    std::thread body([&sock, size] {
      boost::system::error_code wec;
      asio::write(sock, asio::buffer(std::string(size, ' ')), wec);
    });
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    body.join();
    EXPECT_EQ(res.result_int(), 413);
  }
  // Malformed JSON and wrong shapes over the wire.
  EXPECT_EQ(Post("{not json").status, 400);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                 {{"MCP-Protocol-Version", "2026-07-28"}})
                .status,
            400);
  auto batch = Post(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"nope"}])");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(
      batch.body,
      R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}])");
  // Still serving.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(RelayTest, SilentAgentIsDroppedByTheHeartbeat) {
  Config c;
  c.ping_interval = 50ms;
  c.pong_timeout = 50ms;
  Start(c);
  // An agent that keeps reading answers the pings and stays.
  auto a = Connect();
  ASSERT_TRUE(a.conn);
  // The call comes only after several ping intervals, while the agent reads.
  auto answer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    return Call(a.welcome.code);
  });
  auto call = NextCall(*a.conn);
  Send(*a.conn, proto::kResult, call.id, proto::Result{"alive", false});
  EXPECT_EQ(answer.get().text, "alive");

  // One that stops reading answers no ping and is dropped.
  auto b = Connect();
  ASSERT_TRUE(b.conn);
  EXPECT_TRUE(EventuallyAnswers(b.welcome.code, kResuming));
  auto c2 = Dial();
  ASSERT_TRUE(c2);
  auto env =
      Hello(*c2, proto::Resume{b.welcome.session_id, b.welcome.resume_key});
  EXPECT_EQ(env.type, proto::kWelcome);
}

}  // namespace
}  // namespace tarvo::relay
