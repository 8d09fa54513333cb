#include "relay/server.h"

#include <openssl/crypto.h>

#include <boost/algorithm/string/predicate.hpp>
#include <vector>

#include "base/heap.h"
#include "proto/code.h"
#include "relay/send.h"
#include "base/scope.h"
#include "base/text.h"

namespace tarvo::relay {
namespace {

namespace http = net::http;

constexpr const char* kOriginMismatch = "请求来源不匹配";
constexpr const char* kHostMismatch = "请求主机名不匹配";
constexpr const char* kNoticeFirst = "AI 已通过会话码接入，来源地址：%s";
constexpr const char* kNoticeNew =
    "会话码被新的来源地址使用：%s；如非预期，请按 Ctrl+C 结束授权";
constexpr const char* kNoticeMore =
    "会话码已被多个来源地址使用，后续新来源不再逐一提示；如非预期，请按 "
    "Ctrl+C 结束授权";
// Sources announced one by one per session; the operator's console and the
// session's memory stay bounded whatever the AI side does.
constexpr size_t kMaxListedSources = 8;

constexpr Duration kReleaseInterval = std::chrono::seconds(10);
constexpr Duration kDefaultGrace = std::chrono::seconds(120);
constexpr int64_t kDefaultMaxSessions = 1000;
constexpr int64_t kDefaultMemoryBudget = int64_t{1} << 30;
constexpr int64_t kDefaultUpgradeCharge = 64 * 1024;

// Compares secrets in time independent of where they differ.
bool SecretEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Server::Server(asio::any_io_executor ex, Config config)
    : ex_(std::move(ex)), config_(std::move(config)) {}

StatusOr<std::shared_ptr<Server>> Server::New(asio::any_io_executor ex,
                                            Config config) {
  auto base = proto::BaseURL(config.public_url);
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
  s->inner_.Handle("/mcp", [raw](net::HttpRequest& r) { return raw->mcp(r); });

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
  s->outer_.Handle("/", [raw](net::HttpRequest& r) { return raw->front(r); });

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

asio::awaitable<net::HttpResponse> Server::front(net::HttpRequest& req) {
  auto self = shared_from_this();
  const auto& m = req.message();
  std::string_view origin = m[http::field::origin];
  if (!origin.empty() && origin != config_.public_url)
    co_return net::TextResponse(req, http::status::forbidden, kOriginMismatch);
  std::string_view host = m[http::field::host];
  if (!boost::algorithm::iequals(host, authority_))
    co_return net::TextResponse(req, http::status::forbidden, kHostMismatch);
  auto res = co_await inner_.Serve(req);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  co_return res;
}

asio::awaitable<net::HttpResponse> Server::mcp(net::HttpRequest& req) {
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
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [id, s] : sessions_) all.push_back(s);
    for (auto& s : all) removeLocked(s);
  });
}

void Server::sweep() {
  auto last_release = SteadyClock::now();
  std::unique_lock lk(stop_mu_);
  while (!stop_cv_.wait_for(lk, config_.sweep_interval,
                            [this] { return stop_; })) {
    lk.unlock();
    {
      std::lock_guard table(mu_);
      auto t = now();
      auto steady = steadyNow();
      std::vector<std::shared_ptr<Session>> dead;
      for (auto& [id, s] : sessions_)
        if (!aliveLocked(*s, t, steady)) dead.push_back(s);
      for (auto& s : dead) removeLocked(s);
    }
    // Bursts of calls and sessions leave freed memory with the allocator;
    // give it back so the relay shrinks again once they have passed.
    if (SteadyClock::now() - last_release >= kReleaseInterval) {
      ReleaseFreeMemory();
      last_release = SteadyClock::now();
    }
    lk.lock();
  }
}

bool Server::aliveLocked(const Session& s, Clock::time_point t,
                         SteadyClock::time_point steady) const {
  if (s.expires && !(t < *s.expires)) return false;
  if (s.disconnected) return steady - *s.disconnected < config_.grace;
  return true;
}

std::shared_ptr<Session> Server::lookupLocked(std::string_view input) {
  auto [code, ok] = proto::NormalizeCode(input);
  if (!ok) return nullptr;
  auto c = codes_.find(code);
  if (c == codes_.end()) return nullptr;
  auto s = sessions_.find(c->second);
  if (s == sessions_.end() || !aliveLocked(*s->second, now(), steadyNow()))
    return nullptr;
  s->second->named = true;
  return s->second;
}

void Server::answerAllLocked(Session& s, const char* text) {
  for (auto& [id, slot] : s.pending) {
    slot->result = proto::Result{text, true};
    slot->ready.Fire();
  }
  s.pending.clear();
}

void Server::removeLocked(const std::shared_ptr<Session>& s) {
  auto it = sessions_.find(s->id);
  if (it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
    codes_.erase(s->code);
    auto held = per_source_.find(s->agent_source);
    if (held != per_source_.end() && --held->second == 0)
      per_source_.erase(held);
  }
  answerAllLocked(*s, kSessionEnded);
  if (s->conn) {
    s->conn->Drop();
    s->conn.reset();
  }
}

