#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/flags.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/http.h"
#include "net/ws.h"
#include "relay/server.h"
#include "tarvo/run.h"

namespace tarvo::cmd {
namespace {

namespace asio = boost::asio;

constexpr const char* kStartBlock =
    "tarvo 中继已启动：%s\nMCP 地址：%s/mcp（无需认证）\n使用说明：%s/\n";
constexpr const char* kHealthStatus = "健康检查返回 %s";
constexpr auto kShutdownLimit = std::chrono::seconds(10);
constexpr auto kHealthLimit = std::chrono::seconds(3);

// Every connection is a descriptor, and the HTTP server's default cap on
// connections follows the limit: lift it as far as allowed. A failure leaves
// the lower limit, and with it a lower cap.
void RaiseOpenFileLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
#ifdef __APPLE__
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, OPEN_MAX);
#endif
  setrlimit(RLIMIT_NOFILE, &rl);
#endif
}

// The first of: the HTTP server's end, or the signal context's end.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> served;
  bool signalled = false;
};

}  // namespace

Status RunRelay(const ContextPtr& signal_ctx,
                const std::vector<std::string>& args) {
  FlagSet flags("tarvo relay", std::cerr);
  std::string* listen =
      flags.String("listen", "127.0.0.1:8080",
                   "HTTP 监听地址；公网入口由 HTTPS 反向代理提供");
  std::string* public_url =
      flags.String("public-url", "", "客户端使用的 HTTPS 源站地址");
  std::string* assets =
      flags.String("assets", "dist", "包含平台二进制和 SHA256SUMS 的目录");
  int64_t* max_sessions = flags.Int("max-sessions", 1000, "同时保留的会话上限");
  auto parsed = flags.Parse(args);
  if (!parsed) return Fail(parsed.error());
  if (*parsed == FlagSet::Outcome::kHelp) return {};
  if (!flags.Args().empty()) return Fail(kLeftoverArgs);

  relay::Config config;
  config.public_url = *public_url;
  config.assets = *assets;
  config.max_sessions = *max_sessions;

  // The relay outlives the I/O threads (handlers may still hold it until
  // they stop); the HTTP server goes before them.
  std::shared_ptr<relay::Server> server;
  // One I/O thread, however many cores: every further thread on the
  // io_context is woken for handlers the others post, and each wake-up on
  // another core costs more than forwarding the call. Measured on 15 cores,
  // seven threads spent three times the CPU per call of one and forwarded
  // fewer calls through one agent.
  net::IoThread io(1);
  auto created = relay::Server::New(io.executor(), config);
  if (!created) return Fail(created.error());
  server = *created;
  ScopeExit close_on_exit([&server] { server->Close(); });

  RaiseOpenFileLimit();
  std::optional<net::HttpServer> http;
  net::HttpServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(90);
  opts.max_header_bytes = 32 * 1024;
  http.emplace(io.executor(), server->Handler(), opts);
  Status listened = http->Listen(*listen);

  std::cerr << Fill(kStartBlock, {*listen, *public_url, *public_url})
            << std::flush;
  if (!listened) return listened;

  auto waiter = std::make_shared<Waiter>();
  asio::co_spawn(
      io.executor(), http->Serve(), [waiter](std::exception_ptr e, Status st) {
        std::lock_guard lk(waiter->mu);
        waiter->served = e ? Status(Fail("HTTP server failed")) : std::move(st);
        waiter->cv.notify_all();
      });
  auto reg = signal_ctx->OnDone([waiter] {
    std::lock_guard lk(waiter->mu);
    waiter->signalled = true;
    waiter->cv.notify_all();
  });
  {
    std::unique_lock lk(waiter->mu);
    waiter->cv.wait(lk, [&] { return waiter->served || waiter->signalled; });
    if (waiter->served) return *waiter->served;
  }

  server->Close();
  Status shut;
  try {
    shut = asio::co_spawn(io.executor(), http->Shutdown(kShutdownLimit),
                          asio::use_future)
               .get();
  } catch (const std::exception& e) {
    shut = Fail(e.what());
  }
  if (!shut) return shut;
  // Serve ends once the listener is closed.
  std::unique_lock lk(waiter->mu);
  waiter->cv.wait(lk, [&] { return waiter->served.has_value(); });
  return {};
}

Status RunHealthcheck(const std::vector<std::string>& args) {
  FlagSet flags("tarvo healthcheck", std::cerr);
  std::string* url =
      flags.String("url", "http://127.0.0.1:8080/healthz", "中继健康检查地址");
  auto parsed = flags.Parse(args);
  if (!parsed) return Fail(parsed.error());
  if (*parsed == FlagSet::Outcome::kHelp) return {};
  if (!flags.Args().empty()) return Fail(kLeftoverArgs);

  auto got = net::HttpGet(*url, kHealthLimit);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail(Fill(kHealthStatus, {got->status_text}));
  return {};
}

}  // namespace tarvo::cmd
