#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/link.h"
#include "base/scope.h"
#include "proto/code.h"
#include "runner/engine.h"

namespace tarvo::agent {
namespace {

constexpr const char* kNegativeIdle = "空闲超时不能小于零";
constexpr const char* kSessionExpired = "会话已达到时限，正在退出";
constexpr const char* kSessionIdle = "会话空闲超时，正在退出";
constexpr const char* kReconnecting =
    "连接中断，正在尝试续接；已发出的操作不会自动重放";
constexpr const char* kGraceExhausted = "无法在续接宽限期内建立连接：";
constexpr const char* kDialFailed = "无法连接中继：";

}  // namespace

std::string AgentEndpoint(const std::string& base_url) {
  // BaseURL writes the scheme in lower case.
  auto sep = base_url.find("://");
  std::string rest =
      sep == std::string::npos ? base_url : base_url.substr(sep + 3);
  return (base_url.starts_with("https://") ? "wss://" : "ws://") + rest +
         "/agent";
}

Status Run(const ContextPtr& ctx, runner::Engine& engine, const Config& cfg) {
  return RunWith(ctx, engine, cfg, Options{});
}

Status RunWith(const ContextPtr& ctx, runner::Engine& engine, const Config& cfg,
               const Options& opts) {
  auto base = proto::BaseURL(cfg.relay);
  if (!base) return std::unexpected(base.error());
  if (cfg.idle < Duration::zero()) return Fail(kNegativeIdle);
  const std::string endpoint = AgentEndpoint(*base);
  auto log = [&cfg](const std::string& text) {
    if (cfg.log) cfg.log(text);
  };

  // Declared first so it outlives every connection that runs on it.
  net::IoThread io(1);

  auto [run_ctx, stop] = Context::WithCancel(ctx);
  std::atomic<int64_t> last_activity{ActivityNow()};

  std::thread watcher([&, run_ctx = run_ctx, stop = stop] {
    while (!run_ctx->WaitFor(opts.tick)) {
      // The session's end is an instant on the wall clock; idleness is
      // measured on the steady clock. Each ends the run before it prints: an
      // open approval prompt holds the console until its call ends.
      if (cfg.expires && WallNow() >= *cfg.expires) {
        stop();
        log(kSessionExpired);
        return;
      }
      if (cfg.idle > Duration::zero() &&
          ActivityNow() - last_activity.load() >= cfg.idle.count()) {
        stop();
        log(kSessionIdle);
        return;
      }
    }
  });
  ScopeExit stop_on_exit([stop = stop, &watcher] {
    stop();
    watcher.join();
  });

  auto last_connected = std::chrono::steady_clock::now();
  Duration backoff = opts.first_backoff;
  std::optional<proto::Resume> resume;
  std::string last_dial_error;

  for (;;) {
    if (run_ctx->Done()) return {};

    Failure attempt_error;
    auto [dial_ctx, dial_done] =
        Context::WithTimeout(run_ctx, opts.dial_timeout);
    auto ws = net::DialSync(io.executor(), dial_ctx, endpoint);
    dial_done();
    if (!ws) {
      attempt_error = ws.error();
      // Tell the person why once, not on every attempt.
      if (!run_ctx->Done() && attempt_error.message != last_dial_error) {
        last_dial_error = attempt_error.message;
        log(kDialFailed + attempt_error.message);
      }
    } else {
      last_dial_error.clear();
      (*ws)->SetReadLimit(proto::kMaxMessageBytes);
      WsLink link(*ws);
      auto welcome = handshake(run_ctx, link, proto::kProtocolVersion, resume,
                               cfg.expires, opts.handshake_timeout);
      if (welcome) {
        resume = proto::Resume{welcome->session_id, welcome->resume_key};
        if (cfg.welcome) cfg.welcome(*welcome);
        attempt_error = serve(run_ctx, link, engine, last_activity, cfg.log);
        last_connected = std::chrono::steady_clock::now();
        backoff = opts.first_backoff;
      } else {
        attempt_error = welcome.error();
      }
      (*ws)->Drop();
    }

    if (run_ctx->Done()) return {};
    if (attempt_error.fatal)
      return Fail(attempt_error.message, true, attempt_error.close_status);
    if (std::chrono::steady_clock::now() - last_connected >= opts.grace) {
      return Fail(kGraceExhausted + attempt_error.message, false,
                  attempt_error.close_status);
    }
    log(kReconnecting);
    bool ended =
        opts.pause ? opts.pause(run_ctx, backoff) : run_ctx->WaitFor(backoff);
    if (ended || run_ctx->Done()) return {};
    backoff = std::min(backoff * 2, opts.max_backoff);
  }
}

}  // namespace tarvo::agent
