// One blocking GET on a private io_context.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/context.h"
#include "base/scope.h"
#include "net/client.h"
#include "net/http.h"

namespace tarvo::net {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr const char* kTimedOut = "request timed out";

template <class Stream>
asio::awaitable<StatusOr<HttpGetResult>> GetOn(
    asio::any_io_executor ex, std::chrono::nanoseconds limit, std::string url,
    detail::Target t, std::shared_ptr<asio::ssl::context> tls) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string where = "Get \"" + url + "\": ";
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  ScopeExit end_ctx(cancel);  // frees the deadline once the request is done
  auto fail = [&](const std::string& what) {
    return Fail(where + (ctx->Done() ? std::string(kTimedOut) : what));
  };
  std::unique_ptr<Stream> stream;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream = std::make_unique<Stream>(ex);
  } else {
    stream = std::make_unique<Stream>(ex, *tls);
  }
  // The whole request, not only the connect, stays within the limit.
  detail::BoundedConnect<Stream> bound(ex, ctx, *stream);
  if (auto ep = co_await bound.Connect(t); !ep)
    co_return fail(ep.error().message);

  http::request<http::empty_body> req{http::verb::get, t.target, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(
      *stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec || ctx->Done()) co_return fail(wec.message());

  // Only the status matters; the body is never read.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(
      *stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (hec || ctx->Done()) co_return fail(hec.message());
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
