#include "relay/server.h"

#include <boost/beast/core/string.hpp>
#include <vector>

#include "base/heap.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/ctx_wait.h"
#include "proto/code.h"
#include "relay/send.h"
#include "relay/source.h"
#include "relay/web.h"

namespace tarvo::relay {
namespace {

namespace http = net::http;

constexpr const char* kOriginMismatch = "请求来源不匹配";
constexpr const char* kHostMismatch = "请求主机名不匹配";
constexpr Duration kReleaseInterval = std::chrono::seconds(10);
constexpr Duration kDefaultGrace = std::chrono::seconds(120);
constexpr int64_t kDefaultMaxSessions = 1000;
constexpr int64_t kDefaultMemoryBudget = int64_t{1} << 30;
constexpr int64_t kDefaultUpgradeCharge = 64 * 1024;

}  // namespace

Server::Server(asio::any_io_executor ex, Config config)
    : ex_(std::move(ex)), config_(std::move(config)) {
  std::tie(life_, end_life_) = Context::WithCancel(Context::Background());
}

StatusOr<std::shared_ptr<Server>> Server::New(asio::any_io_executor ex,
                                              Config config) {
  auto base = proto::BaseURL(config.public_url, "--public-url");
  if (!base) return Fail(base.error());
  config.public_url = *base;
  if (config.grace == Duration::zero()) config.grace = kDefaultGrace;
  if (config.max_sessions == 0) config.max_sessions = kDefaultMaxSessions;
  if (config.grace < Duration::zero() || config.max_sessions <= 0)
    return Fail(kBadLimits);
  if (!config.now) config.now = [] { return Clock::now(); };
  if (!config.steady_now) config.steady_now = [] { return SteadyClock::now(); };
  auto or_default = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  or_default(config.hello_timeout, std::chrono::seconds(10));
  or_default(config.ping_interval, std::chrono::seconds(15));
  or_default(config.pong_timeout, std::chrono::seconds(10));
  or_default(config.call_timeout, std::chrono::seconds(900));
  or_default(config.sweep_interval, std::chrono::seconds(1));
  if (config.memory_budget <= 0) config.memory_budget = kDefaultMemoryBudget;
  if (config.upgrade_charge <= 0) config.upgrade_charge = kDefaultUpgradeCharge;

  std::shared_ptr<Server> s(new Server(std::move(ex), std::move(config)));
  s->table_ = std::make_unique<SessionTable>(
      SessionTable::Options{.max_sessions = s->config_.max_sessions,
                            .grace = s->config_.grace,
                            .now = s->config_.now,
                            .steady_now = s->config_.steady_now});
  s->authority_ =
      s->config_.public_url.substr(s->config_.public_url.find("://") + 3);

  s->budget_ =
      std::make_shared<Budget>(static_cast<size_t>(s->config_.memory_budget));

  Server* raw = s.get();
  auto mcp = McpServer::New(
      [raw](ContextPtr ctx, std::string code, std::string source,
            std::string tool, std::string args) {
        return raw->call(std::move(ctx), std::move(code), std::move(source),
                         std::move(tool), std::move(args));
      },
      McpOptions{.budget = s->budget_});
  if (!mcp) return Fail(mcp.error());
  s->mcp_ = std::move(*mcp);

  s->inner_.Handle("GET /agent",
                   [raw](net::HttpRequest& r) { return raw->agent(r); });
  s->inner_.Handle("/mcp", [raw](net::HttpRequest& r) { return raw->Mcp(r); });
  RegisterWeb(s->inner_, s->config_.public_url, s->config_.assets);

  s->outer_.Handle(
      "GET /healthz",
      [](net::HttpRequest& r) -> asio::awaitable<net::HttpResponse> {
        // Deliberately bare: probes must pass whatever Origin and Host they
        // send.
        net::HttpResponse res{http::status::ok, r.message().version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "ok\n";
        res.prepare_payload();
        co_return res;
      });
  s->outer_.Handle("/", [raw](net::HttpRequest& r) { return raw->Front(r); });

  s->sweeper_ = std::thread([raw] { raw->sweep(); });
  return s;
}

Server::~Server() { Close(); }

asio::awaitable<net::HttpResponse> Server::ServeHTTP(net::HttpRequest& req) {
  co_return co_await outer_.Serve(req);
}

net::Handler Server::Handler() {
  return [this](net::HttpRequest& r) { return ServeHTTP(r); };
}

asio::awaitable<net::HttpResponse> Server::Front(net::HttpRequest& req) {
  auto self = shared_from_this();
  const auto& m = req.message();
  std::string_view origin = m[http::field::origin];
  if (!origin.empty() && origin != config_.public_url)
    co_return net::TextResponse(req, http::status::forbidden, kOriginMismatch);
  std::string_view host = m[http::field::host];
  // ASCII case only: the locale-aware compare looks up a facet per letter.
  if (!boost::beast::iequals(host, authority_))
    co_return net::TextResponse(req, http::status::forbidden, kHostMismatch);
  auto res = co_await inner_.Serve(req);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  co_return res;
}

asio::awaitable<net::HttpResponse> Server::Mcp(net::HttpRequest& req) {
  auto self = shared_from_this();
  // Only our own reading of the source counts, never what the client sent.
  std::string source = SourceAddress(req);
  req.message().erase(kSourceHeader);
  req.message().set(kSourceHeader, source);
  co_return co_await mcp_->Serve(req);
}

void Server::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lk(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    // Waiting calls hear that the session ended before the agents' links
    // go; ending the relay's life stops hellos in progress, and a session
    // one of them attached in between goes with the second sweep.
    table_->RemoveAll();
    end_life_();
    table_->RemoveAll();
  });
}

