#include "net/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/scope.h"
#include "net/ctx_wait.h"
#include "net_test_util.h"

namespace tarvo::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string Get(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

asio::awaitable<HttpResponse> Text(HttpRequest& req, std::string body) {
  co_return TextResponse(req, http::status::ok, body);
}

TEST(RouterTest, Table) {
  IoThread io(2);
  Router inner;
  inner.Handle("GET /agent", [](HttpRequest& r) { return Text(r, "agent"); });
  inner.Handle("/mcp",
               [](HttpRequest& r) { return Text(r, "mcp " + r.query()); });
  inner.Handle("GET /{$}", [](HttpRequest& r) { return Text(r, "home"); });
  inner.Handle("GET /downloads/{name}", [](HttpRequest& r) {
    return Text(r, "dl " + r.PathValue("name"));
  });
  inner.Handle("POST /downloads/{name}",
               [](HttpRequest& r) { return Text(r, "post"); });
  inner.Handle("GET /downloads/latest",
               [](HttpRequest& r) { return Text(r, "latest"); });
  Router outer;
  outer.Handle("GET /healthz", [](HttpRequest& r) { return Text(r, "ok"); });
  outer.Handle("/static/",
               [](HttpRequest& r) { return Text(r, "static " + r.path()); });
  outer.Handle("/", [&inner](HttpRequest& r) { return inner.Serve(r); });
  ServerFixture srv(io.executor(), outer.AsHandler());

  struct Case {
    std::string method, target;
    int status;
    std::string body;   // without the final line feed
    std::string allow;  // expected Allow header, if any
  };
  const Case cases[] = {
      {"GET", "/", 200, "home", ""},
      {"GET", "/?x=1", 200, "home", ""},
      {"GET", "/agent", 200, "agent", ""},
      {"POST", "/agent", 405, "Method Not Allowed", "GET, HEAD"},
      {"PUT", "/downloads/a", 405, "Method Not Allowed", "GET, HEAD, POST"},
      {"GET", "/mcp", 200, "mcp ", ""},
      {"DELETE", "/mcp?a=b&c", 200, "mcp a=b&c", ""},
      {"GET", "/mcp/", 404, "404 page not found", ""},
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"GET", "/downloads/tarvo-linux-amd64", 200, "dl tarvo-linux-amd64", ""},
      {"GET", "/downloads/a%2Db%2Fc", 200, "dl a-b/c", ""},
      {"GET", "/downloads/latest", 200, "latest", ""},
      {"POST", "/downloads/x", 200, "post", ""},
      {"GET", "/downloads/", 404, "404 page not found", ""},
      {"GET", "/downloads/a/b", 404, "404 page not found", ""},
      {"GET", "/healthz", 200, "ok", ""},
      {"POST", "/healthz", 404, "404 page not found",
       ""},  // served by "/" instead
      {"GET", "/static/css/a.css", 200, "static /static/css/a.css", ""},
      {"GET", "/static", 404, "404 page not found", ""},
      {"GET", "http://x/agent?q", 200, "agent", ""},
  };
  for (const auto& c : cases) {
    RawClient cl(srv.Port());
    cl.Send(Get(c.method, c.target));
    auto res = cl.Response();
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body + "\n") << c.method << " " << c.target;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res[http::field::allow], c.allow) << c.method << " " << c.target;
  }

  // HEAD runs the GET handler; the headers are the GET's, the body is absent.
  RawClient cl(srv.Port());
  cl.Send(Get("HEAD", "/agent") + Get("GET", "/agent"));
  auto head = cl.Response(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "6");
  EXPECT_EQ(head.body(), "");
  // The next response starts right after the headers: no body bytes between.
  auto get = cl.Response();
  EXPECT_EQ(get.body(), "agent\n");
}

class HttpServerTest : public ::testing::Test {
 protected:
  IoThread io_{2};
};

