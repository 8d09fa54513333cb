// The agent endpoint: hello, welcome, heartbeat and result delivery.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope.h"
#include "proto/code.h"
#include "relay/send.h"
#include "relay/server.h"
#include "relay/source.h"

namespace tarvo::relay {
namespace {

constexpr const char* kBadResult = "工具结果格式有误";
constexpr const char* kUnsupportedMessage = "不支持的代理消息";

// Pings the agent every `interval`; a ping unanswered within `limit` drops
// the connection, which ends the handler's read. Runs on a strand of its own
// so the timer is only touched from there.
asio::awaitable<void> heartbeat(ContextPtr ctx, net::WsConnPtr conn,
                                Duration interval, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto reg = ctx->OnDone(
      [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!ctx->Done()) {
    timer->expires_after(interval);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx->Done()) break;
    auto st = co_await conn->Ping(limit);
    if (!st) {
      conn->Drop();
      break;
    }
  }
}

}  // namespace

asio::awaitable<net::HttpResponse> Server::agent(net::HttpRequest& req) {
  auto self = shared_from_this();
  std::string source = SourceAddress(req);
  // A connection being set up holds its share of memory until its hello is
  // decided; when that share is not there, it is not set up at all.
  Lease upgrade(budget_);
  if (!upgrade.Resize(static_cast<size_t>(config_.upgrade_charge)))
    co_return net::TextResponse(req, net::http::status::service_unavailable,
                                kOverloaded);
  auto accepted = co_await req.AcceptWebSocket();
  if (!accepted)
    co_return net::HttpResponse{};  // already answered by the upgrade
  net::WsConnPtr conn = *accepted;
  // On every way out: first the context ends (stopping the heartbeat), then
  // the connection goes, without a close handshake.
  CancelFunc end_context;
  ScopeExit finally([&end_context, conn] {
    if (!end_context) return;  // the session has taken the connection over
    end_context();
    conn->Drop();
  });

  // Until the session exists, a message may be no larger than a hello could
  // be: unknown connections do not get to hold 16 MiB each.
  conn->SetReadLimit(kMaxHelloBytes);
  conn->SetReadBudget(budget_);
  // The session outlives this request: its context hangs from the relay's.
  auto [cctx, ccancel] = Context::WithCancel(life_);
  end_context = ccancel;

  proto::Hello hello;
  {
    auto [hctx, hcancel] = Context::WithTimeout(cctx, config_.hello_timeout);
    auto read = conn->ReadEnvelope(hctx);
    auto env = co_await std::move(read);
    hcancel();
    if (!env || env->type != proto::kHello || !env->body.is_object() ||
        !env->Decode(hello))
      co_return net::HttpResponse{};
  }

  auto attached = table_->attach(hello.version, hello.resume, hello.expires_at,
                                 conn, std::move(source));
  upgrade.Reset();  // the hello is decided; its answer is one small write
  if (!attached) {
    auto send = SendEnvelope(
        conn, cctx, proto::kError, "",
        proto::Error{attached.error().message, attached.error().fatal});
    co_await std::move(send);
    co_return net::HttpResponse{};
  }
  std::shared_ptr<Session> s = *attached;

  proto::Welcome welcome{s->id, proto::FormatCode(s->code), s->resume,
                         config_.public_url + "/mcp"};
  auto send_welcome = SendEnvelope(conn, cctx, proto::kWelcome, "", welcome);
  if (auto st = co_await std::move(send_welcome); !st) {
    table_->Disconnect(s, conn, st.error());
    co_return net::HttpResponse{};
  }
  // The session goes on in a coroutine of its own, so that an idle session
  // holds none of this request's state (its headers, the HTTP connection,
  // the frames of the routers and of this handler).
  asio::co_spawn(conn->executor(),
                 ServeAgent(std::move(self), conn, std::move(s), cctx,
                            std::move(end_context)),
                 asio::detached);
  end_context = nullptr;
  co_return net::HttpResponse{};
}

asio::awaitable<void> Server::ServeAgent(std::shared_ptr<Server> /*keep*/,
                                         net::WsConnPtr conn,
                                         std::shared_ptr<Session> s,
                                         ContextPtr ctx, CancelFunc cancel) {
  // On every way out: first the context ends (stopping the heartbeat), then
  // the connection goes, without a close handshake.
  ScopeExit finally([&cancel, &conn] {
    cancel();
    conn->Drop();
  });
  conn->SetReadLimit(proto::kMaxMessageBytes);
  asio::co_spawn(
      net::NewStrand(conn->executor()),
      heartbeat(ctx, conn, config_.ping_interval, config_.pong_timeout),
      asio::detached);
  Failure reason;
  auto read = conn->ReadEachEnvelope(
      ctx,
      [&](StatusOr<proto::Envelope> env) {
        if (!env) {
          reason = env.error();
          return false;
        }
        if (env->type != proto::kResult) {
          reason = Failure{kUnsupportedMessage};
          return false;
        }
        proto::Result result;
        if (!proto::FromJson(std::move(env->body), result)) {
          reason = Failure{kBadResult};
          return false;
        }
        table_->Deliver(*s, env->id, std::move(result));
        return true;
      },
      [&](std::string_view text) -> std::optional<bool> {
        // Nearly every message: a result, read without a parsed tree.
        std::string id;
        proto::Result result;
        if (!proto::ParsePlainResult(text, id, result)) return std::nullopt;
        table_->Deliver(*s, id, std::move(result));
        return true;
      });
  co_await std::move(read);
  table_->Disconnect(s, conn, reason);
}

}  // namespace tarvo::relay
