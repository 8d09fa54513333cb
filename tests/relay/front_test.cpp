// The routes in front of everything: Origin and Host checks, security
// headers, the bare health check, and what is not served.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/scope.h"
#include "fakes.h"
#include "relay/server.h"
#include "relay/source.h"
#include "relay/web.h"

namespace tarvo::relay {
namespace {

using testing::FakeRequest;
using testing::RunAwaitable;
namespace http = net::http;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class FrontTest : public ::testing::Test {
 protected:
  std::shared_ptr<Server> Make(const std::string& url) {
    Config c;
    c.public_url = url;
    auto s = Server::New(io_.get_executor(), c);
    EXPECT_TRUE(s.has_value());
    return s.value_or(nullptr);
  }
  static net::HttpResponse Serve(Server& s, FakeRequest& req) {
    return RunAwaitable([&] { return s.ServeHTTP(req); });
  }
  asio::io_context io_;
};

TEST_F(FrontTest, OriginAndHostRows) {
  struct Row {
    const char* public_url;
    const char* origin;  // nullptr: no header
    const char* host;
    int status;
    const char* refusal;
  } rows[] = {
      {"https://relay.example.com", nullptr, "relay.example.com", 200, nullptr},
      {"https://relay.example.com", "", "relay.example.com", 200, nullptr},
      {"https://relay.example.com", "https://relay.example.com",
       "relay.example.com", 200, nullptr},
      {"https://relay.example.com", nullptr, "RELAY.Example.COM", 200, nullptr},
      {"https://relay.example.com/", "https://relay.example.com",
       "relay.example.com", 200, nullptr},
      {"https://relay.example.com", "https://relay.example.com/",
       "relay.example.com", 403, "请求来源不匹配"},
      {"https://relay.example.com", "https://RELAY.example.com",
       "relay.example.com", 403, "请求来源不匹配"},
      {"https://relay.example.com", "http://relay.example.com",
       "relay.example.com", 403, "请求来源不匹配"},
      {"https://relay.example.com", "null", "relay.example.com", 403,
       "请求来源不匹配"},
      {"https://relay.example.com", "https://evil.example", "evil.example", 403,
       "请求来源不匹配"},
      {"https://relay.example.com", nullptr, "evil.example", 403,
       "请求主机名不匹配"},
      {"https://relay.example.com", nullptr, "relay.example.com:443", 403,
       "请求主机名不匹配"},
      {"https://relay.example.com", nullptr, "", 403, "请求主机名不匹配"},
      {"https://relay.example.com:443", nullptr, "relay.example.com", 403,
       "请求主机名不匹配"},
      {"https://relay.example.com:443", "https://relay.example.com:443",
       "relay.example.com:443", 200, nullptr},
      {"http://127.0.0.1:8080", nullptr, "127.0.0.1:8080", 200, nullptr},
      {"http://[::1]:8080", nullptr, "[::1]:8080", 200, nullptr},
  };
  for (const auto& r : rows) {
    auto srv = Make(r.public_url);
    ASSERT_NE(srv, nullptr);
    FakeRequest req(http::verb::post, "/mcp", kPing);
    if (r.origin) req.msg.set(http::field::origin, r.origin);
    req.msg.set(http::field::host, r.host);
    auto res = Serve(*srv, req);
    std::string what = std::string(r.public_url) +
                       " origin=" + (r.origin ? r.origin : "-") +
                       " host=" + r.host;
    EXPECT_EQ(res.result_int(), r.status) << what;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << what;
    if (r.refusal) {
      EXPECT_EQ(res.body(), std::string(r.refusal) + "\n") << what;
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8")
          << what;
    } else {
      EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << what;
      EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << what;
    }
  }
}

TEST_F(FrontTest, HealthCheckSkipsTheChecksAndHeaders) {
  auto srv = Make("https://relay.example.com");
  FakeRequest req(http::verb::get, "/healthz");
  req.msg.set(http::field::origin, "https://evil.example");
  req.msg.set(http::field::host, "evil.example");
  auto res = Serve(*srv, req);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "ok\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.count("X-Content-Type-Options"), 0u);
  EXPECT_EQ(res.count("Referrer-Policy"), 0u);
}

TEST_F(FrontTest, UnservedPathsAre404BehindTheChecks) {
  auto srv = Make("https://relay.example.com");
  for (auto verb : {http::verb::get, http::verb::post}) {
    for (const char* path :
         {"/index.html", "/.well-known/oauth-authorization-server",
          "/.well-known/oauth-protected-resource/mcp", "/mcp/extra",
          "/install.sh/x", "/downloads/", "/downloads/SHA256SUMS/x",
          "/nothing"}) {
      FakeRequest req(verb, path);
      req.msg.set(http::field::host, "relay.example.com");
      auto res = Serve(*srv, req);
      EXPECT_EQ(res.result_int(), 404) << path;
      EXPECT_EQ(res.body(), "404 page not found\n") << path;
      EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << path;
    }
  }
  // The pages answer GET only, with the front's headers.
  for (const char* path : {"/", "/?lang=en", "/install.sh", "/install.ps1"}) {
    FakeRequest req(http::verb::get, path);
    req.msg.set(http::field::host, "relay.example.com");
    auto res = Serve(*srv, req);
    EXPECT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << path;
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << path;
    FakeRequest post(http::verb::post, path);
    post.msg.set(http::field::host, "relay.example.com");
    EXPECT_EQ(Serve(*srv, post).result_int(), 405) << path;
  }
  // Without an asset folder a download is not found, but its route still
  // names the methods it takes.
  for (auto [verb, status] :
       {std::pair{http::verb::get, 404}, std::pair{http::verb::post, 405}}) {
    FakeRequest req(verb, "/downloads/SHA256SUMS");
    req.msg.set(http::field::host, "relay.example.com");
    auto res = Serve(*srv, req);
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  }
  // A foreign origin is refused before the router is asked.
  FakeRequest req(http::verb::get, "/nothing");
  req.msg.set(http::field::host, "relay.example.com");
  req.msg.set(http::field::origin, "https://evil.example");
  EXPECT_EQ(Serve(*srv, req).result_int(), 403);
}

TEST_F(FrontTest, McpRouteReplacesTheClientsSourceHeader) {
  // The source header a client sends must not reach the tool handler; the
  // endpoint sets its own from the peer.
  auto srv = Make("https://relay.example.com");
  FakeRequest req(http::verb::post, "/mcp", kPing);
  req.msg.set(http::field::host, "relay.example.com");
  req.msg.insert(kSourceHeader, "1.2.3.4");
  req.msg.insert(kSourceHeader, "5.6.7.8");
  req.remote = "203.0.113.7:1234";
  auto res = Serve(*srv, req);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(req.msg.count(kSourceHeader), 1u);
  EXPECT_EQ(req.msg[kSourceHeader], "203.0.113.7");
}

// Downloads count per source until they have been written; the health check
// is never counted.
TEST_F(FrontTest, DownloadsAreCappedPerSourceButNotTheHealthCheck) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "front-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(std::filesystem::path(dir) / "SHA256SUMS") << "sums\n";
  ScopeExit remove([&] { std::filesystem::remove_all(dir); });
  Config c;
  c.public_url = "https://relay.example.com";
  c.assets = dir;
  auto srv = Server::New(io_.get_executor(), c);
  ASSERT_TRUE(srv.has_value());
  auto get = [&](const char* path, const char* remote) {
    FakeRequest req(http::verb::get, path);
    req.msg.set(http::field::host, "relay.example.com");
    req.remote = remote;
    return Serve(**srv, req);
  };

  // Responses not yet written hold their places.
  std::vector<net::HttpResponse> held;
  for (size_t i = 0; i < WebOptions{}.downloads_per_source; ++i) {
    held.push_back(get("/downloads/SHA256SUMS", "198.51.100.7:1000"));
    ASSERT_EQ(held.back().result_int(), 200);
  }
  auto over = get("/downloads/SHA256SUMS", "198.51.100.7:2000");
  EXPECT_EQ(over.result_int(), 503);
  EXPECT_EQ(over.body(), std::string(kTooManyDownloads) + "\n");
  EXPECT_EQ(get("/downloads/SHA256SUMS", "198.51.100.8:1000").result_int(),
            200);
  for (const char* remote : {"198.51.100.7:3000", "127.0.0.1:4000"})
    EXPECT_EQ(get("/healthz", remote).result_int(), 200) << remote;
  held.pop_back();
  EXPECT_EQ(get("/downloads/SHA256SUMS", "198.51.100.7:2000").result_int(),
            200);
}

}  // namespace
}  // namespace tarvo::relay