void Server::sweep() {
  auto last_release = SteadyClock::now();
  std::unique_lock lk(stop_mu_);
  while (!stop_cv_.wait_for(lk, config_.sweep_interval,
                            [this] { return stop_; })) {
    lk.unlock();
    table_->RemoveEnded();
    // Bursts of calls and sessions leave freed memory with the allocator;
    // give it back so the relay shrinks again once they have passed.
    if (SteadyClock::now() - last_release >= kReleaseInterval) {
      ReleaseFreeMemory();
      last_release = SteadyClock::now();
    }
    lk.lock();
  }
}

asio::awaitable<proto::Result> Server::call(ContextPtr parent, std::string code,
                                            std::string source,
                                            std::string tool,
                                            std::string args) {
  auto self = shared_from_this();
  // Longer than any spelling of a code: not worth normalising under mu.
  if (code.size() > proto::kMaxCodeText)
    co_return proto::Result{kInvalidCode, true};
  auto [ctx, cancel] = Context::WithTimeout(parent, config_.call_timeout);
  ScopeExit end_ctx(std::move(cancel));

  std::string id = proto::Secret();
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
  auto entered = table_->Enter(code, source, id, slot);
  if (!entered) co_return proto::Result{entered.error().message, true};
  net::WsConnPtr conn = entered->conn;
  ScopeExit unregister([&] { table_->Leave(*entered->session, id, *slot); });

  if (entered->notice) {
    auto send = SendEnvelope(conn, ctx, proto::kNotice, "",
                             proto::Notice{*entered->notice});
    auto st = co_await std::move(send);
    if (!st) co_return proto::Result{kSendFailed, true};
  }
  std::string text = proto::EncodeCall(id, tool, args);
  std::string().swap(args);  // while it waits, the call keeps no arguments
  // The call waits for its answer, not for its write: a failed write answers
  // it. The write may have reached the agent before its failure was seen; if
  // the connection's end already answered the call, its outcome is unknown
  // and that answer is the true one (the first answer stays).
  auto sent = conn->Send(std::move(text), proto::kSendTimeout,
                         [slot](const Status& st) {
                           if (!st)
                             slot->Answer(proto::Result{kSendFailed, true});
                         });

  {
    auto reg = ctx->OnDone([slot] { slot->Wake(); });
    auto wait = slot->Wait();
    co_await std::move(wait);
  }
  if (auto result = slot->Result()) co_return std::move(*result);
  // The call's own context has ended. A call message still queued behind a
  // slow agent goes, with its arguments; the cancel gets the write limit
  // alone.
  conn->Withdraw(std::move(sent));
  auto cancel_send =
      SendEnvelope(conn, Context::Background(), proto::kCancel, id, nullptr);
  co_await std::move(cancel_send);
  co_return proto::Result{kCancelled, true};
}

}  // namespace tarvo::relay
