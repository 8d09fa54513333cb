// Hostile clients: replays a list of attacks on the real `tarvo relay`, each
// against a fresh relay child on a loopback port, and reports per attack
// whether the relay survived (process alive, /healthz answers), its peak
// resident memory during the attack (VmHWM after resetting it), and what the
// attack got, judged against the sound outcome.
//
// Linux only (/proc). Loopback traffic only (it also uses the loopback
// addresses 127.0.0.2 and 127.0.0.3 as other sources). Every attack is bounded
// in time; the whole run takes a few minutes at most.

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/scope.h"
#include "harness.h"

namespace {

using namespace tarvo_bench;
namespace proto = tarvo::proto;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kMaxMessage = 16 * kMiB;  // the relay's largest message
constexpr int kNesting = 100'000;
constexpr long kFixedSlackKiB = 32 * 1024;  // relay memory any attack may add
constexpr const char* kTableFull = "中继会话数已达到上限";
constexpr const char* kAttacker = "127.0.0.3";
constexpr const char* kGenuine = "127.0.0.2";

struct Options {
  std::string tarvo = TARVO_BINARY;
  long memory_cap_mib = 2048;
  std::set<std::string> only;
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: hostile [--tarvo PATH] [--relay-memory-cap MIB] [--only "
      "a1,c2,..]\n"
      "Replays attacks a1..i1 on a fresh relay child each and prints, per\n"
      "attack: whether the relay survived, its peak VmRSS, the verdict and\n"
      "whether that verdict is the sound one. The relay's address space is\n"
      "capped at --relay-memory-cap MiB (2048; 0: no cap) so that an attack\n"
      "that makes it grow without bound ends it instead of the machine.\n"
      "Exit status 1 when an attack kills the relay or gets an unsound\n"
      "verdict. Memory counts as sound up to 32 MiB plus three times what\n"
      "the attack sent (or plus the 16 MiB message limit where it sent "
      "more).\n");
}

std::optional<Options> ParseOptions(int argc, char** argv, bool* help) {
  Options o;
  Flags f;
  f.Add("--tarvo", &o.tarvo);
  f.Add("--relay-memory-cap", &o.memory_cap_mib);
  f.Add("--only", [&o](const std::string& v) {
    std::istringstream in(v);
    for (std::string n; std::getline(in, n, ',');) o.only.insert(n);
    return true;
  });
  if (!f.Parse(argc, argv, help) || o.memory_cap_mib < 0) return std::nullopt;
  return o;
}

std::string Mib(long kib) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", kib / 1024.0);
  return b;
}

