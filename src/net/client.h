#pragma once

// Shared pieces of the outgoing connections (Dial and HttpGet): address
// parsing and TLS client set-up with certificate verification.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace tarvo::net::detail