StatusOr<std::shared_ptr<Session>> Server::attachLocked(
    int64_t version, const std::optional<proto::Resume>& resume,
    std::optional<Clock::time_point> expires, net::WsConnPtr conn,
    std::string source) {
  if (version != proto::kProtocolVersion) return Fail(kVersionMismatch, true);
  auto t = now();
  auto steady = steadyNow();
  if (resume) {
    auto it = sessions_.find(resume->session_id);
    if (it == sessions_.end() ||
        !SecretEqual(it->second->resume, resume->key) ||
        !aliveLocked(*it->second, t, steady))
      return Fail(kBadResume, true);
    auto& s = it->second;
    if (s->conn) return Fail(kBusy, false);
    s->conn = std::move(conn);
    s->disconnected.reset();
    return s;
  }
  if (expires && !(t < *expires)) return Fail(kExpiredHello, true);
  auto victim = makeRoomLocked(source, t, steady);
  if (!victim) return Fail(std::move(victim.error()));
  if (*victim) removeLocked(*victim);
  auto s = std::make_shared<Session>();
  do s->code = proto::NewCode();
  while (codes_.contains(s->code));
  do s->id = proto::Secret();
  while (sessions_.contains(s->id));
  s->resume = proto::Secret();
  s->expires = expires;
  s->conn = std::move(conn);
  ++per_source_[source];
  s->agent_source = std::move(source);
  sessions_.emplace(s->id, s);
  codes_.emplace(s->code, s->id);
  return s;
}

StatusOr<std::shared_ptr<Session>> Server::makeRoomLocked(
    const std::string& source, Clock::time_point t,
    SteadyClock::time_point steady) {
  const int64_t max = config_.max_sessions;
  const int64_t share = max / 8 + (max % 8 != 0);
  auto held = per_source_.find(source);
  const bool table_full = static_cast<int64_t>(sessions_.size()) >= max;
  const bool source_full = held != per_source_.end() && held->second >= share;
  if (!table_full && !source_full) return nullptr;

  // The ended first (waiting for the sweeper), then the one away longest.
  auto before = [&](const Session& a, const Session& b) {
    bool a_ended = !aliveLocked(a, t, steady);
    bool b_ended = !aliveLocked(b, t, steady);
    if (a_ended != b_ended) return a_ended;
    return a.disconnected.value_or(steady) < b.disconnected.value_or(steady);
  };
  std::shared_ptr<Session> any, own;
  for (auto& [id, s] : sessions_) {
    if (aliveLocked(*s, t, steady) && (!s->disconnected || s->named)) continue;
    if (!any || before(*s, *any)) any = s;
    if (s->agent_source == source && (!own || before(*s, *own))) own = s;
  }
  if (table_full && !any) return Fail(kTableFull, true);
  if (source_full && !own) return Fail(kSourceFull, true);
  return source_full ? own : any;
}

void Server::disconnect(const std::shared_ptr<Session>& s,
                        const net::WsConnPtr& conn,
                        const Failure& reason) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(s->id);
  if (it == sessions_.end() || it->second != s || s->conn != conn) return;
  if (reason.close_status == net::kCloseNormal) {
    removeLocked(s);
    return;
  }
  s->conn.reset();
  s->disconnected = steadyNow();
  answerAllLocked(*s, kConnectionLost);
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
  ScopeExit end_ctx([c = cancel] { c(); });

  std::string id = proto::Secret();
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Session> s;
  net::WsConnPtr conn;
  std::optional<std::string> notice;
  const char* refusal = nullptr;
  {
    std::lock_guard lk(mu_);
    s = lookupLocked(code);
    if (!s) {
      refusal = kInvalidCode;
    } else if (!s->conn) {
      refusal = kResuming;
    } else if (s->pending.size() >=
               static_cast<size_t>(proto::kMaxCallsInFlight)) {
      refusal = kTooManyCalls;
    } else {
      if (!s->sources_capped && !s->sources.contains(source)) {
        if (s->sources.size() < kMaxListedSources) {
          notice = Fill(s->sources.empty() ? kNoticeFirst : kNoticeNew, {source});
          s->sources.insert(source);
        } else {
          notice = kNoticeMore;
          s->sources_capped = true;
        }
      }
      s->pending.emplace(id, slot);
      conn = s->conn;
    }
  }
  if (refusal) co_return proto::Result{refusal, true};

  ScopeExit unregister([&] {
    std::lock_guard lk(mu_);
    auto it = s->pending.find(id);
    if (it != s->pending.end() && it->second == slot) s->pending.erase(it);
  });

  if (notice) {
    auto send =
        SendEnvelope(conn, ctx, proto::kNotice, "", proto::Notice{*notice});
    auto st = co_await std::move(send);
    if (!st) co_return proto::Result{kSendFailed, true};
  }
  std::string text = proto::EncodeCall(id, tool, args);
  std::string().swap(args);  // while it waits, the call keeps no arguments
  auto send = SendText(conn, ctx, std::move(text));
  auto st = co_await std::move(send);
  if (!st) {
    // The write may have reached the agent before its failure was seen; if
    // the connection's end already answered the call, its outcome is unknown
    // and that answer is the true one.
    std::lock_guard lk(mu_);
    if (slot->result) co_return std::move(*slot->result);
    co_return proto::Result{kSendFailed, true};
  }

  {
    auto reg = ctx->OnDone([slot] { slot->ready.Fire(); });
    co_await slot->ready.Wait();
  }
  std::optional<proto::Result> result;
  {
    std::lock_guard lk(mu_);
    result = slot->result;
  }
  if (result) co_return std::move(*result);
  // The call's own context has ended; the cancel gets the write limit alone.
  auto cancel_send =
      SendEnvelope(conn, Context::Background(), proto::kCancel, id, nullptr);
  co_await std::move(cancel_send);
  co_return proto::Result{kCancelled, true};
}

}  // namespace tarvo::relay