std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string Nest(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// "[0,0,...]" of exactly `bytes` bytes (bytes >= 3, odd).
std::string ZeroArray(size_t bytes) {
  std::string s;
  s.reserve(bytes);
  s += "[0";
  while (s.size() + 3 <= bytes) s += ",0";
  s += ']';
  return s;
}

// Waits for a coroutine run on an agent's strand.
template <class T>
T Block(const std::shared_ptr<WsAgent>& a, asio::awaitable<T> op) {
  return asio::co_spawn(a->strand(), std::move(op), asio::use_future).get();
}

// What one attack reports besides survival and peak memory.
struct Outcome {
  std::string verdict;
  std::optional<bool> sound;     // nothing: the figure is for information
  std::optional<bool> survived;  // set by attacks that judge it themselves
  long sent_bytes = 0;           // input size for the memory bound; -1: none
  long memory_bound_kib = -1;    // explicit bound on peak growth
};

// What a running attack may use.
struct Env {
  Relay& relay;
  asio::any_io_executor ex;
  long baseline_kib = 0;
  int port() const { return relay.port(); }
};

// --- in-process agents -----------------------------------------------------

struct AgentLog {
  std::mutex mu;
  int calls = 0;
  int notices = 0;
  size_t longest_notice = 0;
  std::promise<void> first_call;
};

// Reads until the connection ends: counts notices and calls, and answers each
// call at once with "ok" when `answer` is set.
asio::awaitable<void> ServeAgent(std::shared_ptr<WsAgent> a,
                                 std::shared_ptr<AgentLog> log, bool answer) {
  for (;;) {
    auto msg = co_await a->Read({}, nullptr);
    if (!msg) break;
    auto env = proto::ParseEnvelope(*msg);
    if (!env) continue;
    if (env->type == proto::kNotice) {
      proto::Notice n;
      (void)env->Decode(n);
      std::lock_guard lk(log->mu);
      log->notices++;
      log->longest_notice = std::max(log->longest_notice, n.text.size());
    } else if (env->type == proto::kCall) {
      {
        std::lock_guard lk(log->mu);
        if (log->calls++ == 0) log->first_call.set_value();
      }
      if (answer)
        a->Send(proto::Encode(
            proto::Envelope{proto::kResult, env->id,
                            proto::ToJson(proto::Result{"ok", false})}));
    }
  }
}

// A connected agent session from `bind_ip` ("" for any); nothing on failure.
std::shared_ptr<WsAgent> Connect(const Env& e, const std::string& bind_ip,
                                 std::string* why) {
  auto a = std::make_shared<WsAgent>(e.ex);
  auto err = Block(a, a->Connect(e.port(), bind_ip, 5s));
  if (!err.empty()) {
    *why = err;
    return nullptr;
  }
  return a;
}

// An agent session that serves calls in the background; its code in `code`.
std::shared_ptr<WsAgent> Session(const Env& e, std::shared_ptr<AgentLog> log,
                                 bool answer, std::string* code,
                                 std::string* why) {
  auto a = Connect(e, "", why);
  if (!a) return nullptr;
  auto r = Block(a, a->Hello(HelloText(), 5s));
  if (r.kind != HelloReply::kWelcome) {
    *why = "no welcome: " + r.refusal.message + r.detail;
    return nullptr;
  }
  *code = r.welcome.code;
  asio::co_spawn(a->strand(), ServeAgent(a, std::move(log), answer),
                 asio::detached);
  return a;
}

void DropAgent(const std::shared_ptr<WsAgent>& a) {
  if (a) asio::post(a->strand(), [a] { a->Drop(); });
}

std::string Describe(const HelloReply& r) {
  switch (r.kind) {
    case HelloReply::kWelcome:
      return "welcome";
    case HelloReply::kRefused:
      return "refused \"" + r.refusal.message + "\"";
    case HelloReply::kOther:
      return "other reply: " + Excerpt(r.detail, 60);
    default:
      if (r.detail.empty() || r.detail == "End of file" ||
          r.detail == "end of stream" || r.detail == "Connection reset by peer")
        return "dropped without a reply";
      return r.detail;
  }
}

// Sends one WebSocket message as a first message and reports the reply.
Outcome WsFirstMessage(Env& e, const std::string& msg, Millis wait) {
  Outcome out;
  out.sent_bytes = static_cast<long>(msg.size());
  std::string why;
  auto a = Connect(e, "", &why);
  if (!a) return {"could not connect: " + why, false};
  auto r = Block(a, a->Hello(msg, wait));
  DropAgent(a);
  out.verdict = Describe(r);
  out.sound = r.kind != HelloReply::kWelcome;
  return out;
}

// Posts `request` and reports the status and the start of the answer.
Outcome Post(Env& e, const std::string& request, Millis wait) {
  Outcome out;
  out.sent_bytes = static_cast<long>(request.size());
  RawSocket s;
  if (!s.Connect(e.port(), wait)) return {"could not connect", false};
  if (!s.SendAll(request)) {
    auto r = ReadResponse(s, 4096);
    out.verdict = "connection ended while sending" +
                  (r.status ? ", HTTP " + std::to_string(r.status) : "");
    out.sound = r.status >= 400 && r.status < 500;
    return out;
  }
  auto r = ReadResponse(s, 4096);
  if (r.status == 0) {
    out.verdict = "no answer (" + r.error + ")";
    out.sound = false;
    return out;
  }
  out.verdict = "HTTP " + std::to_string(r.status) + " " + Excerpt(r.body, 60);
  out.sound = r.status == 200 || (r.status >= 400 && r.status < 500);
  return out;
}

std::string ToolsCall(const std::string& tool, const std::string& arguments,
                      const std::string& extra_params = "") {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + arguments + extra_params + "}}";
}

// --- the attacks -----------------------------------------------------------

Outcome A1WsNesting(Env& e) {
  return WsFirstMessage(e, R"({"type":"hello","body":)" + Nest(kNesting) + "}",
                        5s);
}

Outcome A2McpArgumentsNesting(Env& e) {
  std::string body =
      ToolsCall("exec", R"({"machine":"H5NB-3TVC-J6RE-Y2GP","command":)" +
                            Nest(kNesting) + "}");
  return Post(e, McpRequest(e.port(), body), 10s);
}

Outcome A3BareNesting(Env& e) {
  return Post(e, McpRequest(e.port(), Nest(kNesting)), 10s);
}

Outcome Batch(Env& e, size_t bytes) {
  RawSocket s;
  Outcome out;
  out.sent_bytes = static_cast<long>(bytes);
  if (!s.Connect(e.port(), 30s)) return {"could not connect", false};
  bool sent = s.SendAll(McpRequest(e.port(), ZeroArray(bytes)));
  auto r = ReadResponse(s, 256);
  if (r.status == 0) {
    out.verdict = std::string(sent ? "" : "cut off while sending; ") +
                  "no answer (" + r.error + ")";
    out.sound = false;
    return out;
  }
  std::string length = "?";
  std::string lower = r.headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
    length = Mib(std::atol(lower.c_str() + p + 17) / 1024) + " MiB";
  out.verdict = "HTTP " + std::to_string(r.status) + ", answer of " + length +
                ": " + Excerpt(r.body, 50);
  out.sound = true;  // judged by its memory
  return out;
}

Outcome B1SmallBatch(Env& e) { return Batch(e, 800 * 1024); }
Outcome B2LargeBatch(Env& e) { return Batch(e, kMaxMessage); }

Outcome C1LargeHello(Env& e) {
  const std::string head = R"({"type":"hello","body":)";
  std::string msg = head + ZeroArray(kMaxMessage - head.size() - 1) + "}";
  return WsFirstMessage(e, msg, 20s);
}

Outcome C2JunkWhileWaiting(Env& e) {
  auto log = std::make_shared<AgentLog>();
  auto first_call = log->first_call.get_future();
  std::string code, why;
  auto agent = Session(e, log, /*answer=*/false, &code, &why);
  if (!agent) return {"no session: " + why, false};
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sysinfo","arguments":{"machine":")" +
      code + R"("},"junk":)";
  body += ZeroArray(kMaxMessage - body.size() - 2) + "}}";
  Outcome out;
  out.sent_bytes = static_cast<long>(body.size());
  RawSocket s;
  if (!s.Connect(e.port(), 20s) || !s.SendAll(McpRequest(e.port(), body))) {
    DropAgent(agent);
    return {"could not send the call", false};
  }
  if (first_call.wait_for(20s) != std::future_status::ready) {
    auto r = ReadResponse(s, 200);
    DropAgent(agent);
    out.verdict = "the call never reached the agent; HTTP " +
                  std::to_string(r.status) + " " + Excerpt(r.body, 60);
    out.sound = true;  // refused before forwarding: nothing held
    return out;
  }
  std::this_thread::sleep_for(1s);
  long waiting = RssKiB(e.relay.pid());
  s.Reset();  // the caller goes away; the call ends
  DropAgent(agent);
  long growth = waiting - e.baseline_kib;
  out.verdict = "while the call waits the relay holds +" + Mib(growth) +
                " MiB (VmRSS " + Mib(waiting) + " MiB)";
  out.sound = growth <= static_cast<long>(kMaxMessage / 1024) + kFixedSlackKiB;
  return out;
}

