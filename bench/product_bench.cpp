// Product-path benchmark: the real `tarvo relay`, real `tarvo` agent
// processes connected to it, and nginx answering a fixed JSON-RPC result, all
// on loopback. The same in-process MCP callers (keep-alive HTTP/1.1) post
// tools/call "sysinfo" through the relay to the agents, and the same-sized
// POST to nginx. For each caller count it reports calls/s, p50/p99 and the
// CPU time per call of the relay, of the agents and of nginx, and the
// product's figures as ratios to nginx from the same run.
//
// Linux only (/proc). Loopback only. Every wait is bounded in time, the run
// stops by itself, and every process it started ends with it.

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <cinttypes>
#include <filesystem>
#include <future>
#include <mutex>

#include "harness.h"

namespace {

using namespace tarvo_bench;

constexpr auto kStepLimit = 10s;   // one connect or HTTP exchange
constexpr auto kStartLimit = 15s;  // a child becoming ready
constexpr auto kDrainLimit = 20s;  // callers finishing after a row
constexpr auto kStopGrace = 10s;   // SIGTERM, then SIGKILL
constexpr uint64_t kMaxCallsPerCaller = 10'000'000;

struct Options {
  std::string tarvo = TARVO_BINARY;
  std::string nginx = "/usr/sbin/nginx";
  double seconds = 3;  // measured time per row
  double warmup = 1;   // unmeasured time before each row
  int agents = 1;      // agent processes the calls are spread over
  int threads = 1;     // I/O threads of the load generator
  std::vector<int> callers = {1, 64};
  int rounds = 1;  // nginx and tarvo rows taken in turn per level
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: product_bench [--tarvo PATH] [--nginx PATH] [--seconds S]\n"
      "                     [--warmup S] [--agents N] [--threads N]\n"
      "                     [--callers 1,64] [--rounds N]\n\n"
      "Starts `tarvo relay`, N `tarvo` agents connected to it and nginx on\n"
      "loopback ports, loads each with the same keep-alive MCP callers\n"
      "(tools/call sysinfo through the relay; a same-sized POST to nginx,\n"
      "which answers a fixed result of the same size), and reports calls/s,\n"
      "p50/p99 latency and CPU time per call of every process, with the\n"
      "product's figures as ratios to nginx. With --rounds N each level runs\n"
      "N nginx rows and N tarvo rows in turn, and each ratio is the median of\n"
      "the N rounds' ratios: on a shared machine one pair of rows can drift.\n"
      "Defaults: --seconds 3 --warmup 1 --agents 1 --threads 1 --callers 1,64\n"
      "--rounds 1 --nginx /usr/sbin/nginx.\n");
}

std::optional<Options> ParseOptions(int argc, char** argv, bool* help) {
  Options o;
  Flags f;
  f.Add("--tarvo", &o.tarvo);
  f.Add("--nginx", &o.nginx);
  f.Add("--seconds", &o.seconds);
  f.Add("--warmup", &o.warmup);
  f.Add("--agents", &o.agents);
  f.Add("--threads", &o.threads);
  f.Add("--rounds", &o.rounds);
  f.Add("--callers",
        [&o](const std::string& v) { return ParseCounts(v, &o.callers); });
  if (!f.Parse(argc, argv, help)) return std::nullopt;
  if (o.seconds <= 0 || o.seconds > 120 || o.warmup < 0 || o.warmup > 60 ||
      o.agents < 1 || o.agents > 16 || o.threads < 1 || o.threads > 16 ||
      o.callers.empty() || o.rounds < 1 || o.rounds > 20)
    return std::nullopt;
  return o;
}

