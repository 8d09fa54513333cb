// Relay benchmark: starts the real `tarvo relay` as a child process on a
// loopback port and loads it from this process with
//   - agent sessions speaking the agent-relay WebSocket protocol, answering
//     every call at once, each from its own loopback address, and
//   - MCP callers posting tools/call "sysinfo" over keep-alive HTTP/1.1,
// then reports forwarded calls per second with p50/p99 latency and the
// relay's CPU time per call for 1, 8 and 64 concurrent callers, the relay's
// resident memory per idle session, and the latency of calls made while the
// large set of idle sessions is held.
//
// Linux only (/proc). Loopback traffic only; every loop is bounded in time
// and count, and the run stops by itself.

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <cinttypes>
#include <cstdlib>
#include <future>
#include <mutex>

#include "harness.h"

namespace {

using namespace tarvo_bench;
namespace proto = tarvo::proto;

// What every in-process agent answers to a call: a typical sysinfo record.
constexpr const char* kAgentText =
    R"({"arch":"amd64","cwd":"/home/bench","hostname":"bench","mode":"auto","os":"linux","shell":"bash","user":"bench"})";

// Bounds that keep every loop finite whatever the relay does.
constexpr auto kStepLimit = 10s;     // one dial, hello, HTTP exchange
constexpr auto kConnectLimit = 90s;  // connecting one wave of sessions
constexpr auto kDrainLimit = 20s;    // callers finishing after stop
constexpr uint64_t kMaxCallsPerCaller = 10'000'000;
constexpr int kDialParallel = 64;  // sessions being set up at once

struct Options {
  std::string tarvo = TARVO_BINARY;
  double seconds = 3;  // measured time per caller count
  double warmup = 1;   // unmeasured time before each row
  int sessions = 100;  // agent sessions the calls are spread over
  int threads = 1;     // I/O threads of this process
  int idle_small = 1000;
  int idle_large = 10000;
  std::vector<int> callers = {1, 8, 64};
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: relay_bench [--tarvo PATH] [--seconds S] [--warmup S]\n"
      "                   [--sessions N] [--threads N] [--callers 1,8,64]\n"
      "                   [--idle-small N] [--idle-large N]\n");
}

std::optional<Options> ParseOptions(int argc, char** argv, bool* help) {
  Options o;
  Flags f;
  f.Add("--tarvo", &o.tarvo);
  f.Add("--seconds", &o.seconds);
  f.Add("--warmup", &o.warmup);
  f.Add("--sessions", &o.sessions);
  f.Add("--threads", &o.threads);
  f.Add("--idle-small", &o.idle_small);
  f.Add("--idle-large", &o.idle_large);
  f.Add("--callers",
        [&o](const std::string& v) { return ParseCounts(v, &o.callers); });
  if (!f.Parse(argc, argv, help)) return std::nullopt;
  if (o.seconds <= 0 || o.seconds > 60 || o.warmup < 0 || o.warmup > 60 ||
      o.sessions < 1 || o.sessions > 10000 || o.threads < 1 || o.threads > 16 ||
      o.idle_small < 1 || o.idle_large < o.idle_small || o.idle_large > 10000 ||
      o.callers.empty())
    return std::nullopt;
  return o;
}

// --- agents ---------------------------------------------------------------

// A set of in-process agent sessions on one relay.
struct Agents {
  asio::any_io_executor ex;
  int port = 0;
  std::atomic<int> next{0};    // index of the next session to set up
  std::atomic<int> target{0};  // set up sessions up to this index
  std::atomic<int> welcomed{0};
  std::atomic<int> failed{0};
  std::atomic<int> live{0};  // sessions still reading
  std::atomic<uint64_t> answered{0};
  std::mutex mu;
  std::vector<std::string> codes;
  std::string first_error;

  void Failed(std::string what) {
    failed++;
    std::lock_guard lk(mu);
    if (first_error.empty()) first_error = std::move(what);
  }
};