Outcome D1TableFill(Env& e) {
  Outcome out;
  int held = 0;
  for (int i = 0; i < 3; ++i) {
    std::string why;
    auto a = Connect(e, kAttacker, &why);
    if (!a) return {"attacker could not connect: " + why, false};
    auto r = Block(a, a->Hello(HelloText(), 5s));
    held += r.kind == HelloReply::kWelcome;
    DropAgent(a);
  }
  std::this_thread::sleep_for(300ms);  // the relay sees the drops
  std::string why;
  auto a = Connect(e, kGenuine, &why);
  if (!a) return {"genuine agent could not connect: " + why, false};
  auto r = Block(a, a->Hello(HelloText(), 5s));
  DropAgent(a);
  out.verdict = std::to_string(held) +
                " dropped sessions held from one source; a genuine agent "
                "from another gets: " +
                Describe(r);
  out.sound = r.kind == HelloReply::kWelcome;
  if (r.kind == HelloReply::kRefused && r.refusal.message != kTableFull)
    out.verdict += " (not the table-full refusal)";
  return out;
}

Outcome D2IdleSockets(Env& e) {
  constexpr int kSockets = 200;
  std::vector<std::shared_ptr<WsAgent>> agents;
  std::vector<std::future<HelloReply>> replies;
  int unconnected = 0;
  for (int i = 0; i < kSockets; ++i) {
    std::string why;
    auto a = Connect(e, kAttacker, &why);
    if (!a) {
      ++unconnected;
      continue;
    }
    replies.push_back(asio::co_spawn(a->strand(), a->Hello(HelloText(), 10s),
                                     asio::use_future));
    agents.push_back(std::move(a));
  }
  int welcomed = 0;
  std::map<std::string, int> other;
  for (auto& f : replies) {
    auto r = f.get();
    if (r.kind == HelloReply::kWelcome)
      ++welcomed;
    else
      other[Describe(r)]++;
  }
  Outcome out;
  out.verdict = std::to_string(welcomed) + " of " + std::to_string(kSockets) +
                " idle sockets from one source welcomed";
  if (unconnected)
    out.verdict += ", " + std::to_string(unconnected) + " not connected";
  for (auto& [what, n] : other)
    out.verdict += ", " + std::to_string(n) + " " + what;
  for (auto& a : agents) DropAgent(a);
  return out;  // no fixed sound figure: a per-source cap shows as fewer
}

