// One blocking GET on a private io_context.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>

#include "net/client.h"
#include "net/http.h"
#include "base/scope.h"

namespace tarvo::net {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr const char* kTimedOut = "request timed out";

// Bounds the whole request: when the limit passes, fn aborts the step in
// flight. Everything runs on one thread, so the flag needs no lock.
struct Deadline {
  bool finished = false;
  bool expired = false;
  std::function<void()> fn;
};

template <class Stream>
asio::awaitable<StatusOr<HttpGetResult>> GetOn(
    asio::any_io_executor ex, std::chrono::nanoseconds limit, std::string url,
    detail::Target t, std::shared_ptr<asio::ssl::context> tls) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string where = "Get \"" + url + "\": ";
  auto dl = std::make_shared<Deadline>();
  auto fail = [&](const std::string& what) {
    return Fail(where + (dl->expired ? std::string(kTimedOut) : what));
  };
  tcp::resolver resolver(ex);
  std::unique_ptr<Stream> stream;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream = std::make_unique<Stream>(ex);
  } else {
    stream = std::make_unique<Stream>(ex, *tls);
  }
  dl->fn = [&] {
    resolver.cancel();
    beast::get_lowest_layer(*stream).close();
  };
  asio::steady_timer timer(ex);
  timer.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  timer.async_wait([dl](beast::error_code ec) {
    if (ec || dl->finished) return;
    dl->expired = true;
    dl->fn();
  });
  ScopeExit finish([dl, &timer] {
    dl->finished = true;
    timer.cancel();
  });

  auto [rec, results] = co_await resolver.async_resolve(
      t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec || dl->expired) co_return fail(rec.message());
  auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(
      results, asio::as_tuple(asio::use_awaitable));
  if (cec || dl->expired) co_return fail(cec.message());
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    SSL* ssl = stream->native_handle();
    if (auto st = detail::PrepareTlsClient(ssl, t); !st)
      co_return fail(st.error().message);
    auto [hec] = co_await stream->async_handshake(
        asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec || dl->expired) co_return fail(detail::TlsHandshakeError(ssl, hec));
  }

  http::request<http::empty_body> req{http::verb::get, t.target, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(
      *stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec || dl->expired) co_return fail(wec.message());

  // Only the status matters; the body is never read.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(
      *stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (hec || dl->expired) co_return fail(hec.message());
  const auto& res = parser.get();
  HttpGetResult out;
  out.status = res.result_int();
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  out.status_text =
      std::to_string(out.status) + (reason.empty() ? "" : " " + reason);
  co_return out;
}

}  // namespace

StatusOr<HttpGetResult> HttpGet(const std::string& url,
                              std::chrono::nanoseconds limit) {
  auto t = detail::ParseTarget(url, "http", "https");
  if (!t) return Fail(t.error());
  StatusOr<HttpGetResult> out = Fail("Get \"" + url + "\": no result");
  try {
    asio::io_context ioc;
    asio::any_io_executor ex = ioc.get_executor();
    auto done = [&out](std::exception_ptr e, StatusOr<HttpGetResult> r) {
      if (e) {
        out = Fail("Get: internal error");
      } else {
        out = std::move(r);
      }
    };
    if (t->tls) {
      auto tls = detail::NewTlsClientContext();
      if (!tls) return Fail(tls.error());
      asio::co_spawn(
          ex,
          GetOn<beast::ssl_stream<beast::tcp_stream>>(ex, limit, url, *t, *tls),
          done);
    } else {
      asio::co_spawn(ex, GetOn<beast::tcp_stream>(ex, limit, url, *t, nullptr),
                     done);
    }
    ioc.run();
  } catch (const std::exception& e) {
    out = Fail("Get \"" + url + "\": " + e.what());
  }
  return out;
}

}  // namespace tarvo::net