// Answers every call at once; other messages (the first call's notice) are
// read and ignored. Runs on the agent's strand; ends when the connection does.
asio::awaitable<void> ServeAgent(std::shared_ptr<Agents> a,
                                 std::shared_ptr<WsAgent> agent) {
  for (;;) {
    auto msg = co_await agent->Read({}, nullptr);
    if (!msg) break;
    auto env = proto::ParseEnvelope(*msg);
    if (!env || env->type != proto::kCall) continue;
    agent->Send(proto::Encode(
        proto::Envelope{proto::kResult, std::move(env->id),
                        proto::ToJson(proto::Result{kAgentText, false})}));
    a->answered++;
  }
  a->live--;
}

// Session `i` dials from its own address, says hello and takes the welcome;
// then serves the session.
asio::awaitable<void> ConnectAgent(std::shared_ptr<Agents> a, int i) {
  auto agent = std::make_shared<WsAgent>(a->ex);
  auto err =
      co_await agent->Run(agent->Connect(a->port, MachineIp(i), kStepLimit));
  if (!err.empty()) {
    a->Failed(err);
    co_return;
  }
  auto reply = co_await agent->Run(agent->Hello(HelloText(), kStepLimit));
  if (reply.kind != HelloReply::kWelcome || reply.welcome.code.empty()) {
    asio::post(agent->strand(), [agent] { agent->Drop(); });
    a->Failed("no welcome: " + reply.refusal.message + reply.detail);
    co_return;
  }
  {
    std::lock_guard lk(a->mu);
    a->codes.push_back(std::move(reply.welcome.code));
  }
  a->live++;
  a->welcomed++;
  asio::co_spawn(agent->strand(), ServeAgent(a, agent), asio::detached);
}

// One of kDialParallel workers that set sessions up until `target`.
asio::awaitable<void> ConnectWorker(std::shared_ptr<Agents> a) {
  for (;;) {
    int i = a->next;
    do {
      if (i >= a->target) co_return;
    } while (!a->next.compare_exchange_weak(i, i + 1));
    auto one = ConnectAgent(a, i);
    co_await std::move(one);
  }
}

// Sets sessions up until `total` have been tried; false if any failed.
bool ConnectSessions(const std::shared_ptr<Agents>& a, int total) {
  a->target = total;
  std::vector<std::future<void>> workers;
  int n = std::min(kDialParallel, total - a->next.load());
  for (int i = 0; i < n; ++i)
    workers.push_back(asio::co_spawn(asio::make_strand(a->ex), ConnectWorker(a),
                                     asio::use_future));
  auto until = SteadyClock::now() + kConnectLimit;
  for (auto& w : workers)
    if (w.wait_until(until) != std::future_status::ready) {
      a->Failed("setting up sessions took longer than the limit");
      return false;
    }
  return a->failed == 0 && a->welcomed == total;
}

// --- MCP callers ------------------------------------------------------------

struct Row {
  int callers = 0;
  double calls_per_sec = 0;
  double p50_ms = 0, p99_ms = 0;
  double relay_cpu = 0;               // share of one core
  double relay_us = 0, bench_us = 0;  // CPU time per call
  long rss_kib = 0;                   // relay VmRSS after the row
  uint64_t errors = 0;
  std::string first_error;
};

Row RunLevel(asio::any_io_executor ex, const Relay& relay,
             const std::vector<std::string>& codes, int callers,
             const Options& o) {
  CallPlan plan;
  plan.port = relay.port();
  // Caller i takes sessions i, i+M, i+2M, ...: all sessions get calls.
  plan.body = [codes, callers](int index, uint64_t k) {
    return CallBody(k, "sysinfo",
                    codes[(index + (k - 1) * uint64_t(callers)) % codes.size()],
                    nullptr);
  };
  plan.check = [](const http::response<http::string_body>& res, uint64_t k) {
    std::string why;
    auto tr = ToolResult(res, k, &why);
    if (tr && (tr->second || tr->first != kAgentText))
      return "not the agent's answer: " + Excerpt(res.body());
    return why;
  };
  CallRun run = RunCallers(
      ex, std::move(plan), callers, o.warmup, o.seconds, {relay.pid()},
      CallLimits{kStepLimit, kDrainLimit, kMaxCallsPerCaller});

  Row row;
  row.callers = callers;
  row.calls_per_sec = run.PerSecond();
  row.p50_ms = Percentile(run.latency_ns, 0.50);
  row.p99_ms = Percentile(run.latency_ns, 0.99);
  row.relay_cpu = run.wall > 0 ? run.cpu[0] / run.wall : 0;
  row.relay_us = run.PerCall(run.cpu[0]);
  row.bench_us = run.PerCall(run.self_cpu);
  row.rss_kib = RssKiB(relay.pid());
  row.errors = run.errors;
  row.first_error = std::move(run.first_error);
  return row;
}

