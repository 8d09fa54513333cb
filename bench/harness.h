// Shared pieces of the relay soak and attack tools: the relay as a child
// process, readings from /proc, blocking loopback sockets, and a WebSocket
// agent whose socket the tool owns, so that it can drop or reset it the way a
// dying machine or a broken network would.
//
// Linux only (/proc, SO_LINGER resets). Loopback traffic only.

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/ws.h"  // IoThread
#include "proto/wire.h"

namespace tarvo_bench {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The agent's close reason when its operator ends the session.
inline constexpr const char* kAgentExitReason = "授权进程退出";

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A "Key:  N kB" line of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 if
// the process is gone.
inline long StatusKiB(pid_t pid, const char* key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  const size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}
inline long RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
inline long HwmKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

// User + system CPU seconds of a process, from /proc/PID/stat.
inline double CpuSeconds(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Starts `args` with standard output and error on `log` (closed here) and
// standard input on /dev/null. The child must not outlive the tool, nor take
// the machine's memory (`memory_cap_mib`, 0: no cap) or write a core file
// when an attack breaks it. Returns the pid, or -1.
inline pid_t SpawnLogged(std::vector<std::string> args, int log,
                         size_t memory_cap_mib = 0) {
  pid_t pid = fork();
  if (pid < 0) {
    ::close(log);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (memory_cap_mib > 0) {
      rlim_t cap = rlim_t(memory_cap_mib) << 20;
      rlimit as{cap, cap};
      setrlimit(RLIMIT_AS, &as);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  ::close(log);
  return pid;
}

// Samples a process's VmRSS every `every` on a thread of its own; the peak
// is kept even when the process dies before its VmHWM can be read.
class RssSampler {
 public:
  RssSampler(pid_t pid, Millis every)
      : pid_(pid), every_(every), thread_([this] { Loop(); }) {}
  ~RssSampler() {
    done_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  void Loop() {
    while (!done_) {
      long v = RssKiB(pid_);
      if (v > peak_) peak_ = v;
      std::this_thread::sleep_for(every_);
    }
  }
  pid_t pid_;
  Millis every_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The start of a text for a report line, on one line.
inline std::string Excerpt(std::string_view s, size_t n = 160) {
  std::string out;
  for (char c : s.substr(0, n)) out += (c == '\r' || c == '\n') ? ' ' : c;
  if (s.size() > n) out += "...";
  return out;
}

// Sets the process's peak resident size (VmHWM) back to its current size.
inline bool ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return bool(f);
}

// Raises the open-file limit to the hard limit (the relay child inherits it).
inline rlim_t RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

inline sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A free loopback port (released again; the relay binds it right after).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// --- blocking sockets ------------------------------------------------------

// A blocking TCP connection to the relay, with send and receive time limits.
class RawSocket {
 public:
  RawSocket() = default;
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~RawSocket() { Close(); }

  // Connects to 127.0.0.1:port, from `bind_ip` when given.
  bool Connect(int port, Millis limit = 5s, const char* bind_ip = nullptr) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    SetLimit(limit);
    if (bind_ip) {
      sockaddr_in b = Loopback(0, bind_ip);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        Close();
        return false;
      }
    }
    sockaddr_in a = Loopback(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  void SetLimit(Millis limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Sends everything; false when the peer closed or the time limit passed.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One recv; 0 at the peer's end, -1 on error or time-out.
  ssize_t RecvSome(char* buf, size_t n) {
    for (;;) {
      ssize_t r = recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What came back for one request on a RawSocket.
struct RawResponse {
  int status = 0;       // 0: no status line
  std::string headers;  // the header block
  std::string body;     // cut at the caller's bound
  std::string error;    // why reading stopped early, "" when complete
};

// Reads one response (status line, headers, a Content-Length body of at most
// `max_body` bytes) within the socket's time limit.
inline RawResponse ReadResponse(RawSocket& s, size_t max_body = 1 << 20) {
  RawResponse r;
  std::string data;
  char buf[16 * 1024];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = s.RecvSome(buf, sizeof buf);
    if (n <= 0) {
      r.error = n == 0 ? "connection closed" : std::strerror(errno);
      if (data.size() >= 12 && data.compare(0, 5, "HTTP/") == 0)
        r.status = std::atoi(data.c_str() + 9);
      return r;
    }
    data.append(buf, static_cast<size_t>(n));
    head_end = data.find("\r\n\r\n");
    if (data.size() > (1 << 20) && head_end == std::string::npos) {
      r.error = "header too long";
      return r;
    }
  }
  if (data.compare(0, 5, "HTTP/") != 0 || data.size() < 12) {
    r.error = "not an HTTP response";
    return r;
  }
  r.status = std::atoi(data.c_str() + 9);
  r.headers = data.substr(0, head_end);
  r.body = data.substr(head_end + 4);
  size_t length = 0;
  std::string lower = r.headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
    length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
  length = std::min(length, max_body);
  while (r.body.size() < length) {
    ssize_t n = s.RecvSome(buf, sizeof buf);
    if (n <= 0) {
      r.error = n == 0 ? "connection closed" : std::strerror(errno);
      break;
    }
    r.body.append(buf, static_cast<size_t>(n));
  }
  if (r.body.size() > length) r.body.resize(length);
  return r;
}

// One blocking GET /healthz; true on status 200.
inline bool Healthy(int port, Millis limit = 2s) {
  RawSocket s;
  if (!s.Connect(port, limit)) return false;
  std::string req =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  if (!s.SendAll(req)) return false;
  return ReadResponse(s, 64).status == 200;
}

// A POST /mcp request with a JSON body, as an MCP client sends it.
inline std::string McpRequest(int port, std::string_view body,
                              std::string_view extra_headers = "") {
  std::string r =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n";
  r += extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// A tools/call body for `tool` on session `code`, with a "command" argument
// when one is given.
inline std::string CallBody(uint64_t id, const std::string& tool,
                            const std::string& code,
                            const std::string* command) {
  std::string b = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":")" + tool +
                  R"(","arguments":{"machine":")" + code + "\"";
  if (command) b += R"(,"command":")" + *command + "\"";
  return b + "}}}";
}

// The tool result of a response: its text and error flag; nothing when the
// response is not a tool result for request `id`.
inline std::optional<std::pair<std::string, bool>> ToolResult(
    const http::response<http::string_body>& res, uint64_t id,
    std::string* why) {
  if (res.result() != http::status::ok) {
    *why =
        "HTTP " + std::to_string(res.result_int()) + ": " + Excerpt(res.body());
    return std::nullopt;
  }
  auto j = tarvo::json::ParseOrdered(res.body());
  if (!j || !j->is_object()) {
    *why = "not JSON: " + Excerpt(res.body());
    return std::nullopt;
  }
  auto rid = j->find("id");
  if (rid == j->end() || !rid->is_number_unsigned() ||
      rid->get<uint64_t>() != id) {
    *why = "answer to another request: " + Excerpt(res.body());
    return std::nullopt;
  }
  auto r = j->find("result");
  if (r == j->end() || !r->is_object()) {
    *why = "no result: " + Excerpt(res.body());
    return std::nullopt;
  }
  auto err = r->find("isError");
  auto content = r->find("content");
  if (err == r->end() || !err->is_boolean() || content == r->end() ||
      !content->is_array() || content->size() != 1 ||
      !(*content)[0].is_object() || !(*content)[0].contains("text") ||
      !(*content)[0]["text"].is_string()) {
    *why = "malformed tool result: " + Excerpt(res.body());
    return std::nullopt;
  }
  return std::pair{(*content)[0]["text"].get<std::string>(), err->get<bool>()};
}

// A keep-alive POST /mcp as an MCP client sends it; the caller sets the body
// and prepares the payload for each call.
inline http::request<http::string_body> McpPost(int port) {
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  req.keep_alive(true);
  return req;
}

// Connects an MCP caller's stream to 127.0.0.1:port within `limit`.
inline asio::awaitable<beast::error_code> ConnectCaller(
    beast::tcp_stream& stream, int port, Millis limit) {
  stream.expires_after(limit);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<unsigned short>(port));
  auto [ec] =
      co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// The loopback address machine `i` dials from (127.1.0.1, 127.1.0.2, ...):
// real machines come from their own addresses, and the relay caps what one
// address may hold.
inline std::string MachineIp(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Command-line options of the form "--name value", each bound to a variable.
class Flags {
 public:
  using Setter = std::function<bool(const std::string&)>;

  void Add(std::string name, std::string* v) {
    Add(std::move(name), [v](const std::string& s) { return *v = s, true; });
  }
  void Add(std::string name, int* v) {
    Add(std::move(name),
        [v](const std::string& s) { return *v = std::stoi(s), true; });
  }
  void Add(std::string name, long* v) {
    Add(std::move(name),
        [v](const std::string& s) { return *v = std::stol(s), true; });
  }
  void Add(std::string name, double* v) {
    Add(std::move(name),
        [v](const std::string& s) { return *v = std::stod(s), true; });
  }
  // For a value that needs more than a conversion; false refuses it.
  void Add(std::string name, Setter set) {
    set_[std::move(name)] = std::move(set);
  }

  // False when the command line is not well formed: an unknown name, a
  // missing or bad value; "-h" or "--help" sets *help.
  bool Parse(int argc, char** argv, bool* help) const {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-h" || a == "--help") {
        *help = true;
        return false;
      }
      auto it = set_.find(a);
      if (it == set_.end() || i + 1 >= argc) return false;
      try {
        if (!it->second(argv[++i])) return false;
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  }

 private:
  std::map<std::string, Setter> set_;
};

// The options `parse(argc, argv, &help)` makes of the command line; on -h or
// --help the usage goes to stdout and the tool ends (0), on a command line it
// cannot parse to stderr (2).
// "1,8,64" into counts of 1 to 1000; false for anything else.
inline bool ParseCounts(const std::string& v, std::vector<int>* out) {
  out->clear();
  std::istringstream in(v);
  for (std::string c; std::getline(in, c, ',');) {
    int m = 0;
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), m);
    if (ec != std::errc() || end != c.data() + c.size() || m < 1 || m > 1000)
      return false;
    out->push_back(m);
  }
  return !out->empty();
}

template <class Parse>
auto OptionsOrExit(int argc, char** argv, Parse parse, void (*usage)(FILE*)) {
  bool help = false;
  auto o = parse(argc, argv, &help);
  if (!o) {
    usage(help ? stdout : stderr);
    std::exit(help ? 0 : 2);
  }
  return *std::move(o);
}

// "exit 0", "signal 6 (Aborted)".
inline std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}

// --- keep-alive MCP callers ------------------------------------------------

enum Phase : int { kWarmup, kMeasure, kStop };

// What the callers of one row send and expect: the body of call `k` (from 1)
// of caller `index`, and why an answer is not the expected one ("" when it
// is).
struct CallPlan {
  int port = 0;
  std::function<std::string(int index, uint64_t k)> body;
  std::function<std::string(const http::response<http::string_body>&,
                            uint64_t k)>
      check;
};

struct CallLevel {
  CallPlan plan;
  std::atomic<int> phase{kWarmup};
  std::vector<std::vector<uint32_t>> latency_ns;  // per caller, measured only
  std::atomic<uint64_t> errors{0};
  std::mutex mu;
  std::string first_error;

  void Failure(std::string what) {
    errors++;
    std::lock_guard lk(mu);
    if (first_error.empty()) first_error = std::move(what);
  }
};

// One caller: calls one after the other on one connection until the row
// stops, each exchange bounded by `step_limit`, at most `max_calls`.
inline asio::awaitable<void> RunCaller(std::shared_ptr<CallLevel> lv, int index,
                                       Millis step_limit, uint64_t max_calls) {
  const CallPlan& p = lv->plan;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (auto ec = co_await ConnectCaller(stream, p.port, step_limit)) {
    lv->Failure("connect: " + ec.message());
    co_return;
  }
  auto req = McpPost(p.port);
  beast::flat_buffer buf;
  auto& lat = lv->latency_ns[index];
  for (uint64_t k = 0; k < max_calls && lv->phase != kStop; ++k) {
    req.body() = p.body(index, k + 1);
    req.prepare_payload();
    http::response<http::string_body> res;
    auto t0 = SteadyClock::now();
    stream.expires_after(step_limit);
    auto [wec, wn] = co_await http::async_write(
        stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      lv->Failure("write: " + wec.message());
      co_return;
    }
    auto [rec, rn] = co_await http::async_read(
        stream, buf, res, asio::as_tuple(asio::use_awaitable));
    auto t1 = SteadyClock::now();
    if (rec) {
      lv->Failure("read: " + rec.message());
      co_return;
    }
    if (auto why = p.check(res, k + 1); !why.empty()) {
      lv->Failure(std::move(why));
      co_return;
    }
    if (lv->phase == kMeasure) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      lat.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

inline double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i] / 1e6;
}

// The measured part of one row.
struct CallRun {
  std::vector<uint32_t> latency_ns;  // of every measured call
  double wall = 0;                   // seconds measured
  std::vector<double> cpu;           // CPU seconds of each watched process
  double self_cpu = 0;               // of this process
  uint64_t errors = 0;
  std::string first_error;

  double PerSecond() const { return wall > 0 ? latency_ns.size() / wall : 0; }
  // Microseconds of CPU per measured call.
  double PerCall(double seconds) const {
    return latency_ns.empty() ? 0 : 1e6 * seconds / latency_ns.size();
  }
};

struct CallLimits {
  Millis step = 10s;                // one connect or HTTP exchange
  Millis drain = 20s;               // callers finishing after the row
  uint64_t max_calls = 10'000'000;  // per caller
};

// `callers` callers on `plan`: `warmup` seconds unmeasured, then `seconds`
// measured, with the CPU time of `watched` read before and after.
inline CallRun RunCallers(asio::any_io_executor ex, CallPlan plan, int callers,
                          double warmup, double seconds,
                          const std::vector<pid_t>& watched,
                          CallLimits limits = {}) {
  auto lv = std::make_shared<CallLevel>();
  lv->plan = std::move(plan);
  lv->latency_ns.resize(callers);
  for (auto& l : lv->latency_ns) l.reserve(1 << 16);

  std::vector<std::future<void>> running;
  for (int i = 0; i < callers; ++i)
    running.push_back(asio::co_spawn(
        asio::make_strand(ex), RunCaller(lv, i, limits.step, limits.max_calls),
        asio::use_future));
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

  auto cpu_now = [&watched] {
    std::vector<double> v;
    for (pid_t p : watched) v.push_back(CpuSeconds(p));
    return v;
  };
  auto cpu0 = cpu_now();
  double self0 = SelfCpuSeconds();
  auto t0 = SteadyClock::now();
  lv->phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  lv->phase = kStop;
  auto t1 = SteadyClock::now();
  auto cpu1 = cpu_now();
  double self1 = SelfCpuSeconds();

  auto until = SteadyClock::now() + limits.drain;
  bool drained = true;
  for (auto& r : running)
    if (r.wait_until(until) != std::future_status::ready) {
      lv->Failure("callers did not finish after the row");
      drained = false;
      break;
    }

  CallRun run;
  if (drained)  // a caller still running still owns its latencies
    for (auto& l : lv->latency_ns)
      run.latency_ns.insert(run.latency_ns.end(), l.begin(), l.end());
  run.wall = std::chrono::duration<double>(t1 - t0).count();
  for (size_t i = 0; i < watched.size(); ++i)
    run.cpu.push_back(cpu1[i] - cpu0[i]);
  run.self_cpu = self1 - self0;
  run.errors = lv->errors;
  std::lock_guard lk(lv->mu);
  run.first_error = lv->first_error;
  return run;
}

// --- the relay -------------------------------------------------------------

// The relay under test, a child process on a free loopback port.
class Relay {
 public:
  struct Options {
    std::string tarvo;
    int max_sessions = 0;     // 0: the relay's default
    long memory_cap_mib = 0;  // address-space limit of the child; 0: none
    Millis stop_grace = 15s;  // SIGTERM, then SIGKILL after this
    std::string assets;       // --assets; empty: the relay's default
  };

  ~Relay() {
    Stop();
    if (!log_.empty()) unlink(log_.c_str());
  }

  bool Start(const Options& o) {
    opts_ = o;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) continue;
      if (StartOn()) return true;
      Stop();
    }
    return false;
  }

  // SIGTERM (orderly shut-down), then SIGKILL once the grace has passed.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitExit(opts_.stop_grace)) {
      kill(pid_, SIGKILL);
      WaitExit(5s);
    }
    pid_ = -1;
  }

  // True while the child runs; reaps it (and keeps its status) once it ended.
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = status;
    pid_ = -1;
    return false;
  }

  // Waits up to `limit` for the child to end; true when it has.
  bool WaitExit(Millis limit) {
    auto until = SteadyClock::now() + limit;
    while (Alive()) {
      if (SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::optional<int> exit_status() const { return status_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  bool StartOn() {
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {opts_.tarvo,    "relay",
                                     "--listen",     listen,
                                     "--public-url", "http://" + listen};
    if (opts_.max_sessions > 0) {
      args.push_back("--max-sessions");
      args.push_back(std::to_string(opts_.max_sessions));
    }
    if (!opts_.assets.empty()) {
      args.push_back("--assets");
      args.push_back(opts_.assets);
    }
    char tmpl[] = "/tmp/tarvo_bench_relay_XXXXXX";
    int log = mkstemp(tmpl);
    if (log < 0) return false;
    if (!log_.empty()) unlink(log_.c_str());  // an earlier attempt's
    log_ = tmpl;
    status_.reset();
    pid_ = SpawnLogged(std::move(args), log, opts_.memory_cap_mib);
    if (pid_ < 0) return false;
    auto until = SteadyClock::now() + 10s;
    while (SteadyClock::now() < until) {
      if (!Alive()) return false;
      if (Healthy(port_, 500ms)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Options opts_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  std::string log_;
};

// --- a WebSocket agent -----------------------------------------------------

inline std::string HelloText(const std::string& session_id = "",
                             const std::string& key = "") {
  tarvo::proto::Hello h;
  h.version = tarvo::proto::kProtocolVersion;
  if (!session_id.empty()) h.resume = tarvo::proto::Resume{session_id, key};
  return tarvo::proto::Encode(tarvo::proto::Envelope{tarvo::proto::kHello, "",
                                                     tarvo::proto::ToJson(h)});
}

// The first thing a relay said after a hello.
struct HelloReply {
  enum Kind { kWelcome, kRefused, kOther, kNothing } kind = kNothing;
  tarvo::proto::Welcome welcome;
  tarvo::proto::Error refusal;
  std::string detail;  // what came instead (a close, a read error, ...)
};

// A client WebSocket on /agent. Every method runs on the agent's strand; from
// elsewhere go through Run (or asio::post for Drop and Reset).
class WsAgent : public std::enable_shared_from_this<WsAgent> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit WsAgent(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), ws_(strand_) {}

  const asio::any_io_executor& strand() const { return strand_; }

  // Runs `op` on the strand and gives its result to a coroutine elsewhere.
  template <class T>
  asio::awaitable<T> Run(asio::awaitable<T> op) {
    co_return co_await asio::co_spawn(strand_, std::move(op),
                                      asio::use_awaitable);
  }

  // Connects to the relay (from `bind_ip` when not empty) and upgrades on
  // /agent within `limit`. Returns "" or the failure.
  asio::awaitable<std::string> Connect(int port, std::string bind_ip,
                                       Duration limit) {
    auto self = shared_from_this();
    auto& s = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    if (!bind_ip.empty()) {
      s.socket().open(tcp::v4(), ec);
      if (!ec)
        s.socket().bind(tcp::endpoint(asio::ip::make_address_v4(bind_ip), 0),
                        ec);
      if (ec) co_return "bind " + bind_ip + ": " + ec.message();
    }
    s.expires_after(limit);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                     static_cast<unsigned short>(port));
    auto [cec] =
        co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      closed_ = true;
      co_return "connect: " + cec.message();
    }
    s.socket().set_option(tcp::no_delay(true), ec);
    ws_.auto_fragment(false);
    ws_.read_message_max(32u << 20);
    auto [hec] = co_await ws_.async_handshake(
        "127.0.0.1:" + std::to_string(port), "/agent",
        asio::as_tuple(asio::use_awaitable));
    if (hec) {
      Drop();
      co_return "upgrade: " + hec.message();
    }
    if (!closed_) s.expires_never();
    co_return "";
  }

  // Reads one message within `limit` (zero: no limit). On failure returns
  // nothing and sets `why` (a close frame reads "close 1009 ...").
  asio::awaitable<std::optional<std::string>> Read(Duration limit,
                                                   std::string* why) {
    auto self = shared_from_this();
    auto& s = beast::get_lowest_layer(ws_);
    if (closed_) {
      if (why) *why = "closed";
      co_return std::nullopt;
    }
    if (limit.count() > 0) s.expires_after(limit);
    beast::flat_buffer buf;
    auto [ec, n] =
        co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (limit.count() > 0 && !closed_) s.expires_never();
    if (ec) {
      if (why) {
        const auto& cr = ws_.reason();
        if (ec == websocket::error::closed ||
            cr.code != websocket::close_code::none)
          *why =
              "close " + std::to_string(int(cr.code)) +
              (cr.reason.empty() ? "" : " " + std::string(cr.reason.c_str()));
        else if (ec == beast::error::timeout)
          *why = "no message within the time limit";
        else
          *why = ec.message();
      }
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }

  // Queues one text message; messages go out whole, in order.
  void Send(std::string text) {
    if (closed_) return;
    out_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, WriteLoop(shared_from_this()), asio::detached);
    }
  }

  // Sends a hello and reads the reply within `limit`.
  asio::awaitable<HelloReply> Hello(std::string text, Duration limit) {
    Send(std::move(text));
    HelloReply r;
    std::string why;
    auto msg = co_await Read(limit, &why);
    if (!msg) {
      r.detail = why;
      co_return r;
    }
    auto env = tarvo::proto::ParseEnvelope(*msg);
    if (env && env->type == tarvo::proto::kWelcome && env->Decode(r.welcome) &&
        !r.welcome.session_id.empty()) {
      r.kind = HelloReply::kWelcome;
    } else if (env && env->type == tarvo::proto::kError &&
               env->Decode(r.refusal)) {
      r.kind = HelloReply::kRefused;
    } else {
      r.kind = HelloReply::kOther;
      r.detail = msg->substr(0, 200);
    }
    co_return r;
  }

  // Ends the connection without a close frame (FIN).
  void Drop() {
    if (closed_) return;
    closed_ = true;
    out_.clear();
    beast::get_lowest_layer(ws_).close();
  }

  // Ends the connection with a TCP reset.
  void Reset() {
    if (closed_) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::socket_base::linger(true, 0), ec);
    Drop();
  }

  // Ends the session as an agent does: close 1000 "授权进程退出", waiting at
  // most `limit` for the relay's answer. A read may be outstanding.
  asio::awaitable<bool> CloseNormal(Duration limit) {
    auto self = shared_from_this();
    if (closed_) co_return false;
    beast::get_lowest_layer(ws_).expires_after(limit);
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(websocket::close_code::normal,
                                kAgentExitReason),
        asio::as_tuple(asio::use_awaitable));
    Drop();
    co_return !ec;
  }

  bool closed() const { return closed_; }

 private:
  asio::awaitable<void> WriteLoop(std::shared_ptr<WsAgent> /*keep*/) {
    while (!out_.empty() && !closed_) {
      std::string t = std::move(out_.front());
      out_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(
          asio::buffer(t), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out_.clear();
        break;
      }
    }
    writing_ = false;
  }

  asio::any_io_executor strand_;
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace tarvo_bench
