#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/ws_impl.h"
#include "net_test_util.h"

namespace tarvo::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Certificates made for the test run with the openssl command: a CA, a
// server certificate for "localhost" and 127.0.0.1, and one for other names.
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

 private:
  Certs() {
    char tmpl[] = "/tmp/tarvo-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    auto run = [&](const std::string& cmd) {
      return std::system(
                 ("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1")
                     .c_str()) == 0;
    };
    std::ofstream(dir_ / "good.ext") << "subjectAltName=DNS:localhost,IP:127.0."
                                        "0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir_ / "other.ext")
        << "subjectAltName=DNS:other.invalid,IP:127.0.0.2\nextendedKeyUsage="
           "serverAuth\n";
    const std::string key =
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ =
        run("openssl req -x509 " + key +
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=tarvo test CA'") &&
        run("openssl req " + key +
            " -keyout good.key -out good.csr -subj '/CN=localhost'") &&
        run("openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial "
            "-out good.pem -days 2 -extfile good.ext") &&
        run("openssl req " + key +
            " -keyout other.key -out other.csr -subj '/CN=other'") &&
        run("openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial "
            "-out other.pem -days 2 -extfile other.ext");
  }
  ~Certs() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  bool ok_ = false;
};

// A TLS server on 127.0.0.1: WebSocket echo, or an HTTP 503 for every request.
class TlsServer {
 public:
  enum class Mode { kWsEcho, kHttp503 };

  TlsServer(asio::any_io_executor ex, const std::string& cert, Mode mode)
      : st_(std::make_shared<State>(ex)) {
    st_->tls.use_certificate_chain_file(Certs::Get().Path(cert + ".pem"));
    st_->tls.use_private_key_file(Certs::Get().Path(cert + ".key"),
                                  asio::ssl::context::pem);
    st_->acceptor.open(tcp::v4());
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(st_->acc_ex, Accept(st_, ex, mode), asio::detached);
  }
  ~TlsServer() {
    asio::post(st_->acc_ex, [st = st_] { st->acceptor.close(); });
  }
  uint16_t Port() const { return port_; }
  // Server names (SNI) that handshakes carried; "" for none.
  Queue<std::string>& sni() { return st_->sni; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex)
        : acc_ex(asio::make_strand(ex)),
          acceptor(acc_ex),
          tls(asio::ssl::context::tls_server) {}
    asio::any_io_executor acc_ex;
    tcp::acceptor acceptor;
    asio::ssl::context tls;
    Queue<std::string> sni;
  };

  static asio::awaitable<void> Accept(std::shared_ptr<State> st,
                                      asio::any_io_executor ex, Mode mode) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(
          asio::any_io_executor(asio::make_strand(ex)),
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto strand = sock.get_executor();
      asio::co_spawn(strand, Session(st, std::move(sock), mode),
                     asio::detached);
    }
  }

  static asio::awaitable<void> Session(std::shared_ptr<State> st,
                                       tcp::socket sock, Mode mode) {
    beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)),
                                           st->tls);
    auto [hec] = co_await s.async_handshake(
        asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    const char* name =
        SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    st->sni.Push(name ? name : "");
    if (mode == Mode::kHttp503) {
      beast::flat_buffer buf;
      http::request<http::empty_body> req;
      auto [rec, rn] = co_await http::async_read(
          s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      http::response<http::string_body> res{http::status::service_unavailable,
                                            11};
      res.body() = "down\n";
      res.prepare_payload();
      co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    TlsWs ws(std::move(s));
    ConfigureWs(ws);
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    WsConnPtr conn = NewWsConn(std::move(ws));
    for (;;) {
      auto m = co_await conn->Read(Context::Background());
      if (!m) break;
      if (!co_await conn->Write(Context::Background(), *m)) break;
    }
    conn->Drop();
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Certs::Get().ok()) GTEST_SKIP() << "openssl command failed";
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  static void TrustTestCa(bool on) {
    if (on) {
      setenv("SSL_CERT_FILE", Certs::Get().Path("ca.pem").c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  IoThread io_{2};
};

TEST_F(TlsTest, DialVerifiesTheServerCertificate) {
  TlsServer good(io_.executor(), "good", TlsServer::Mode::kWsEcho);
  TlsServer other(io_.executor(), "other", TlsServer::Mode::kWsEcho);
  const std::string gp = std::to_string(good.Port()),
                    op = std::to_string(other.Port());
  struct Case {
    std::string url;
    bool trust;
    std::string error;  // "" for success
    std::string sni;    // name the server saw
  };
  const Case cases[] = {
      {"wss://localhost:" + gp + "/agent", true, "", "localhost"},
      {"wss://127.0.0.1:" + gp + "/agent", true, "", ""},
      {"wss://localhost:" + gp + "/agent", false, "TLS 证书校验失败：",
       "localhost"},
      {"wss://127.0.0.1:" + gp + "/agent", false, "TLS 证书校验失败：", ""},
      {"wss://localhost:" + op + "/agent", true,
       "TLS 证书校验失败：hostname mismatch", "localhost"},
      {"wss://127.0.0.1:" + op + "/agent", true,
       "TLS 证书校验失败：IP address mismatch", ""},
  };
  for (const auto& c : cases) {
    TrustTestCa(c.trust);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto conn = DialSync(io_.executor(), ctx, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << c.url << ": " << conn.error().message;
      ASSERT_TRUE((*conn)->WriteSync(ctx, "echo me"));
      auto back = (*conn)->ReadSync(ctx);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, "echo me");
      (*conn)->Drop();
    } else {
      ASSERT_FALSE(conn) << c.url;
      EXPECT_NE(conn.error().message.find(c.error), std::string::npos)
          << c.url << ": " << conn.error().message;
    }
  }
  // Server names as the servers saw them, in order: SNI only for DNS names.
  std::vector<std::string> seen;
  while (auto s = good.sni().Pop(100ms)) seen.push_back(*s);
  EXPECT_EQ(seen, (std::vector<std::string>{"localhost", ""}));
}

TEST_F(TlsTest, HttpGetOverTls) {
  TlsServer srv(io_.executor(), "good", TlsServer::Mode::kHttp503);
  const std::string url =
      "https://localhost:" + std::to_string(srv.Port()) + "/healthz";
  TrustTestCa(true);
  auto r = HttpGet(url, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->status_text, "503 Service Unavailable");

  TrustTestCa(false);
  r = HttpGet(url, 5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("TLS 证书校验失败："), std::string::npos)
      << r.error().message;
}

}  // namespace
}  // namespace tarvo::net