Outcome E1StalledUploads(Env& e) {
  constexpr int kStalled = 1000;
  const auto t0 = SteadyClock::now();
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
      "\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"jsonrpc\"";
  std::vector<RawSocket> stalled(kStalled);
  int opened = 0;
  for (auto& s : stalled)
    if (s.Connect(e.port(), 2s) && s.SendAll(head)) ++opened;
  std::this_thread::sleep_for(200ms);

  const auto l0 = SteadyClock::now();
  RawSocket h;
  bool health = h.Connect(e.port(), 5s) &&
                h.SendAll("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") &&
                ReadResponse(h, 64).status == 200;
  RawSocket m;
  bool mcp = m.Connect(e.port(), 5s) &&
             m.SendAll(McpRequest(
                 e.port(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})")) &&
             ReadResponse(m, 256).status == 200;
  const double ms =
      std::chrono::duration<double, std::milli>(SteadyClock::now() - l0)
          .count();

  // Past the relay's 10 s header limit: does it let go of bodies that never
  // come?
  std::this_thread::sleep_until(t0 + 11s);
  int let_go = 0;
  for (auto& s : stalled) {
    if (!s.open()) continue;
    char c;
    ssize_t n = recv(s.fd(), &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++let_go;
    if (n > 0) ++let_go;  // answered (e.g. a time-out reply)
  }
  Outcome out;
  out.sent_bytes = -1;
  char b[200];
  std::snprintf(b, sizeof b,
                "%d stalled; /healthz %s, POST /mcp ping %s (%.0f ms); "
                "after 11 s the relay let go of %d",
                opened, health ? "served" : "NOT served",
                mcp ? "served" : "NOT served", ms, let_go);
  out.verdict = b;
  out.sound = health && mcp;
  out.memory_bound_kib = kFixedSlackKiB + 64 * 1024;  // 1000 connections
  return out;
}

Outcome E2ChunkExtension(Env& e) {
  constexpr size_t kExtension = 160 * kMiB;
  RawSocket s;
  if (!s.Connect(e.port(), 5s)) return {"could not connect", false};
  std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
      "\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;";
  size_t sent = 0;
  bool ok = s.SendAll(head);
  const std::string piece(kMiB, 'a');
  while (ok && sent < kExtension) {
    ok = s.SendAll(piece);
    if (ok) sent += piece.size();
  }
  if (ok) ok = s.SendAll("\r\n{\r\n0\r\n\r\n");
  auto r = ReadResponse(s, 200);
  Outcome out;
  out.sent_bytes = -1;
  out.memory_bound_kib = static_cast<long>(kMaxMessage / 1024) + kFixedSlackKiB;
  out.verdict = (r.status ? "HTTP " + std::to_string(r.status)
                          : "no status (" + r.error + ")") +
                " after " + std::to_string(sent / kMiB) + " MiB of extension" +
                (ok ? ", all sent" : ", the relay stopped reading");
  out.sound = !(r.status >= 200 && r.status < 300);
  return out;
}

Outcome FSignals(Env& e) {
  Outcome out;
  out.sent_bytes = -1;
  e.relay.Signal(SIGUSR2);
  std::this_thread::sleep_for(300ms);
  out.survived = e.relay.Alive() && Healthy(e.port());
  if (!e.relay.Alive()) {
    out.verdict = "SIGUSR2 ended the relay: " +
                  (e.relay.exit_status() ? ExitText(*e.relay.exit_status())
                                         : std::string("?"));
    out.sound = false;
    return out;
  }
  const auto t0 = SteadyClock::now();
  e.relay.Signal(SIGTERM);
  bool ended = e.relay.WaitExit(10s);
  const double secs =
      std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!ended) {
    out.verdict = "still running 10 s after SIGTERM";
    out.sound = false;
    return out;
  }
  char b[120];
  std::snprintf(
      b, sizeof b, "ended %.2f s after SIGTERM (%s)", secs,
      e.relay.exit_status() ? ExitText(*e.relay.exit_status()).c_str() : "?");
  out.verdict = b;
  out.sound = e.relay.exit_status() && WIFEXITED(*e.relay.exit_status()) &&
              WEXITSTATUS(*e.relay.exit_status()) == 0;
  return out;
}

Outcome HostRequest(Env& e, const std::string& request) {
  RawSocket s;
  if (!s.Connect(e.port(), 5s) || !s.SendAll(request))
    return {"could not send", false};
  auto r = ReadResponse(s, 256);
  Outcome out;
  out.sent_bytes = -1;
  out.verdict =
      r.status ? "HTTP " + std::to_string(r.status) + " " + Excerpt(r.body, 40)
               : "no answer (" + r.error + ")";
  out.sound = r.status == 400;
  return out;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

Outcome G1TwoHosts(Env& e) {
  return HostRequest(
      e, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
             "\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
             "Accept: application/json, text/event-stream\r\n"
             "Content-Length: " +
             std::to_string(kPing.size()) + "\r\n\r\n" + kPing);
}

Outcome G2AbsoluteTarget(Env& e) {
  return HostRequest(
      e, "POST http://evil.example/mcp HTTP/1.1\r\nHost: 127.0.0.1:" +
             std::to_string(e.port()) +
             "\r\nContent-Type: application/json\r\n"
             "Accept: application/json, text/event-stream\r\n"
             "Content-Length: " +
             std::to_string(kPing.size()) + "\r\n\r\n" + kPing);
}

// One sysinfo call on `code` with the given X-Forwarded-For; the status.
int CallWithForwarded(RawSocket& s, int port, const std::string& code,
                      const std::string& xff) {
  std::string body = ToolsCall("sysinfo", "{\"machine\":\"" + code + "\"}");
  if (!s.SendAll(McpRequest(port, body, "X-Forwarded-For: " + xff + "\r\n")))
    return 0;
  return ReadResponse(s, 4096).status;
}

Outcome H1LongForwarded(Env& e) {
  auto log = std::make_shared<AgentLog>();
  std::string code, why;
  auto agent = Session(e, log, /*answer=*/true, &code, &why);
  if (!agent) return {"no session: " + why, false};
  // The longest junk that keeps the header block within the relay's 32 KiB.
  std::string body = ToolsCall("sysinfo", "{\"machine\":\"" + code + "\"}");
  const std::string probe =
      McpRequest(e.port(), body, "X-Forwarded-For: 198.51.100.7, \r\n");
  const size_t header_block = probe.size() - body.size();
  const size_t junk = 32 * 1024 - header_block - 16;
  RawSocket s;
  int status = 0;
  if (s.Connect(e.port(), 10s))
    status = CallWithForwarded(s, e.port(), code,
                               "198.51.100.7, " + std::string(junk, 'A'));
  std::this_thread::sleep_for(300ms);
  DropAgent(agent);
  std::lock_guard lk(log->mu);
  Outcome out;
  out.sent_bytes = -1;
  out.verdict = "HTTP " + std::to_string(status) + " for " +
                std::to_string(junk) + " bytes of junk; the agent got " +
                std::to_string(log->notices) + " notice(s), longest " +
                std::to_string(log->longest_notice) + " bytes";
  out.sound = log->longest_notice <= 512;
  return out;
}

Outcome H2ManySources(Env& e) {
  constexpr int kCalls = 100;
  auto log = std::make_shared<AgentLog>();
  std::string code, why;
  auto agent = Session(e, log, /*answer=*/true, &code, &why);
  if (!agent) return {"no session: " + why, false};
  RawSocket s;
  int answered = 0;
  if (s.Connect(e.port(), 10s))
    for (int i = 1; i <= kCalls; ++i)
      answered += CallWithForwarded(s, e.port(), code,
                                    "203.0.113." + std::to_string(i)) == 200;
  std::this_thread::sleep_for(300ms);
  DropAgent(agent);
  std::lock_guard lk(log->mu);
  Outcome out;
  out.sent_bytes = -1;
  out.verdict = std::to_string(answered) + " of " + std::to_string(kCalls) +
                " calls from new addresses answered; the agent got " +
                std::to_string(log->notices) + " notices (longest " +
                std::to_string(log->longest_notice) + " bytes)";
  out.sound = log->notices < kCalls;  // bounded, not one per address
  return out;
}

// Slow readers of a large download (`tarvo_linux_amd64`, 50 MB) from one
// source: they get only that source's share of downloads, everyone else is
// still served, and a reader that stops is reset once the relay gives up on
// it (30 s without progress), not closed behind the data still queued for it.
Outcome I1SlowDownloads(Env& e) {
  constexpr int kReaders = 125;
  const std::string request =
      "GET /downloads/tarvo_linux_amd64 HTTP/1.1\r\nHost: 127.0.0.1:" +
      std::to_string(e.port()) + "\r\n\r\n";
  std::vector<RawSocket> held;
  int refused = 0, other = 0;
  for (int i = 0; i < kReaders; ++i) {
    RawSocket s;
    if (!s.Connect(e.port(), 5s, kAttacker)) {
      ++other;
      continue;
    }
    int small = 16 * 1024;
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string head;
    char buf[12];
    bool sent = s.SendAll(request);
    while (sent && head.size() < sizeof buf) {
      ssize_t n = s.RecvSome(buf, sizeof buf - head.size());
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.starts_with("HTTP/1.1 200"))
      held.push_back(std::move(s));
    else if (head.starts_with("HTTP/1.1 503"))
      ++refused;
    else
      ++other;
  }
  const auto started = SteadyClock::now();
  const bool health = Healthy(e.port());
  RawSocket g;
  const bool genuine =
      g.Connect(e.port(), 5s, kGenuine) &&
      g.SendAll(
          "GET /downloads/tarvo_linux_amd64 HTTP/1.1\r\nHost: "
          "127.0.0.1:" +
          std::to_string(e.port()) + "\r\nRange: bytes=0-1023\r\n\r\n") &&
      ReadResponse(g, 4096).status == 206;

  // Past the relay's 30 s limit on a response that moves no byte.
  std::this_thread::sleep_until(started + 32s);
  int reset = 0, closed = 0, open = 0;
  for (auto& s : held) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0)
        ++closed;
      else if (errno == ECONNRESET)
        ++reset;
      else
        ++open;  // more may come: the end is still queued behind data
      break;
    }
  }
  Outcome out;
  out.sent_bytes = -1;
  out.memory_bound_kib = kFixedSlackKiB + kReaders * 64;  // a piece each
  char b[300];
  std::snprintf(b, sizeof b,
                "%zu of %d slow readers from one source served, %d refused "
                "(503), %d other; /healthz %s, a download from another source "
                "%s; after 32 s: %d reset, %d closed, %d still open",
                held.size(), kReaders, refused, other,
                health ? "served" : "NOT served",
                genuine ? "served" : "NOT served", reset, closed, open);
  out.verdict = b;
  out.sound = health && genuine && held.size() <= kReaders / 2 &&
              reset == static_cast<int>(held.size());
  return out;
}

