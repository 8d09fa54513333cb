#pragma once

// Shared pieces of the outgoing connections (Dial and HttpGet): address
// parsing, TLS client set-up with certificate verification, and connecting
// within a context.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "net/ctx_wait.h"

namespace tarvo::net::detail {

namespace asio = boost::asio;

// Where to connect, taken from a URL.
struct Target {
  std::string scheme;       // lower case as given: "ws", "wss", "http", "https"
  bool tls = false;         // wss or https
  std::string host;         // name or bare IP address (no brackets)
  bool ip_literal = false;  // host is an IPv4 or IPv6 address
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path (at least "/") and query
};

// Parses an absolute URL whose scheme is `plain` or `secure` (e.g. "ws" and
// "wss"); anything else is an error naming the URL.
StatusOr<Target> ParseTarget(std::string_view url, std::string_view plain,
                             std::string_view secure);

// A client TLS context: peer verification against the system trust store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured).
StatusOr<std::shared_ptr<asio::ssl::context>> NewTlsClientContext();

// Per connection: SNI for DNS names, and the certificate must carry the host
// (DNS name, or for an IP literal an IP address SAN).
Status PrepareTlsClient(SSL* ssl, const Target& t);

// Text for a failed TLS handshake; names the verification failure when the
// certificate was refused.
std::string TlsHandshakeError(SSL* ssl, const boost::system::error_code& ec);

// "host:port", "[v6]:port".
std::string FormatHostPort(const std::string& ip, unsigned short port);

// An outgoing connection bounded by a context: once ctx ends, the step in
// flight (resolving, connecting, the TLS handshake, and whatever the caller
// runs on the stream while this lives) fails at once, as the socket is closed
// under it. `Transport` is a beast::tcp_stream or an ssl_stream of one.
// Construct, use and destroy on `ex`, a strand. Failures hold the step's own
// text; the caller names ctx's end instead when ctx->Done().
template <class Transport>
class BoundedConnect {
 public:
  BoundedConnect(asio::any_io_executor ex, ContextPtr ctx, Transport& transport)
      : ctx_(std::move(ctx)),
        resolver_(ex),
        transport_(transport),
        guard_(ctx_, ex, [this] {
          resolver_.cancel();
          boost::beast::get_lowest_layer(transport_).close();
        }) {}

  // Resolves t's host, connects (no delay on), and on TLS does the client
  // handshake with the certificate checks for t's host. Returns the peer.
  asio::awaitable<StatusOr<asio::ip::tcp::endpoint>> Connect(const Target& t) {
    using asio::as_tuple;
    using asio::use_awaitable;
    auto [rec, results] = co_await resolver_.async_resolve(
        t.host, t.port, as_tuple(use_awaitable));
    if (rec || ctx_->Done()) co_return Fail(rec.message());
    auto& socket = boost::beast::get_lowest_layer(transport_);
    auto [cec, peer] =
        co_await socket.async_connect(results, as_tuple(use_awaitable));
    if (cec || ctx_->Done()) co_return Fail(cec.message());
    boost::system::error_code ignored;
    socket.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Transport, boost::beast::tcp_stream>) {
      SSL* ssl = transport_.native_handle();
      if (auto st = PrepareTlsClient(ssl, t); !st) co_return Fail(st.error());
      auto [hec] = co_await transport_.async_handshake(
          asio::ssl::stream_base::client, as_tuple(use_awaitable));
      if (hec || ctx_->Done()) co_return Fail(TlsHandshakeError(ssl, hec));
    }
    co_return peer;
  }

 private:
  ContextPtr ctx_;
  asio::ip::tcp::resolver resolver_;
  Transport& transport_;
  CancelOnDone guard_;  // last: aborts steps on the members above
};

}  // namespace tarvo::net::detail