// A private folder for configuration, logs and audit files; removed at the
// end of the run.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarvo_product_bench_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with its output in a file. It dies with this process
// (PR_SET_PDEATHSIG) and is stopped, SIGTERM then SIGKILL, when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(std::vector<std::string> args, const std::string& log_path) {
    int log =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return false;
    log_ = log_path;
    pid_ = SpawnLogged(std::move(args), log);
    return pid_ > 0;
  }

  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto until = SteadyClock::now() + kStopGrace;
    while (Alive() && SteadyClock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (Alive()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Starts one agent on the relay and reads its session code from its console
// output ("... machine 参数为 XXXX-XXXX-XXXX-XXXX"); "" when none came.
std::string StartAgent(Child& agent, const Options& o, const std::string& dir,
                       int index, int relay_port) {
  const std::string n = std::to_string(index);
  if (!agent.Start(
          {o.tarvo, "--relay", "http://127.0.0.1:" + std::to_string(relay_port),
           "--idle", "0", "--audit", dir + "/audit-" + n + ".jsonl", "--cwd",
           dir},
          dir + "/agent-" + n + ".log"))
    return "";
  static constexpr std::string_view kMarker = "machine 参数为 ";
  auto until = SteadyClock::now() + kStartLimit;
  while (SteadyClock::now() < until && agent.Alive()) {
    std::string log = agent.Log();
    if (auto p = log.find(kMarker); p != std::string::npos) {
      auto from = p + kMarker.size();
      auto end = log.find_first_of(" \r\n", from);
      if (end != std::string::npos) return log.substr(from, end - from);
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// nginx, one process, answering every request on 127.0.0.1:port with `body`.
bool StartNginx(Child& nginx, const Options& o, const std::string& dir,
                int port, const std::string& body) {
  // A quoted nginx string: backslash and quote are escaped; '$' would start
  // a variable and has no escape, so it never occurs in the body.
  std::string quoted;
  for (char c : body) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "pid " +
      dir + "/nginx.pid;\nerror_log " + dir +
      "/nginx-error.log;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " +
      dir +
      "/body;\n"
      "  proxy_temp_path " +
      dir +
      "/proxy;\n"
      "  fastcgi_temp_path " +
      dir +
      "/fastcgi;\n"
      "  uwsgi_temp_path " +
      dir +
      "/uwsgi;\n"
      "  scgi_temp_path " +
      dir +
      "/scgi;\n"
      "  keepalive_requests 100000000;\n"
      "  keepalive_timeout 120s;\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(port) +
      ";\n"
      "    location / {\n"
      "      default_type application/json;\n"
      "      return 200 '" +
      quoted +
      "';\n"
      "    }\n"
      "  }\n"
      "}\n";
  const std::string conf_path = dir + "/nginx.conf";
  {
    std::ofstream f(conf_path);
    f << conf;
    if (!f) return false;
  }
  if (!nginx.Start(
          {o.nginx, "-p", dir, "-e", dir + "/nginx-error.log", "-c", conf_path},
          dir + "/nginx.log"))
    return false;
  auto until = SteadyClock::now() + kStartLimit;
  while (SteadyClock::now() < until && nginx.Alive()) {
    RawSocket s;
    if (s.Connect(port, 500ms) && s.SendAll(McpRequest(port, "{}")) &&
        ReadResponse(s).body == body)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The tool result text of one blocking sysinfo call, checked to be the
// agent's own non-error answer; nothing (and `why`) otherwise. `body` gets
// the whole response body.
std::optional<std::string> ProbeSysinfo(int port, const std::string& code,
                                        std::string* body, std::string* why) {
  RawSocket s;
  if (!s.Connect(port, kStepLimit)) {
    *why = "cannot connect to the relay";
    return std::nullopt;
  }
  if (!s.SendAll(McpRequest(port, CallBody(1, "sysinfo", code, nullptr)))) {
    *why = "cannot send to the relay";
    return std::nullopt;
  }
  RawResponse raw = ReadResponse(s);
  http::response<http::string_body> res;
  res.result(raw.status);
  res.body() = raw.body;
  auto tr = ToolResult(res, 1, why);
  if (!tr) return std::nullopt;
  if (tr->second) {
    *why = "error result: " + Excerpt(tr->first);
    return std::nullopt;
  }
  auto rec = tarvo::json::ParseOrdered(tr->first);
  for (const char* key : {"os", "arch", "hostname", "user", "cwd", "shell",
                          "mode", "ttl_seconds"})
    if (!rec || !rec->is_object() || !rec->contains(key)) {
      *why = "not a sysinfo record: " + Excerpt(tr->first);
      return std::nullopt;
    }
  *body = std::move(raw.body);
  return tr->first;
}

// --- callers -----------------------------------------------------------------

// What the callers of one row send and accept.
struct Target {
  int port = 0;
  std::vector<std::string> codes;  // sessions; empty: the fixed server
  std::string sysinfo_text;        // the agents' answer
  std::string fixed_body;          // the fixed server's answer
  std::string fixed_request;       // what is posted to the fixed server
};

// Empty when `res` is the answer to call `id` the target must give.
std::string Check(const Target& t, const http::response<http::string_body>& res,
                  uint64_t id) {
  if (t.codes.empty()) {
    if (res.result() != http::status::ok || res.body() != t.fixed_body)
      return "not the fixed answer: HTTP " + std::to_string(res.result_int()) +
             " " + Excerpt(res.body());
    return "";
  }
  std::string why;
  auto tr = ToolResult(res, id, &why);
  if (!tr) return why;
  if (tr->second || tr->first != t.sysinfo_text)
    return "not the agent's answer: " + Excerpt(res.body());
  return "";
}

struct Row {
  std::string name;
  int callers = 0;
  double calls_per_sec = 0;
  double p50_ms = 0, p99_ms = 0;
  double server_us = 0;  // CPU per call: nginx, or the relay
  double agent_us = 0;   // CPU per call of all agents together
  double bench_us = 0;   // this process
  uint64_t errors = 0;
  std::string first_error;
};

// One row: `callers` callers on `target`, with the CPU time of `server` and
// of `agents` over the measured part.
Row RunLevel(asio::any_io_executor ex, std::string name, const Target& target,
             pid_t server, const std::vector<pid_t>& agents, int callers,
             const Options& o) {
  CallPlan plan;
  plan.port = target.port;
  plan.body = [&target, callers](int index, uint64_t k) {
    if (target.codes.empty()) return target.fixed_request;
    // Caller i takes sessions i, i+M, i+2M, ...: every agent gets calls.
    const auto& code =
        target
            .codes[(index + (k - 1) * uint64_t(callers)) % target.codes.size()];
    return CallBody(k, "sysinfo", code, nullptr);
  };
  plan.check = [&target](const http::response<http::string_body>& res,
                         uint64_t k) { return Check(target, res, k); };
  std::vector<pid_t> watched = {server};
  watched.insert(watched.end(), agents.begin(), agents.end());
  CallRun run =
      RunCallers(ex, std::move(plan), callers, o.warmup, o.seconds, watched,
                 CallLimits{kStepLimit, kDrainLimit, kMaxCallsPerCaller});

  Row row;
  row.name = std::move(name);
  row.callers = callers;
  row.calls_per_sec = run.PerSecond();
  row.p50_ms = Percentile(run.latency_ns, 0.50);
  row.p99_ms = Percentile(run.latency_ns, 0.99);
  double agents_cpu = 0;
  for (size_t i = 1; i < run.cpu.size(); ++i) agents_cpu += run.cpu[i];
  row.server_us = run.PerCall(run.cpu[0]);
  row.agent_us = run.PerCall(agents_cpu);
  row.bench_us = run.PerCall(run.self_cpu);
  row.errors = run.errors;
  row.first_error = std::move(run.first_error);
  return row;
}

const char* Verdict(bool met) { return met ? "goal met" : "goal not met"; }

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = OptionsOrExit(argc, argv, ParseOptions, Usage);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  std::printf("product_bench: %s, %d agent(s), %s, %u cores\n", o.tarvo.c_str(),
              o.agents, o.nginx.c_str(), std::thread::hardware_concurrency());
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::fflush(stdout);

  TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "product_bench: no temporary folder: %s\n",
                 std::strerror(errno));
    return 1;
  }

  // Declared before the children, so the callers' connections end before
  // the processes they talk to.
  Relay relay;
  std::vector<std::unique_ptr<Child>> agents;
  Child nginx;
  tarvo::net::IoThread io(o.threads);

  Relay::Options ro;
  ro.tarvo = o.tarvo;
  ro.stop_grace = kStopGrace;
  if (!relay.Start(ro)) {
    std::fprintf(stderr, "product_bench: the relay did not start:\n%s\n",
                 relay.Log().c_str());
    return 1;
  }

  Target product;
  product.port = relay.port();
  std::vector<pid_t> agent_pids;
  std::string reply_body;
  for (int i = 0; i < o.agents; ++i) {
    agents.push_back(std::make_unique<Child>());
    std::string code =
        StartAgent(*agents.back(), o, dir.path(), i, relay.port());
    if (code.empty()) {
      std::fprintf(stderr,
                   "product_bench: agent %d gave no session code:\n%s\n", i,
                   agents.back()->Log().c_str());
      return 1;
    }
    std::string why;
    auto text = ProbeSysinfo(relay.port(), code, &reply_body, &why);
    if (!text || (i > 0 && *text != product.sysinfo_text)) {
      std::fprintf(stderr, "product_bench: agent %d: %s\n", i,
                   text ? "answers differ between agents" : why.c_str());
      return 1;
    }
    product.sysinfo_text = *text;
    product.codes.push_back(std::move(code));
    agent_pids.push_back(agents.back()->pid());
  }

  // nginx answers the agents' own reply body and takes a request of the
  // size of a call.
  Target fixed;
  fixed.port = FreePort();
  std::replace(reply_body.begin(), reply_body.end(), '$', '_');
  fixed.fixed_body = reply_body;
  fixed.fixed_request = CallBody(1, "sysinfo", product.codes[0], nullptr);
  if (!StartNginx(nginx, o, dir.path(), fixed.port, fixed.fixed_body)) {
    std::fprintf(stderr, "product_bench: nginx did not start:\n%s%s\n",
                 nginx.Log().c_str(),
                 ReadFile(dir.path() + "/nginx-error.log").c_str());
    return 1;
  }
  std::printf(
      "Answer: %zu bytes of JSON-RPC result; %g s warm-up, %g s measured per "
      "row.\n\n",
      fixed.fixed_body.size(), o.warmup, o.seconds);
  std::printf("%8s %6s %9s %8s %8s %12s %12s %12s %7s\n", "callers", "target",
              "calls/s", "p50 ms", "p99 ms", "server us/op", "agent us/op",
              "bench us/op", "errors");

  bool ok = true;
  std::vector<std::pair<Row, Row>> rows;  // nginx, tarvo
  auto print = [&ok](const Row& r) {
    std::printf(
        "%8d %6s %9.0f %8.3f %8.3f %12.1f %12s %12.1f %7" PRIu64 "\n",
        r.callers, r.name.c_str(), r.calls_per_sec, r.p50_ms, r.p99_ms,
        r.server_us,
        r.name == "nginx" ? "-" : std::to_string(int(r.agent_us + 0.5)).c_str(),
        r.bench_us, r.errors);
    if (r.errors) {
      std::printf("  first error: %s\n", r.first_error.c_str());
      ok = false;
    }
    std::fflush(stdout);
  };
  for (int m : o.callers) {
    for (int round = 0; round < o.rounds && ok; ++round) {
      Row n = RunLevel(io.executor(), "nginx", fixed, nginx.pid(), {}, m, o);
      print(n);
      Row t = RunLevel(io.executor(), "tarvo", product, relay.pid(), agent_pids,
                       m, o);
      print(t);
      rows.emplace_back(std::move(n), std::move(t));
      if (!relay.Alive() || !nginx.Alive() ||
          std::any_of(agents.begin(), agents.end(),
                      [](auto& a) { return !a->Alive(); })) {
        std::printf("a process under test ended during the run\n");
        ok = false;
      }
    }
    if (!ok) break;
  }
  std::printf(
      "\nserver us/op: CPU time (user+system) per call of nginx or of the "
      "relay; agent us/op:\nof all agents together; bench us/op: this "
      "process (callers). Latency is the whole\nround trip as a caller sees "
      "it.\n\nRatios to nginx in the same run (goals: CPU <= 4x, p50 <= 4x at "
      "1 caller,\ncalls/s >= 0.25x at 64 callers)%s:\n",
      o.rounds > 1 ? "; each the median of its rounds' ratios, which follow it"
                   : "");
  for (int m : o.callers) {
    // Each round's ratio comes from its own pair of rows.
    std::vector<double> relay, agent, p50, rate;
    for (const auto& [n, t] : rows) {
      if (t.callers != m) continue;
      relay.push_back(Ratio(t.server_us, n.server_us));
      agent.push_back(Ratio(t.agent_us, n.server_us));
      p50.push_back(Ratio(t.p50_ms, n.p50_ms));
      rate.push_back(Ratio(t.calls_per_sec, n.calls_per_sec));
    }
    if (relay.empty()) continue;
    const char* sep = ": ";
    auto figure = [&o, &sep](const char* what, std::vector<double> v,
                             bool ok_below, double goal, const char* fmt) {
      std::sort(v.begin(), v.end());
      // The lower middle for an even count: no figure that was not measured.
      const double mid = v[(v.size() - 1) / 2];
      std::printf("%s%s ", sep, what);
      sep = ", ";
      std::printf(fmt, mid);
      std::printf("x (%s)", Verdict(ok_below ? mid <= goal : mid >= goal));
      if (o.rounds > 1) {
        std::printf(" [");
        for (size_t i = 0; i < v.size(); ++i) {
          if (i) std::printf(" ");
          std::printf(fmt, v[i]);
        }
        std::printf("]");
      }
    };
    std::printf("  %d caller%s", m, m == 1 ? "" : "s");
    figure("relay CPU/call", relay, true, 4, "%.1f");
    figure("agent CPU/call", agent, true, 4, "%.1f");
    if (m == 1) figure("p50", p50, true, 4, "%.1f");
    if (m == 64) figure("calls/s", rate, false, 0.25, "%.2f");
    std::printf("\n");
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