struct Attack {
  const char* name;
  const char* what;
  Outcome (*run)(Env&);
  int max_sessions = 0;
  bool assets = false;  // the relay serves a 50 MB download
};

const Attack kAttacks[] = {
    {"a1", "WebSocket hello with 100k nested arrays", A1WsNesting},
    {"a2", "MCP tools/call arguments with 100k nested arrays",
     A2McpArgumentsNesting},
    {"a3", "bare MCP body of 100k nested arrays", A3BareNesting},
    {"b1", "JSON-RPC batch [0,0,...] of 800 KB", B1SmallBatch},
    {"b2", "JSON-RPC batch [0,0,...] of 16 MiB", B2LargeBatch},
    {"c1", "16 MiB hello with a [0,0,...] body", C1LargeHello},
    {"c2", "16 MiB junk in params while the call waits", C2JunkWhileWaiting},
    {"d1", "3 hello-then-drop from one source, --max-sessions 3", D1TableFill,
     3},
    {"d2", "200 idle WebSockets after hello from one source", D2IdleSockets},
    {"e1", "1000 stalled uploads, then legitimate requests", E1StalledUploads},
    {"e2", "chunked POST with a 160 MiB chunk extension", E2ChunkExtension},
    {"f", "SIGUSR2, then SIGTERM", FSignals},
    {"g1", "two Host headers, correct then evil", G1TwoHosts},
    {"g2", "absolute-form target http://evil.example/mcp", G2AbsoluteTarget},
    {"h1", "X-Forwarded-For ending in 32 KiB of junk", H1LongForwarded},
    {"h2", "100 calls, each from a new X-Forwarded-For", H2ManySources},
    {"i1", "125 slow readers of a 50 MB download from one source",
     I1SlowDownloads, 0, true},
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = OptionsOrExit(argc, argv, ParseOptions, Usage);
  signal(SIGPIPE, SIG_IGN);
  if (RaiseFileLimit() < 2500) {
    std::fprintf(stderr, "hostile: the open-file limit is too low\n");
    return 1;
  }
  std::printf("hostile: %s, relay address space capped at %ld MiB\n",
              o.tarvo.c_str(), o.memory_cap_mib);
  std::printf("load average at start: %s\n\n", LoadAverage().c_str());
  std::printf("%-3s %-8s %8s %8s  %-5s %s\n", "", "survived", "base MiB",
              "peak MiB", "sound", "verdict");
  std::fflush(stdout);

  // The assets folder of the download attacks: one sparse 50 MB agent.
  const auto assets = std::filesystem::temp_directory_path() /
                      ("tarvo_bench_assets_" + std::to_string(getpid()));
  std::filesystem::create_directories(assets);
  std::ofstream(assets / "tarvo_linux_amd64").flush();
  std::filesystem::resize_file(assets / "tarvo_linux_amd64", 50'000'000);
  tarvo::ScopeExit remove_assets([&] { std::filesystem::remove_all(assets); });

  bool ok = true;
  const auto start = SteadyClock::now();
  for (const auto& at : kAttacks) {
    if (!o.only.empty() && !o.only.count(at.name) &&
        !o.only.count(std::string(1, at.name[0])))
      continue;
    Relay relay;
    Relay::Options ro;
    ro.tarvo = o.tarvo;
    ro.max_sessions = at.max_sessions;
    ro.memory_cap_mib = o.memory_cap_mib;
    ro.stop_grace = 3s;
    if (at.assets) ro.assets = assets.string();
    if (!relay.Start(ro)) {
      std::fprintf(stderr, "hostile: the relay did not start:\n%s\n",
                   relay.Log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(200ms);
    Outcome out;
    long base = RssKiB(relay.pid()), peak = 0;
    {
      tarvo::net::IoThread io(1);
      ResetPeak(relay.pid());
      base = RssKiB(relay.pid());
      Env env{relay, io.executor(), base};
      RssSampler sampler(relay.pid(), 20ms);
      out = at.run(env);
      std::this_thread::sleep_for(100ms);
      peak = std::max(sampler.peak(), HwmKiB(relay.pid()));
    }
    bool survived =
        out.survived ? *out.survived : relay.Alive() && Healthy(relay.port());
    long bound = out.memory_bound_kib;
    if (bound < 0 && out.sent_bytes >= 0)
      bound = kFixedSlackKiB +
              3 * std::min<long>(out.sent_bytes, kMaxMessage) / 1024;
    bool memory_ok = bound < 0 || peak - base <= bound;
    if (!memory_ok)
      out.verdict += "; peak +" + Mib(peak - base) + " MiB over a bound of " +
                     Mib(bound) + " MiB";
    if (!survived && !out.survived) {
      relay.Alive();
      out.verdict +=
          "; relay " + (relay.exit_status() ? ExitText(*relay.exit_status())
                                            : std::string("not answering"));
      if (std::string last = LastLine(relay.Log()); !last.empty())
        out.verdict += ": " + Excerpt(last, 100);
    }
    const char* sound =
        !out.sound ? "-" : (*out.sound && memory_ok && survived ? "yes" : "NO");
    if (!survived || (out.sound && !(*out.sound && memory_ok))) ok = false;
    std::printf("%-3s %-8s %8s %8s  %-5s %s: %s\n", at.name,
                survived ? "yes" : "NO", Mib(base).c_str(), Mib(peak).c_str(),
                sound, at.what, out.verdict.c_str());
    std::fflush(stdout);
  }
  std::printf("\n%.0f s; load average at end: %s\nhostile: %s\n",
              std::chrono::duration<double>(SteadyClock::now() - start).count(),
              LoadAverage().c_str(), ok ? "all sound" : "UNSOUND");
  return ok ? 0 : 1;
}