TEST_F(HttpServerTest, RequestLimits) {
  HttpServerOptions opts;
  opts.max_body_bytes = 1024;
  ServerFixture srv(
      io_.executor(),
      [](HttpRequest& r) {
        return Text(r, std::to_string(r.message().body().size()));
      },
      opts);

  auto post = [](size_t n) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"body at the limit", post(1024), 200, false},
      {"body over the limit", post(1025), 413, true},
      {"header near the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(30000, 'a') +
           "\r\n\r\n",
       200, false},
      {"header over 32 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(33 * 1024, 'a') +
           "\r\n\r\n",
       431, true},
      {"malformed", "GARBAGE\r\n\r\n", 400, true},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, true},
      {"chunked body", chunked + "5;a=b\r\nhello\r\n0\r\n\r\n", 200, false},
      {"chunked body over the limit",
       chunked + "258\r\n" + std::string(600, 'b') + "\r\n258\r\n" +
           std::string(600, 'b') + "\r\n0\r\n\r\n",
       413, true},
      // Answered without waiting for the end of the line.
      {"chunk extension beyond the buffer",
       chunked + "1;x=" + std::string(256 * 1024, 'e'), 400, true},
  };
  for (const auto& c : cases) {
    RawClient cl(srv.Port());
    cl.Send(c.request);
    auto res = cl.Response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.closes) {
      EXPECT_FALSE(res.keep_alive()) << c.name;
      EXPECT_TRUE(cl.Closed()) << c.name;
    }
  }
}

TEST_F(HttpServerTest, HostMustBeOneAndMatchTheTarget) {
  std::atomic<int> served{0};
  ServerFixture srv(io_.executor(), [&](HttpRequest& r) {
    ++served;
    return Text(r, r.path());
  });
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"one host", "GET /a HTTP/1.1\r\nHost: right\r\n\r\n", 200},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: right\r\nHost: evil\r\n\r\n",
       400},
      {"two equal hosts",
       "GET /a HTTP/1.1\r\nHost: right\r\nHost: right\r\n\r\n", 400},
      {"no host in HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 200},
      {"absolute target, same host",
       "POST http://RIGHT/mcp?x HTTP/1.1\r\nHost: right\r\n"
       "Content-Length: 0\r\n\r\n",
       200},
      {"absolute target without a path",
       "GET http://right:8080 HTTP/1.1\r\nHost: right:8080\r\n\r\n", 200},
      {"absolute target, other host",
       "POST http://evil.example/mcp HTTP/1.1\r\nHost: right\r\n"
       "Content-Length: 0\r\n\r\n",
       400},
      {"absolute target, other port",
       "GET http://right:8080/a HTTP/1.1\r\nHost: right\r\n\r\n", 400},
      {"absolute target with user info",
       "GET http://u@right/a HTTP/1.1\r\nHost: right\r\n\r\n", 400},
      {"absolute target, no host in HTTP/1.0",
       "GET http://evil.example/a HTTP/1.0\r\n\r\n", 400},
  };
  int expect_served = 0;
  for (const auto& c : cases) {
    RawClient cl(srv.Port());
    cl.Send(c.request);
    auto res = cl.Response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 200) {
      ++expect_served;
    } else {
      EXPECT_FALSE(res.keep_alive()) << c.name;
      EXPECT_TRUE(cl.Closed()) << c.name;
    }
  }
  EXPECT_EQ(served.load(), expect_served);  // refused before any handler
}

