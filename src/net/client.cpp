#include "net/client.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tarvo::net::detail {
namespace {

constexpr const char* kTlsVerifyFailed = "TLS 证书校验失败：";
constexpr const char* kTlsHandshakeFailed = "TLS 握手失败：";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

StatusOr<Target> ParseTarget(std::string_view url, std::string_view plain,
                           std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return Fail("invalid URL \"" + std::string(url) +
                "\": " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  t.scheme = Lower(u.scheme());
  if (t.scheme == secure) {
    t.tls = true;
  } else if (t.scheme != plain) {
    return Fail("unsupported URL scheme \"" + std::string(u.scheme()) +
                "\" in \"" + std::string(url) + "\"");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      break;
  }
  if (t.host.empty())
    return Fail("URL without a host: \"" + std::string(url) + "\"");
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0)
      return Fail("invalid port in \"" + std::string(url) + "\"");
    t.port = u.port();
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = u.encoded_host_and_port();
  t.target = u.encoded_path();
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  return t;
}

StatusOr<std::shared_ptr<asio::ssl::context>> NewTlsClientContext() {
  try {
    auto ctx =
        std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string(kTlsHandshakeFailed) + e.what());
  }
}

Status PrepareTlsClient(SSL* ssl, const Target& t) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (t.ip_literal) {
    // Host-name checks never match IP SANs; IP literals are checked as such
    // and get no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1)
      return Fail(std::string(kTlsHandshakeFailed) + "bad IP address " +
                  t.host);
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1)
    return Fail(std::string(kTlsHandshakeFailed) + "cannot set server name " +
                t.host);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0) != 1)
    return Fail(std::string(kTlsHandshakeFailed) + "bad host name " + t.host);
  return {};
}

std::string TlsHandshakeError(SSL* ssl, const boost::system::error_code& ec) {
  long v = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (v != X509_V_OK)
    return std::string(kTlsVerifyFailed) + X509_verify_cert_error_string(v);
  return std::string(kTlsHandshakeFailed) + ec.message();
}

std::string FormatHostPort(const std::string& ip, unsigned short port) {
  if (ip.find(':') != std::string::npos)
    return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace tarvo::net::detail