// Ends the relay and waits (bounded) until every agent has seen its
// connection end, so nothing outlives the I/O thread.
void StopRelay(Relay& relay, const std::shared_ptr<Agents>& a) {
  relay.Stop();
  auto until = SteadyClock::now() + 10s;
  while (a->live > 0 && SteadyClock::now() < until)
    std::this_thread::sleep_for(10ms);
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = OptionsOrExit(argc, argv, ParseOptions, Usage);
  signal(SIGPIPE, SIG_IGN);
  rlim_t files = RaiseFileLimit();
  if (files < rlim_t(o.idle_large) + 256) {
    std::fprintf(stderr,
                 "relay_bench: open-file limit %llu is too low for %d "
                 "sessions\n",
                 static_cast<unsigned long long>(files), o.idle_large);
    return 1;
  }

  std::printf("relay_bench: %s relay, %u cores, open-file limit %llu\n",
              o.tarvo.c_str(), std::thread::hardware_concurrency(),
              static_cast<unsigned long long>(files));
  std::printf("load average at start: %s\n\n", LoadAverage().c_str());
  std::fflush(stdout);
  bool ok = true;

  // --- forwarded calls -------------------------------------------------------
  std::vector<Row> rows;
  {
    tarvo::net::IoThread io(o.threads);
    Relay relay;
    Relay::Options ro;
    ro.tarvo = o.tarvo;
    ro.max_sessions = o.sessions > 1000 ? o.sessions : 0;
    if (!relay.Start(ro)) {
      std::fprintf(stderr, "relay_bench: the relay did not start:\n%s\n",
                   relay.Log().c_str());
      return 1;
    }
    auto agents = std::make_shared<Agents>();
    agents->ex = io.executor();
    agents->port = relay.port();
    if (!ConnectSessions(agents, o.sessions)) {
      std::fprintf(stderr, "relay_bench: agent sessions failed: %s\n",
                   agents->first_error.c_str());
      StopRelay(relay, agents);
      return 1;
    }
    std::printf(
        "Forwarded sysinfo calls over %d agent sessions; %g s warm-up, then "
        "%g s measured per row.\n",
        o.sessions, o.warmup, o.seconds);
    long rss_before = RssKiB(relay.pid());
    std::printf("%8s %9s %8s %8s %10s %11s %11s %9s %7s\n", "callers",
                "calls/s", "p50 ms", "p99 ms", "relay CPU", "relay us/op",
                "bench us/op", "relay RSS", "errors");
    for (int m : o.callers) {
      Row r = RunLevel(io.executor(), relay, agents->codes, m, o);
      std::printf(
          "%8d %9.0f %8.3f %8.3f %9.0f%% %11.0f %11.0f %5ld MiB "
          "%7" PRIu64 "\n",
          r.callers, r.calls_per_sec, r.p50_ms, r.p99_ms, 100 * r.relay_cpu,
          r.relay_us, r.bench_us, r.rss_kib / 1024, r.errors);
      std::fflush(stdout);
      if (r.errors) {
        std::printf("  first error: %s\n", r.first_error.c_str());
        ok = false;
      }
      rows.push_back(r);
    }
    std::printf(
        "Latency is the whole MCP round trip (client -> relay -> agent -> "
        "relay -> client).\nThe in-process agent answers at once, so at 1 "
        "caller it is the latency the relay adds\n(plus loopback and the load "
        "generator's own work). Relay CPU is its share of one core; us/op is\n"
        "CPU time per forwarded call (relay process; this process: agents and "
        "callers). Relay RSS is its VmRSS after the row (%ld MiB before "
        "the calls).\n\n",
        rss_before / 1024);
    StopRelay(relay, agents);
  }

  // --- idle sessions ---------------------------------------------------------
  long base = 0, rss_small = 0, rss_large = 0;
  Row held;  // one caller while idle_large sessions are held
  {
    tarvo::net::IoThread io(o.threads);
    Relay relay;
    Relay::Options ro;
    ro.tarvo = o.tarvo;
    ro.max_sessions = o.idle_large;
    if (!relay.Start(ro)) {
      std::fprintf(stderr, "relay_bench: the relay did not start:\n%s\n",
                   relay.Log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    base = RssKiB(relay.pid());
    auto agents = std::make_shared<Agents>();
    agents->ex = io.executor();
    agents->port = relay.port();
    auto measure = [&](int n, long& rss) {
      auto t0 = SteadyClock::now();
      if (!ConnectSessions(agents, n)) {
        std::fprintf(stderr, "relay_bench: %d sessions: %d welcomed, %s\n", n,
                     agents->welcomed.load(), agents->first_error.c_str());
        return false;
      }
      double secs =
          std::chrono::duration<double>(SteadyClock::now() - t0).count();
      std::this_thread::sleep_for(1s);  // the last heartbeats start
      rss = RssKiB(relay.pid());
      std::printf("  %d sessions connected (%.1f s to set up)\n", n, secs);
      return true;
    };
    std::printf(
        "Relay memory per idle agent session (VmRSS, one relay, "
        "--max-sessions %d):\n",
        o.idle_large);
    ok = measure(o.idle_small, rss_small) && measure(o.idle_large, rss_large) &&
         ok;
    // After the memory is read: the calls' own buffers are not idle memory.
    if (rss_large > 0) {
      // The same calls as the 1-caller row (spread over --sessions of the
      // sessions, first notices in the warm-up), the rest only held.
      std::vector<std::string> some(
          agents->codes.begin(),
          agents->codes.begin() +
              std::min<size_t>(o.sessions, agents->codes.size()));
      held = RunLevel(io.executor(), relay, some, 1, o);
      if (held.errors) {
        std::printf("  calls while held, first error: %s\n",
                    held.first_error.c_str());
        ok = false;
      }
    }
    StopRelay(relay, agents);
  }
  if (rss_large > 0) {
    std::printf("%9s %14s %14s %16s\n", "sessions", "VmRSS before",
                "VmRSS after", "per session");
    std::printf("%9d %10ld KiB %10ld KiB %12.1f KiB\n", o.idle_small, base,
                rss_small, double(rss_small - base) / o.idle_small);
    std::printf("%9d %10ld KiB %10ld KiB %12.1f KiB\n\n", o.idle_large, base,
                rss_large, double(rss_large - base) / o.idle_large);
  }
  const Row* at1 = nullptr;
  for (const auto& r : rows)
    if (r.callers == 1) at1 = &r;
  if (held.calls_per_sec > 0) {
    std::printf(
        "1 caller while %d idle sessions are held (calls spread over %d of "
        "them):\n  %.0f calls/s, p50 %.3f ms, p99 %.3f ms, relay %.0f us/op",
        o.idle_large, std::min(o.sessions, o.idle_large), held.calls_per_sec,
        held.p50_ms, held.p99_ms, held.relay_us);
    if (at1 && at1->p50_ms > 0)
      std::printf("; p50 %.2fx the p50 over %d sessions",
                  held.p50_ms / at1->p50_ms, o.sessions);
    std::printf("\n\n");
  }

  // --- targets ---------------------------------------------------------------
  const Row* at64 = nullptr;
  for (const auto& r : rows)
    if (r.callers == 64) at64 = &r;
  if (at64 && at1 && rss_small > 0) {
    double per_small = double(rss_small - base) / o.idle_small;
    std::printf(
        "Targets: >= 5000 calls/s at 64 callers: %s (%.0f); "
        "p50 < 1 ms at 1 caller: %s (%.3f ms);\n"
        "         <= 64 KiB per idle session at %d sessions: %s "
        "(%.1f KiB)\n",
        Verdict(at64->calls_per_sec >= 5000), at64->calls_per_sec,
        Verdict(at1->p50_ms < 1.0), at1->p50_ms, o.idle_small,
        Verdict(per_small <= 64), per_small);
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