TEST_F(HttpServerTest, StalledBodiesAndReadersAreCut) {
  HttpServerOptions opts;
  opts.stall_timeout = 300ms;
  ServerFixture srv(
      io_.executor(),
      [](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        if (r.path() == "/big")
          co_return TextResponse(r, http::status::ok,
                                 std::string(32 << 20, 'x'));
        co_return TextResponse(r, http::status::ok,
                               std::to_string(r.message().body().size()));
      },
      opts);
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n";

  // A body that stops coming ends the connection.
  RawClient stalled(srv.Port());
  stalled.Send(head + std::string(10, 'b'));
  EXPECT_TRUE(stalled.Closed());

  // One that keeps coming, slower than the limit in all, is served.
  RawClient slow(srv.Port());
  slow.Send(head);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    slow.Send(std::string(10, 'b'));
  }
  auto res = slow.Response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "60\n");

  // A client that does not read its response is cut as well: what arrives
  // after the pause is short of the whole body. Its receive buffer is held
  // small, as hosts may let one grow to more than the body.
  RawClient deaf(srv.Port(), 64 << 10);
  deaf.Send(Get("GET", "/big"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_THROW(deaf.Response(), boost::system::system_error);
}

// A file body larger than the socket buffers arrives whole and in order; the
// framing holds for HEAD and for a range, and a reader that stops is cut.
TEST_F(HttpServerTest, FileBodiesAreStreamed) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("http-file-" + std::to_string(::getpid()));
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(path, std::ios::binary) << content;
  ScopeExit remove([&] { std::filesystem::remove(path); });
  auto file = ReadOnlyFile::Open(path.string());
  ASSERT_TRUE(file.has_value()) << file.error().message;
  std::shared_ptr<const ReadOnlyFile> shared = std::move(*file);

  HttpServerOptions opts;
  // Long enough that a reader starved by a busy machine is not taken for a
  // deaf one.
  opts.stall_timeout = 600ms;
  ServerFixture srv(
      io_.executor(),
      [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        HttpResponse res{http::status::ok, r.message().version()};
        res.body() = "ignored";
        if (r.path() == "/part")
          res.file = FileRange{shared, 1000, 70000};
        else
          res.file = FileRange{shared, 0, shared->size()};
        co_return res;
      },
      opts);

  RawClient cl(srv.Port());
  cl.Send(Get("GET", "/all") + Get("HEAD", "/all") + Get("GET", "/part") +
          Get("GET", "/all"));
  auto all = cl.Response();
  EXPECT_EQ(all[http::field::content_length], std::to_string(content.size()));
  EXPECT_TRUE(all.body() == content);
  auto head = cl.Response(/*head=*/true);
  EXPECT_EQ(head[http::field::content_length], std::to_string(content.size()));
  EXPECT_EQ(cl.Response().body(), content.substr(1000, 70000));
  EXPECT_TRUE(cl.Response().body() == content);

  RawClient deaf(srv.Port(), 64 << 10);
  deaf.Send(Get("GET", "/all"));
  std::this_thread::sleep_for(3s);
  EXPECT_THROW(deaf.Response(), boost::system::system_error);
}

// A sparse file of `size` zero bytes, gone with the object.
struct TempFile {
  TempFile(uint64_t size, const std::string& tag)
      : path(std::filesystem::temp_directory_path() /
             ("http-" + tag + "-" + std::to_string(::getpid()))) {
    std::ofstream(path, std::ios::binary).flush();
    std::filesystem::resize_file(path, size);
    auto f = ReadOnlyFile::Open(path.string());
    EXPECT_TRUE(f.has_value());
    if (f) file = std::move(*f);
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
  std::shared_ptr<const ReadOnlyFile> file;
};

// A response given up on ends with a reset: the client learns of it, and the
// data queued for it goes at once instead of holding back a close for as
// long as the client trickles. Given up on: a reader that stops, and one
// that reads on below the minimum rate. A slow link above it is served.
TEST_F(HttpServerTest, ResponsesGivenUpAreReset) {
  TempFile big(32 << 20, "slow");
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    size_t min_rate;
    uint64_t length;  // of the body
    size_t piece;     // read after each pause while pacing; 0: nothing
    std::chrono::milliseconds pause, paced_for;
    bool reset;
  } cases[] = {
      {"stops reading", 300ms, 0, 32 << 20, 0, 100ms, 1200ms, true},
      {"trickles below the rate", 10s, 1 << 20, 32 << 20, 1024, 50ms, 1500ms,
       true},
      {"slow, above the rate", 10s, 256 << 10, 4 << 20, 64 << 10, 10ms, 10s,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions opts;
    opts.stall_timeout = c.stall;
    opts.min_response_rate = c.min_rate;
    opts.response_rate_window = 300ms;
    ServerFixture srv(
        io_.executor(),
        [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
          HttpResponse res{http::status::ok, r.message().version()};
          res.file = FileRange{big.file, 0, c.length};
          co_return res;
        },
        opts);
    RawClient cl(srv.Port(), 64 << 10);
    cl.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    beast::error_code ec;
    uint64_t got = 0;
    const auto paced_until = std::chrono::steady_clock::now() + c.paced_for;
    while (!ec && std::chrono::steady_clock::now() < paced_until) {
      std::this_thread::sleep_for(c.pause);
      if (c.piece > 0) got += cl.ReadSome(c.piece, ec);
    }
    // Then whatever is left, as fast as it comes.
    while (!ec) got += cl.ReadSome(1 << 20, ec);
    if (c.reset) {
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
      EXPECT_LT(got, c.length);
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_GT(got, c.length);  // the header and the whole body
    }
  }
}

// A file being sent holds a descriptor of its own: it counts against the cap
// on connections, and one that finds no room left is answered 503.
TEST_F(HttpServerTest, FilesBeingSentCountAsConnections) {
  TempFile big(32 << 20, "slot");
  HttpServerOptions opts;
  opts.max_connections = 3;
  ServerFixture srv(
      io_.executor(),
      [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        if (r.path() != "/file")
          co_return TextResponse(r, http::status::ok, "x");
        HttpResponse res{http::status::ok, r.message().version()};
        res.file = FileRange{big.file, 0, big.file->size()};
        co_return res;
      },
      opts);
  RawClient deaf(srv.Port(), 64 << 10);
  deaf.Send(Get("GET", "/file"));
  beast::error_code ec;
  ASSERT_GT(deaf.ReadSome(1, ec), 0u) << ec.message();  // being sent
  RawClient plain(srv.Port());
  plain.Send(Get("GET", "/"));
  EXPECT_EQ(plain.Response().result_int(), 200);
  // Two connections and a file.
  RawClient over(srv.Port());
  over.Send(Get("GET", "/"));
  EXPECT_EQ(over.Response().result_int(), 503);
  plain.Send(Get("GET", "/file"));
  auto refused = plain.Response();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_TRUE(plain.Closed());
}

TEST(ReadOnlyFileTest, OpensRegularFilesOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("readonly-" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  ScopeExit remove([&] { std::filesystem::remove_all(dir); });
  std::ofstream(dir / "f") << "abc";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto f = ReadOnlyFile::Open((dir / "f").string());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->size(), 3u);
  char buf[8];
  EXPECT_EQ((*f)->ReadAt(1, buf), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "bc");
  EXPECT_EQ((*f)->ReadAt(3, buf), 0u);
  // A FIFO without a writer would block an open for reading.
  for (auto bad : {"fifo", "", "missing"})
    EXPECT_FALSE(ReadOnlyFile::Open((dir / bad).string()).has_value()) << bad;
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreRefused) {
  HttpServerOptions opts;
  opts.max_connections = 2;
  Queue<WsConnPtr> accepted;
  ServerFixture srv(
      io_.executor(),
      [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        if (r.path() == "/ws") {
          if (auto ws = co_await r.AcceptWebSocket()) accepted.Push(*ws);
          co_return HttpResponse{};
        }
        co_return TextResponse(r, http::status::ok, "x");
      },
      opts);
  RawClient plain(srv.Port());
  plain.Send(Get("GET", "/"));
  EXPECT_EQ(plain.Response().result_int(), 200);
  auto client =
      DialSync(io_.executor(), Context::Background(),
               "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/ws");
  ASSERT_TRUE(client) << client.error().message;
  auto ws = accepted.Pop();
  ASSERT_TRUE(ws);

  // Both slots taken, one by the WebSocket.
  RawClient over(srv.Port());
  over.Send(Get("GET", "/"));
  auto refused = over.Response();
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_TRUE(over.Closed());
  plain.Send(Get("GET", "/"));
  EXPECT_EQ(plain.Response().result_int(), 200);  // still served

  // The WebSocket's end gives its slot back.
  (*ws)->Drop();
  ws->reset();
  (*client)->Drop();
  client->reset();
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    RawClient next(srv.Port());
    next.Send(Get("GET", "/"));
    status = next.Response().result_int();
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  std::atomic<int> served{0};
  ServerFixture srv(io_.executor(), [&](HttpRequest& r) {
    ++served;
    return Text(r, r.path() + " from " + r.remote_address());
  });
  RawClient cl(srv.Port());
  cl.Send(Get("GET", "/one"));
  auto a = cl.Response();
  cl.Send(Get("GET", "/two"));
  auto b = cl.Response();
  EXPECT_EQ(a.body().substr(0, 14), "/one from 127.");
  EXPECT_EQ(b.body().substr(0, 14), "/two from 127.");
  // Same connection, same remote address.
  EXPECT_EQ(a.body().substr(4), b.body().substr(4));

  // Two requests in one write; the second waits in the buffer while the
  // first is served.
  cl.Send(Get("GET", "/three") + Get("GET", "/four"));
  EXPECT_EQ(cl.Response().body().substr(0, 6), "/three");
  EXPECT_EQ(cl.Response().body().substr(0, 5), "/four");
  EXPECT_EQ(served.load(), 4);

  // "Connection: close" ends it after the answer.
  cl.Send("GET /five HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = cl.Response();
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(cl.Closed());
}

TEST_F(HttpServerTest, ExpectContinueAsksForTheBody) {
  ServerFixture srv(io_.executor(), [](HttpRequest& r) {
    return Text(r, "got " + r.message().body());
  });
  RawClient cl(srv.Port());
  cl.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(cl.Response().result(), http::status::continue_);
  cl.Send("hello");
  auto res = cl.Response();
  EXPECT_EQ(res.body(), "got hello\n");
  EXPECT_TRUE(res.keep_alive());
}

TEST_F(HttpServerTest, HeaderAndIdleTimeoutsCloseConnections) {
  HttpServerOptions opts;
  opts.header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  ServerFixture srv(
      io_.executor(), [](HttpRequest& r) { return Text(r, "x"); }, opts);
  RawClient slow(srv.Port());
  slow.Send("GET / HTTP/1.1\r\nHost:");  // and never the rest
  EXPECT_TRUE(slow.Closed());

  RawClient idle(srv.Port());
  idle.Send(Get("GET", "/"));
  EXPECT_EQ(idle.Response().result_int(), 200);
  EXPECT_TRUE(idle.Closed());
}

TEST_F(HttpServerTest, RequestContextEndsWhenClientGoesAway) {
  Queue<std::string> started, ended;
  ServerFixture srv(
      io_.executor(), [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        if (r.path() == "/quick")
          co_return TextResponse(r, http::status::ok, "");
        started.Push(r.path());
        bool ended_by_ctx = co_await SleepFor(r.context(), 10s) == false;
        ended.Push(r.path() + " " +
                   (ended_by_ctx ? r.context()->Err() : "slept"));
        co_return TextResponse(r, http::status::ok, "late");
      });
  // Three clients wait at once; the first asked something quick before.
  RawClient a(srv.Port()), b(srv.Port()), c(srv.Port());
  a.Send(Get("GET", "/quick"));
  EXPECT_EQ(a.Response().result_int(), 200);
  a.Send(Get("GET", "/a"));
  b.Send(Get("GET", "/b"));
  c.Send(Get("GET", "/c"));
  std::set<std::string> waiting;
  for (int i = 0; i < 3; ++i) waiting.insert(started.Pop().value_or(""));
  EXPECT_EQ(waiting, (std::set<std::string>{"/a", "/b", "/c"}));
  // Each one's going away ends its own request, in any order.
  const std::string canceled(kCanceled);
  b.Close();
  EXPECT_EQ(ended.Pop(), "/b " + canceled);
  c.Close();
  EXPECT_EQ(ended.Pop(), "/c " + canceled);
  a.Close();
  EXPECT_EQ(ended.Pop(), "/a " + canceled);
}

TEST_F(HttpServerTest, ShutdownLetsRequestsFinishAndClosesIdleConnections) {
  Queue<int> started;
  ServerFixture srv(io_.executor(),
                    [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
                      if (r.path() == "/slow") {
                        started.Push(1);
                        co_await Sleep(300ms);
                      }
                      co_return TextResponse(r, http::status::ok, "done");
                    });
  RawClient idle(srv.Port());
  idle.Send(Get("GET", "/fast"));
  EXPECT_EQ(idle.Response().result_int(), 200);

  RawClient busy(srv.Port());
  busy.Send(Get("GET", "/slow"));
  ASSERT_TRUE(started.Pop());
  auto shut = std::async(std::launch::async, [&] { return srv.Stop(10s); });
  auto res = busy.Response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "done\n");
  EXPECT_FALSE(res.keep_alive());  // no further requests on a closing server
  EXPECT_TRUE(idle.Closed());
  auto st = shut.get();
  EXPECT_TRUE(st) << st.error().message;
  ASSERT_EQ(srv.serve().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(srv.serve().get());
  // Nothing listens any more.
  EXPECT_THROW({ RawClient late(srv.Port()); }, boost::system::system_error);
}

TEST_F(HttpServerTest, ShutdownGivesUpAfterItsLimit) {
  Queue<std::string> started, ended;
  ServerFixture srv(io_.executor(),
                    [&](HttpRequest& r) -> asio::awaitable<HttpResponse> {
                      started.Push(r.path());
                      bool slept = co_await SleepFor(r.context(), 30s);
                      ended.Push(slept ? "slept" : r.context()->Err());
                      co_return TextResponse(r, http::status::ok, "x");
                    });
  RawClient cl(srv.Port());
  cl.Send(Get("GET", "/stuck"));
  ASSERT_TRUE(started.Pop());
  auto st = srv.Stop(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "http: shutdown timed out");
  EXPECT_EQ(ended.Pop(), std::string(kCanceled));
  EXPECT_TRUE(cl.Closed());
}

TEST_F(HttpServerTest, HandlerExceptionAnswers500) {
  ServerFixture srv(io_.executor(),
                    [](HttpRequest&) -> asio::awaitable<HttpResponse> {
                      throw std::runtime_error("boom");
                      co_return HttpResponse{};
                    });
  RawClient cl(srv.Port());
  cl.Send(Get("GET", "/"));
  EXPECT_EQ(cl.Response().result_int(), 500);
  // The server goes on serving.
  RawClient again(srv.Port());
  again.Send(Get("GET", "/"));
  EXPECT_EQ(again.Response().result_int(), 500);
}

TEST_F(HttpServerTest, ListenErrors) {
  ServerFixture srv(io_.executor(),
                    [](HttpRequest& r) { return Text(r, "x"); });
  HttpServer other(io_.executor(), [](HttpRequest& r) { return Text(r, "x"); });
  auto st = other.Listen("127.0.0.1:" + std::to_string(srv.Port()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("in use"), std::string::npos)
      << st.error().message;
  EXPECT_FALSE(other.Listen("127.0.0.1"));
  EXPECT_FALSE(other.Listen("127.0.0.1:notaport"));
}

TEST_F(HttpServerTest, HttpGet) {
  ServerFixture srv(
      io_.executor(), [](HttpRequest& r) -> asio::awaitable<HttpResponse> {
        if (r.path() == "/down")
          co_return TextResponse(r, http::status::service_unavailable, "down");
        co_return TextResponse(r, http::status::ok, "ok");
      });
  auto base = "http://127.0.0.1:" + std::to_string(srv.Port());
  auto ok = HttpGet(base + "/healthz", 3s);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->status_text, "200 OK");
  auto down = HttpGet(base + "/down", 3s);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->status_text, "503 Service Unavailable");

  // A listener that never answers: the overall limit ends the request, in
  // the TLS handshake as well as in the exchange.
  asio::io_context tmp;
  tcp::acceptor silent(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  for (const char* scheme : {"http", "https"}) {
    auto r = HttpGet(std::string(scheme) + "://127.0.0.1:" +
                         std::to_string(silent.local_endpoint().port()) + "/",
                     200ms);
    ASSERT_FALSE(r) << scheme;
    EXPECT_NE(r.error().message.find("request timed out"), std::string::npos)
        << r.error().message;
  }

  EXPECT_FALSE(HttpGet("ftp://127.0.0.1/", 1s));
}

}  // namespace
}  // namespace tarvo::net
