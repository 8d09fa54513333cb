// Fault soak: starts the real `tarvo relay` as a child process on a loopback
// port, holds many agent sessions with in-process WebSocket agents (each call
// answered after a small random delay, echoing the call's unique token) and
// drives MCP tools/call from concurrent callers spread over the sessions,
// while for a few minutes
//   - agents are killed at random (connection dropped without a close frame,
//     or reset), then come back with a resume of their session or a new one,
//   - callers go away in the middle of calls (orderly close or reset).
// It checks that every call got exactly one answer, either the agent's result
// for that very call or one of the relay's own error texts, never another
// call's result, a transport error or a hang; that no call reached an agent
// twice; and that the relay's memory stays level under the load (a relay that
// kept something per call or per session would grow with the calls) and does
// not grow once every session has closed. Memory freed after a burst is partly
// kept by the allocator for reuse, so the figures after the load are reported
// beside a baseline taken after a warm-up in which every machine opened and
// closed a session once.
//
// Linux only (/proc). Loopback traffic only; bounded in time, stops by itself.

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cinttypes>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>

#include "base/json.h"
#include "harness.h"

namespace {

using namespace tarvo_bench;
namespace proto = tarvo::proto;

// The relay's answers besides the agent's result (all with isError set).
constexpr const char* kRelayTexts[] = {
    "目标机器连接中断；本次操作结果未知，不会自动重放，请续接后核实",
    "目标机器正在续接，请稍后重试",
    "会话码无效或会话已结束。请让用户在目标机器上重新运行 "
    "tarvo，并提供新的会话码",
    "授权会话已结束。请让用户在目标机器上重新运行 tarvo，并提供新的会话码",
    "发送调用失败，连接已中断",
    "调用已取消或超时",
    "该会话待处理调用过多",
};
constexpr size_t kTextCount = std::size(kRelayTexts);
constexpr size_t kInvalidCodeText = 2;
constexpr const char* kTextNames[] = {
    "connection lost", "resuming",  "invalid code",  "session ended",
    "send failed",     "cancelled", "too many calls"};

constexpr uint64_t kMaxTokens = 16'000'000;  // one byte of bookkeeping each
constexpr auto kStepLimit = 10s;             // one dial, hello or close
constexpr auto kWarmUpSettle = 12s;    // the relay hands memory back every 10 s
constexpr auto kReconnectLimit = 40s;  // > the relay's 25 s heartbeat bound
constexpr auto kProgressEvery = 30s;

struct Options {
  std::string tarvo = TARVO_BINARY;
  double seconds = 180;
  int sessions = 1000;
  int callers = 64;
  int max_sessions = 0;  // 0: 5 x sessions
  double faults_per_sec = 20;
  double abandon = 0.03;  // share of calls whose caller goes away
  double resume_share = 0.7;
  int agent_delay_ms = 20;
  double call_limit = 30;  // seconds; a call taking longer is a hang
  long rss_slack_mib = 16;
  int threads = 1;
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: fault_soak [--tarvo PATH] [--seconds S] [--sessions N]\n"
      "                  [--callers N] [--max-sessions N] [--faults-per-sec "
      "R]\n"
      "                  [--abandon P] [--resume-share P] [--agent-delay-ms "
      "MS]\n"
      "                  [--call-limit S] [--rss-slack-mib M] [--threads N]\n"
      "Holds --sessions agent sessions (default 1000) on a relay child, "
      "drives\n"
      "tools/call from --callers concurrent MCP callers (64) for --seconds "
      "(180)\n"
      "while agents are killed (--faults-per-sec, 20; a share --resume-share "
      "of\n"
      "them resume, the rest start a new session) and callers go away "
      "mid-call\n"
      "(--abandon, 0.03 of calls). Agents answer after 0..--agent-delay-ms "
      "ms.\n"
      "Fails (exit 1) on a mismatched or missing answer, a transport error, a\n"
      "call longer than --call-limit seconds (30), a call delivered twice, a\n"
      "session left open, relay memory at the end of the load more than\n"
      "--rss-slack-mib MiB (16) above its first progress report, or memory\n"
      "after all sessions closed above the end of the load.\n");
}

std::optional<Options> ParseOptions(int argc, char** argv, bool* help) {
  Options o;
  Flags f;
  f.Add("--tarvo", &o.tarvo);
  f.Add("--seconds", &o.seconds);
  f.Add("--sessions", &o.sessions);
  f.Add("--callers", &o.callers);
  f.Add("--max-sessions", &o.max_sessions);
  f.Add("--faults-per-sec", &o.faults_per_sec);
  f.Add("--abandon", &o.abandon);
  f.Add("--resume-share", &o.resume_share);
  f.Add("--agent-delay-ms", &o.agent_delay_ms);
  f.Add("--call-limit", &o.call_limit);
  f.Add("--rss-slack-mib", &o.rss_slack_mib);
  f.Add("--threads", &o.threads);
  if (!f.Parse(argc, argv, help)) return std::nullopt;
  if (o.max_sessions == 0) o.max_sessions = 5 * o.sessions;
  if (o.seconds <= 0 || o.seconds > 3600 || o.sessions < 1 ||
      o.sessions > 20000 || o.callers < 1 || o.callers > 1000 ||
      o.max_sessions < o.sessions || o.faults_per_sec < 0 ||
      o.faults_per_sec > 1000 || o.abandon < 0 || o.abandon > 1 ||
      o.resume_share < 0 || o.resume_share > 1 || o.agent_delay_ms < 0 ||
      o.agent_delay_ms > 10000 || o.call_limit <= 0 || o.call_limit > 900 ||
      o.rss_slack_mib < 0 || o.threads < 1 || o.threads > 16)
    return std::nullopt;
  return o;
}

// What can go wrong; each is a failed check.
enum Failure {
  kMismatch,       // another call's result, or an answer that is no answer
  kTransport,      // a caller's connection failed on its own
  kHang,           // no answer within the call limit
  kDuplicate,      // a call reached an agent twice
  kUnseen,         // the agent's result for a call the agent never got
  kAgentProtocol,  // the relay sent an agent something malformed
  kRelayDrop,      // the relay ended an agent connection by itself
  kResume,         // a resume refused or answered with other credentials
  kReconnect,      // an agent could not come back
  kStillOpen,      // a session still answers after every agent closed
  kFailureKinds
};
constexpr const char* kFailureNames[] = {"mismatched answers",
                                         "transport errors",
                                         "hangs",
                                         "calls delivered twice",
                                         "results never sent",
                                         "malformed agent messages",
                                         "agent connections ended by the relay",
                                         "resumes refused",
                                         "agents that could not come back",
                                         "sessions left open"};

struct Credentials {
  std::string id, key, code;
};

// One agent session the soak keeps alive through its faults.
struct Slot {
  std::string ip;  // MachineIp of the slot
  std::mutex mu;
  std::shared_ptr<WsAgent> agent;  // none while killed and coming back
  Credentials creds;
  bool busy = false;  // killed, not yet back
  bool lost = false;  // could not come back
};

struct Soak {
  Options o;
  int port = 0;
  asio::any_io_executor ex;
  std::string salt;
  std::vector<std::unique_ptr<Slot>> slots;
  std::unique_ptr<std::atomic<uint8_t>[]> seen;  // deliveries per token
  std::atomic<uint64_t> next_token{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> closing{false};
  std::atomic<int> reconnecting{0};

  std::atomic<uint64_t> calls{0}, agent_results{0}, abandoned_fin{0},
      abandoned_rst{0}, texts[kTextCount]{}, failures[kFailureKinds]{};
  std::atomic<uint64_t> faults_drop{0}, faults_reset{0}, resumes{0},
      new_sessions{0}, busy_retries{0}, cancels{0}, notices{0}, delivered{0};
  std::atomic<int64_t> longest_call_us{0};

  std::mutex mu;
  std::vector<Credentials> orphans;  // sessions left behind by a new hello
  std::vector<std::string> examples;

  void Fail(Failure f, std::string what) {
    failures[f]++;
    std::lock_guard lk(mu);
    if (examples.size() < 12) examples.push_back(std::move(what));
  }
  void Orphan(Credentials c) {
    std::lock_guard lk(mu);
    orphans.push_back(std::move(c));
  }
};

std::mt19937_64& Rng() {
  static std::atomic<uint64_t> streams{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (++streams << 32));
  return rng;
}
double Uniform() { return std::uniform_real_distribution<double>()(Rng()); }
Millis RandomMillis(int max) {
  return Millis(max <= 0 ? 0
                         : std::uniform_int_distribution<int>(0, max)(Rng()));
}

asio::awaitable<void> Sleep(Millis d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// "tok-<index>-<salt>" -> index, or -1.
int64_t TokenIndex(const Soak& s, const std::string& token) {
  if (token.rfind("tok-", 0) != 0) return -1;
  auto dash = token.find('-', 4);
  if (dash == std::string::npos ||
      token.compare(dash + 1, std::string::npos, s.salt) != 0)
    return -1;
  char* end = nullptr;
  uint64_t v = std::strtoull(token.c_str() + 4, &end, 10);
  if (end != token.c_str() + dash || v >= kMaxTokens) return -1;
  return static_cast<int64_t>(v);
}

std::string Token(const Soak& s, uint64_t index) {
  return "tok-" + std::to_string(index) + "-" + s.salt;
}

// --- agents ----------------------------------------------------------------

asio::awaitable<void> Reconnect(std::shared_ptr<Soak> s, Slot* slot,
                                bool resume, Millis delay);

asio::awaitable<void> Answer(std::shared_ptr<WsAgent> a, std::string id,
                             std::string token, Millis delay) {
  if (delay.count() > 0) co_await Sleep(delay);
  a->Send(proto::Encode(
      proto::Envelope{proto::kResult, std::move(id),
                      proto::ToJson(proto::Result{std::move(token), false})}));
}

// Takes calls until the connection ends; runs on the agent's strand.
asio::awaitable<void> Serve(std::shared_ptr<Soak> s, Slot* slot,
                            std::shared_ptr<WsAgent> a) {
  std::string why;
  for (;;) {
    auto msg = co_await a->Read({}, &why);
    if (!msg) break;
    auto env = proto::ParseEnvelope(*msg);
    if (!env) {
      s->Fail(kAgentProtocol, "unparsable message: " + Excerpt(*msg));
      continue;
    }
    if (env->type == proto::kCancel) {
      s->cancels++;
      continue;
    }
    if (env->type == proto::kNotice) {
      s->notices++;
      continue;
    }
    proto::Call call;
    if (env->type != proto::kCall || env->id.empty() || !env->Decode(call) ||
        call.tool != "exec" || !call.args.is_object() ||
        call.args.size() != 1 || !call.args.contains("command") ||
        !call.args["command"].is_string()) {
      s->Fail(kAgentProtocol, "unexpected message: " + Excerpt(*msg));
      continue;
    }
    std::string token = call.args["command"].get<std::string>();
    int64_t index = TokenIndex(*s, token);
    if (index < 0) {
      s->Fail(kAgentProtocol,
              "call without a token of this run: " + Excerpt(*msg));
      continue;
    }
    s->delivered++;
    if (s->seen[index].fetch_add(1) != 0)
      s->Fail(kDuplicate, "call " + token + " reached an agent again");
    asio::co_spawn(a->strand(),
                   Answer(a, std::move(env->id), std::move(token),
                          RandomMillis(s->o.agent_delay_ms)),
                   asio::detached);
  }
  bool unexpected = false;
  {
    std::lock_guard lk(slot->mu);
    if (slot->agent == a && !s->closing) {
      unexpected = true;
      slot->agent.reset();
      slot->busy = true;
      s->reconnecting++;
    }
  }
  if (unexpected) {
    s->Fail(kRelayDrop, "the relay ended an agent connection: " + why);
    asio::co_spawn(s->ex, Reconnect(s, slot, true, Millis(0)), asio::detached);
  }
}

// Brings a killed agent back: a resume of its session, or a new session.
// Whoever calls it has set slot->busy and counted s->reconnecting.
asio::awaitable<void> Reconnect(std::shared_ptr<Soak> s, Slot* slot,
                                bool resume, Millis delay) {
  if (delay.count() > 0) co_await Sleep(delay);
  Credentials old;
  {
    std::lock_guard lk(slot->mu);
    old = slot->creds;
  }
  if (!resume) s->Orphan(old);
  auto until = SteadyClock::now() + kReconnectLimit;
  std::string last;
  while (SteadyClock::now() < until) {
    auto a = std::make_shared<WsAgent>(s->ex);
    auto err = co_await a->Run(a->Connect(s->port, slot->ip, kStepLimit));
    if (!err.empty()) {
      last = err;
      co_await Sleep(100ms);
      continue;
    }
    // Built outside the co_await: g++ 12 destroys temporaries of a
    // conditional inside one twice.
    std::string hello = resume ? HelloText(old.id, old.key) : HelloText();
    auto reply = co_await a->Run(a->Hello(std::move(hello), kStepLimit));
    if (reply.kind == HelloReply::kWelcome) {
      const auto& w = reply.welcome;
      if (resume && (w.session_id != old.id || w.resume_key != old.key ||
                     w.code != old.code))
        s->Fail(kResume, "resume of " + old.code + " welcomed as " + w.code);
      {
        std::lock_guard lk(slot->mu);
        slot->creds = {w.session_id, w.resume_key, w.code};
        slot->agent = a;
        slot->busy = false;
      }
      (resume ? s->resumes : s->new_sessions)++;
      asio::co_spawn(a->strand(), Serve(s, slot, a), asio::detached);
      s->reconnecting--;
      co_return;
    }
    asio::post(a->strand(), [a] { a->Drop(); });
    if (reply.kind == HelloReply::kRefused && !reply.refusal.fatal) {
      s->busy_retries++;  // the relay has not yet seen the old connection go
      co_await Sleep(50ms);
      continue;
    }
    if (reply.kind == HelloReply::kRefused && resume) {
      s->Fail(kResume,
              "resume of " + old.code + " refused: " + reply.refusal.message);
      resume = false;  // the session is gone; carry on with a new one
      continue;
    }
    last = reply.kind == HelloReply::kRefused ? reply.refusal.message
                                              : "hello: " + reply.detail;
    co_await Sleep(100ms);
  }
  s->Fail(kReconnect, "agent of " + old.code + " could not come back: " + last);
  {
    std::lock_guard lk(slot->mu);
    slot->lost = true;
    slot->busy = false;
  }
  s->reconnecting--;
}

// Kills agents at random until the soak stops.
asio::awaitable<void> Chaos(std::shared_ptr<Soak> s) {
  if (s->o.faults_per_sec <= 0) co_return;
  const auto gap = std::chrono::duration_cast<Millis>(
      std::chrono::duration<double>(1.0 / s->o.faults_per_sec));
  std::exponential_distribution<double> jitter(1.0);
  while (!s->stop) {
    co_await Sleep(Millis(int64_t(gap.count() * jitter(Rng())) + 1));
    Slot* slot = s->slots[Rng()() % s->slots.size()].get();
    std::shared_ptr<WsAgent> victim;
    {
      std::lock_guard lk(slot->mu);
      if (slot->busy || slot->lost || !slot->agent) continue;
      victim = std::move(slot->agent);
      slot->agent.reset();
      slot->busy = true;
      s->reconnecting++;
    }
    bool reset = Uniform() < 0.5;
    (reset ? s->faults_reset : s->faults_drop)++;
    asio::post(victim->strand(), [victim, reset] {
      if (reset)
        victim->Reset();
      else
        victim->Drop();
    });
    bool resume = Uniform() < s->o.resume_share;
    asio::co_spawn(s->ex, Reconnect(s, slot, resume, RandomMillis(200)),
                   asio::detached);
  }
}

// One session for slot i's machine, closed normally at once.
asio::awaitable<bool> WarmUp(std::shared_ptr<Soak> s, int i) {
  auto a = std::make_shared<WsAgent>(s->ex);
  auto err = co_await a->Run(a->Connect(s->port, s->slots[i]->ip, kStepLimit));
  if (!err.empty()) co_return false;
  auto reply = co_await a->Run(a->Hello(HelloText(), kStepLimit));
  co_return reply.kind ==
      HelloReply::kWelcome&& co_await a->Run(a->CloseNormal(kStepLimit));
}

// Sets up slot i's first session; false when it fails.
asio::awaitable<bool> FirstSession(std::shared_ptr<Soak> s, int i) {
  Slot* slot = s->slots[i].get();
  auto a = std::make_shared<WsAgent>(s->ex);
  auto err = co_await a->Run(a->Connect(s->port, slot->ip, kStepLimit));
  if (!err.empty()) {
    s->Fail(kReconnect, "first session: " + err);
    co_return false;
  }
  auto reply = co_await a->Run(a->Hello(HelloText(), kStepLimit));
  if (reply.kind != HelloReply::kWelcome) {
    s->Fail(kReconnect,
            "first session: " + reply.refusal.message + reply.detail);
    co_return false;
  }
  {
    std::lock_guard lk(slot->mu);
    slot->creds = {reply.welcome.session_id, reply.welcome.resume_key,
                   reply.welcome.code};
    slot->agent = a;
  }
  asio::co_spawn(a->strand(), Serve(s, slot, a), asio::detached);
  co_return true;
}

// --- MCP callers -----------------------------------------------------------

// Index of a relay text, or -1.
int RelayText(const std::string& text) {
  for (size_t i = 0; i < kTextCount; ++i)
    if (text == kRelayTexts[i]) return static_cast<int>(i);
  return -1;
}

// One caller: keep-alive tools/call of exec with a fresh token each, on
// random sessions, going away mid-call now and then.
asio::awaitable<void> Caller(std::shared_ptr<Soak> s) {
  auto ex = co_await asio::this_coro::executor;
  const auto limit = std::chrono::duration_cast<Millis>(
      std::chrono::duration<double>(s->o.call_limit));
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  auto req = McpPost(s->port);

  while (!s->stop) {
    if (!stream) {
      stream.emplace(ex);
      buf.clear();
      if (auto ec = co_await ConnectCaller(*stream, s->port, kStepLimit)) {
        s->Fail(kTransport, "connect: " + ec.message());
        stream.reset();
        co_await Sleep(100ms);
        continue;
      }
    }
    uint64_t index = s->next_token++;
    if (index >= kMaxTokens) break;
    Slot* slot = s->slots[Rng()() % s->slots.size()].get();
    std::string code;
    {
      std::lock_guard lk(slot->mu);
      code = slot->creds.code;
    }
    const std::string token = Token(*s, index);
    req.body() = CallBody(index, "exec", code, &token);
    req.prepare_payload();
    s->calls++;
    const auto t0 = SteadyClock::now();
    stream->expires_after(limit);
    auto [wec, wn] = co_await http::async_write(
        *stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      s->Fail(wec == beast::error::timeout ? kHang : kTransport,
              "call " + token + ": write: " + wec.message());
      stream.reset();
      continue;
    }
    double p = Uniform();
    if (p < s->o.abandon) {
      // The caller goes away before its answer: closed or reset.
      co_await Sleep(RandomMillis(20));
      beast::error_code ig;
      if (p < s->o.abandon / 2) {
        stream->socket().set_option(asio::socket_base::linger(true, 0), ig);
        s->abandoned_rst++;
      } else {
        s->abandoned_fin++;
      }
      stream->socket().close(ig);
      stream.reset();
      continue;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(
        *stream, buf, res, asio::as_tuple(asio::use_awaitable));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          SteadyClock::now() - t0)
                          .count();
    int64_t longest = s->longest_call_us;
    while (took > longest &&
           !s->longest_call_us.compare_exchange_weak(longest, took)) {
    }
    if (rec) {
      s->Fail(rec == beast::error::timeout ? kHang : kTransport,
              "call " + token + ": read: " + rec.message());
      stream.reset();
      continue;
    }
    std::string why;
    auto tr = ToolResult(res, index, &why);
    if (!tr) {
      s->Fail(kMismatch, "call " + token + ": " + why);
    } else if (!tr->second && tr->first == token) {
      if (s->seen[index].load() == 0)
        s->Fail(kUnseen, "call " + token + " answered but never delivered");
      s->agent_results++;
    } else if (int t = RelayText(tr->first); tr->second && t >= 0) {
      s->texts[t]++;
    } else {
      s->Fail(kMismatch, "call " + token + " answered " +
                             (tr->second ? "(error) " : "") +
                             Excerpt(tr->first));
    }
    if (!res.keep_alive()) stream.reset();
  }
  if (stream) {
    beast::error_code ig;
    stream->socket().shutdown(tcp::socket::shutdown_both, ig);
  }
}

// Calls sysinfo on codes taken from `next` on; a code answered otherwise than
// with the invalid-code text names a session still open.
asio::awaitable<void> CheckClosedWorker(
    std::shared_ptr<Soak> s, std::shared_ptr<std::vector<std::string>> codes,
    std::shared_ptr<std::atomic<size_t>> next) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  auto req = McpPost(s->port);
  for (size_t i; (i = (*next)++) < codes->size();) {
    const std::string& code = (*codes)[i];
    if (!stream) {
      stream.emplace(ex);
      buf.clear();
      if (auto ec = co_await ConnectCaller(*stream, s->port, kStepLimit)) {
        s->Fail(kTransport, "final check: connect: " + ec.message());
        stream.reset();
        continue;
      }
    }
    req.body() = CallBody(i + 1, "sysinfo", code, nullptr);
    req.prepare_payload();
    stream->expires_after(kStepLimit);
    auto [wec, wn] = co_await http::async_write(
        *stream, req, asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    beast::error_code rec;
    if (!wec) {
      auto [e, rn] = co_await http::async_read(
          *stream, buf, res, asio::as_tuple(asio::use_awaitable));
      rec = e;
    }
    if (wec || rec) {
      s->Fail(kTransport,
              "final check of " + code + ": " + (wec ? wec : rec).message());
      stream.reset();
      continue;
    }
    std::string why;
    auto tr = ToolResult(res, i + 1, &why);
    if (!tr || !tr->second || tr->first != kRelayTexts[kInvalidCodeText])
      s->Fail(kStillOpen, "session " + code + " still answers: " +
                              (tr ? Excerpt(tr->first) : why));
  }
}

// Resumes a session left behind and ends it with a normal close; true when
// it was still there.
asio::awaitable<int> CloseOrphan(std::shared_ptr<Soak> s, Credentials c) {
  auto a = std::make_shared<WsAgent>(s->ex);
  auto err = co_await a->Run(a->Connect(s->port, "", kStepLimit));
  if (!err.empty()) co_return -1;
  auto reply = co_await a->Run(a->Hello(HelloText(c.id, c.key), kStepLimit));
  if (reply.kind == HelloReply::kWelcome) {
    co_await a->Run(a->CloseNormal(kStepLimit));
    co_return 1;
  }
  asio::post(a->strand(), [a] { a->Drop(); });
  co_return reply.kind == HelloReply::kRefused&& reply.refusal.fatal ? 0 : -1;
}

// Waits for futures until `until`; false if one is not ready by then.
template <class T>
bool WaitAll(std::vector<std::future<T>>& fs, SteadyClock::time_point until) {
  for (auto& f : fs)
    if (f.wait_until(until) != std::future_status::ready) return false;
  return true;
}

const char* Mark(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = OptionsOrExit(argc, argv, ParseOptions, Usage);
  signal(SIGPIPE, SIG_IGN);
  rlim_t files = RaiseFileLimit();
  if (files < rlim_t(o.sessions + o.callers) * 2 + 1024) {
    std::fprintf(stderr, "fault_soak: open-file limit %llu is too low\n",
                 static_cast<unsigned long long>(files));
    return 1;
  }

  Relay relay;
  Relay::Options ro;
  ro.tarvo = o.tarvo;
  ro.max_sessions = o.max_sessions;
  if (!relay.Start(ro)) {
    std::fprintf(stderr, "fault_soak: the relay did not start:\n%s\n",
                 relay.Log().c_str());
    return 1;
  }
  std::printf(
      "fault_soak: %s relay on port %d (--max-sessions %d), %u cores\n"
      "%d sessions, %d callers, %g s, %g agent faults/s (%.0f%% resume), "
      "%.1f%% of calls abandoned, agent delay 0..%d ms\n"
      "load average at start: %s\n",
      o.tarvo.c_str(), relay.port(), o.max_sessions,
      std::thread::hardware_concurrency(), o.sessions, o.callers, o.seconds,
      o.faults_per_sec, 100 * o.resume_share, 100 * o.abandon, o.agent_delay_ms,
      LoadAverage().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(500ms);
  const long cold = RssKiB(relay.pid());
  long baseline = cold;

  auto s = std::make_shared<Soak>();
  s->o = o;
  s->port = relay.port();
  char salt[17];
  std::snprintf(salt, sizeof salt, "%016" PRIx64, Rng()());
  s->salt = salt;
  s->seen.reset(new std::atomic<uint8_t>[kMaxTokens]());
  for (int i = 0; i < o.sessions; ++i) {
    s->slots.push_back(std::make_unique<Slot>());
    s->slots.back()->ip = MachineIp(i);
  }

  bool ok = true;
  long peak = 0, at_end = 0, after = 0, early = -1;
  size_t orphans_closed = 0, orphans_gone = 0, orphans_other = 0;
  size_t codes_checked = 0;
  double load_secs = 0;
  {
    tarvo::net::IoThread io(o.threads);
    s->ex = io.executor();
    RssSampler sampler(relay.pid(), 100ms);

    // Warm-up: every machine opens a session and closes it normally; then
    // the relay gets time to hand freed memory back before the baseline.
    for (int i = 0; i < o.sessions; i += 64) {
      std::vector<std::future<bool>> fs;
      for (int k = i; k < std::min(o.sessions, i + 64); ++k)
        fs.push_back(asio::co_spawn(asio::make_strand(s->ex), WarmUp(s, k),
                                    asio::use_future));
      if (!WaitAll(fs, SteadyClock::now() + 30s)) {
        std::fprintf(stderr, "fault_soak: the warm-up hangs\n");
        std::_Exit(1);
      }
    }
    std::this_thread::sleep_for(kWarmUpSettle);
    baseline = RssKiB(relay.pid());

    // Sessions, 64 at a time.
    auto t0 = SteadyClock::now();
    for (int i = 0; i < o.sessions; i += 64) {
      std::vector<std::future<bool>> fs;
      for (int k = i; k < std::min(o.sessions, i + 64); ++k)
        fs.push_back(asio::co_spawn(asio::make_strand(s->ex),
                                    FirstSession(s, k), asio::use_future));
      if (!WaitAll(fs, SteadyClock::now() + 30s)) {
        std::fprintf(stderr, "fault_soak: setting up sessions hangs\n");
        std::_Exit(1);
      }
      for (auto& f : fs)
        if (!f.get()) {
          std::fprintf(stderr, "fault_soak: a first session failed: %s\n",
                       s->examples.empty() ? "" : s->examples[0].c_str());
          std::_Exit(1);
        }
    }
    const long with_sessions = RssKiB(relay.pid());
    std::printf(
        "%d sessions up in %.1f s; relay VmRSS %ld KiB idle, %ld KiB "
        "with the sessions\n",
        o.sessions,
        std::chrono::duration<double>(SteadyClock::now() - t0).count(),
        baseline, with_sessions);
    std::fflush(stdout);

    // The load, with faults.
    auto load0 = SteadyClock::now();
    std::vector<std::future<void>> callers;
    for (int i = 0; i < o.callers; ++i)
      callers.push_back(asio::co_spawn(asio::make_strand(s->ex), Caller(s),
                                       asio::use_future));
    auto chaos =
        asio::co_spawn(asio::make_strand(s->ex), Chaos(s), asio::use_future);
    auto end = load0 + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(o.seconds));
    auto next_report = load0 + kProgressEvery;
    while (SteadyClock::now() < end) {
      std::this_thread::sleep_for(
          std::min<SteadyClock::duration>(250ms, end - SteadyClock::now()));
      if (!relay.Alive()) break;
      if (SteadyClock::now() >= next_report) {
        next_report += kProgressEvery;
        if (early < 0) early = RssKiB(relay.pid());
        uint64_t bad = 0;
        for (auto& f : s->failures) bad += f;
        std::printf(
            "  %5.0f s: %" PRIu64 " calls, %" PRIu64 " agent results, %" PRIu64
            " agent faults, %" PRIu64 " failures, relay VmRSS %ld KiB\n",
            std::chrono::duration<double>(SteadyClock::now() - load0).count(),
            s->calls.load(), s->agent_results.load(),
            s->faults_drop.load() + s->faults_reset.load(), bad,
            RssKiB(relay.pid()));
        std::fflush(stdout);
      }
    }
    s->stop = true;
    load_secs =
        std::chrono::duration<double>(SteadyClock::now() - load0).count();
    const auto drain_until = SteadyClock::now() +
                             std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(o.call_limit)) +
                             kReconnectLimit + 10s;
    bool drained = WaitAll(callers, drain_until) &&
                   chaos.wait_until(drain_until) == std::future_status::ready;
    while (s->reconnecting > 0 && SteadyClock::now() < drain_until)
      std::this_thread::sleep_for(50ms);
    if (!drained || s->reconnecting > 0) {
      std::printf(
          "fault_soak: callers or agents did not finish after the "
          "load (%d agents still coming back)\n",
          s->reconnecting.load());
      ok = false;
    }
    at_end = RssKiB(relay.pid());

    // Every session ends: held ones by their agent's normal close, the ones
    // left behind by a resume and a normal close.
    s->closing = true;
    std::vector<std::future<bool>> closes;
    for (auto& slot : s->slots) {
      std::shared_ptr<WsAgent> a;
      {
        std::lock_guard lk(slot->mu);
        a = slot->agent;
        if (!a) s->Orphan(slot->creds);
      }
      if (a)
        closes.push_back(asio::co_spawn(a->strand(), a->CloseNormal(kStepLimit),
                                        asio::use_future));
    }
    if (!WaitAll(closes, SteadyClock::now() + 30s)) {
      std::printf("fault_soak: closing the agents hangs\n");
      ok = false;
    }
    std::vector<Credentials> orphans;
    {
      std::lock_guard lk(s->mu);
      orphans = s->orphans;
    }
    for (size_t i = 0; i < orphans.size(); i += 64) {
      std::vector<std::future<int>> fs;
      for (size_t k = i; k < std::min(orphans.size(), i + 64); ++k)
        fs.push_back(asio::co_spawn(asio::make_strand(s->ex),
                                    CloseOrphan(s, orphans[k]),
                                    asio::use_future));
      if (!WaitAll(fs, SteadyClock::now() + 30s)) {
        std::printf("fault_soak: closing the sessions left behind hangs\n");
        ok = false;
        break;
      }
      for (auto& f : fs) {
        int r = f.get();
        (r > 0 ? orphans_closed : r == 0 ? orphans_gone : orphans_other)++;
      }
    }

    // No code may still name a session.
    auto codes = std::make_shared<std::vector<std::string>>();
    for (auto& slot : s->slots) codes->push_back(slot->creds.code);
    for (auto& c : orphans) codes->push_back(c.code);
    codes_checked = codes->size();
    auto next = std::make_shared<std::atomic<size_t>>(0);
    std::vector<std::future<void>> checks;
    for (int i = 0; i < 16; ++i)
      checks.push_back(asio::co_spawn(asio::make_strand(s->ex),
                                      CheckClosedWorker(s, codes, next),
                                      asio::use_future));
    if (!WaitAll(checks, SteadyClock::now() + 60s)) {
      std::printf("fault_soak: the final check of the codes hangs\n");
      ok = false;
    }

    // Memory back near the baseline (freed memory may take a moment).
    auto settle_until = SteadyClock::now() + 15s;
    do {
      std::this_thread::sleep_for(250ms);
      after = RssKiB(relay.pid());
    } while (after > at_end && SteadyClock::now() < settle_until);
    peak = std::max(sampler.peak(), HwmKiB(relay.pid()));
    // The agents' sockets go before the I/O context they belong to.
    for (auto& slot : s->slots) {
      std::lock_guard lk(slot->mu);
      slot->agent.reset();
    }
  }

  const bool alive = relay.Alive();
  const bool healthy = alive && Healthy(relay.port());

  // --- summary ---------------------------------------------------------------
  const uint64_t calls = s->calls;
  const uint64_t abandoned = s->abandoned_fin + s->abandoned_rst;
  std::printf("\nLoad: %.0f s, %" PRIu64 " calls (%.0f/s)\n", load_secs, calls,
              load_secs > 0 ? calls / load_secs : 0.0);
  std::printf("  %-40s %10" PRIu64 "\n", "answered with the agent's result",
              s->agent_results.load());
  for (size_t i = 0; i < kTextCount; ++i)
    std::printf("  %-40s %10" PRIu64 "\n",
                (std::string("answered \"") + kTextNames[i] + "\"").c_str(),
                s->texts[i].load());
  std::printf("  %-40s %10" PRIu64 " (%" PRIu64 " closed, %" PRIu64 " reset)\n",
              "abandoned by the caller mid-call", abandoned,
              s->abandoned_fin.load(), s->abandoned_rst.load());
  std::printf("  %-40s %10" PRIu64 "\n", "calls delivered to agents",
              s->delivered.load());
  std::printf("  %-40s %10" PRIu64 "\n", "cancels received by agents",
              s->cancels.load());
  std::printf("  %-40s %10" PRIu64 "\n", "notices received by agents",
              s->notices.load());
  std::printf("  %-40s %10.1f ms\n", "longest answered call",
              s->longest_call_us.load() / 1000.0);
  std::printf("Agent faults: %" PRIu64 " dropped, %" PRIu64
              " reset; came back with %" PRIu64 " resumes (%" PRIu64
              " busy refusals retried) and %" PRIu64 " new sessions\n",
              s->faults_drop.load(), s->faults_reset.load(), s->resumes.load(),
              s->busy_retries.load(), s->new_sessions.load());
  std::printf(
      "Sessions left behind by new sessions: %zu resumed and closed, "
      "%zu already gone, %zu neither; %zu codes checked closed\n",
      orphans_closed, orphans_gone, orphans_other, codes_checked);
  std::printf(
      "Relay VmRSS: %ld KiB at start, baseline after the warm-up %ld KiB, "
      "peak %ld KiB, at the end of the load %ld KiB, after all sessions "
      "closed %ld KiB (%+ld KiB)\n\n",
      cold, baseline, peak, at_end, after, after - baseline);

  uint64_t bad = 0;
  for (auto& f : s->failures) bad += f;
  // Level under the load: its end within the slack of its first report (or
  // of the sessions' own size when the load was shorter than a report).
  if (early < 0) early = at_end;
  const bool memory_ok = at_end >= 0 && after >= 0 &&
                         at_end <= early + o.rss_slack_mib * 1024 &&
                         after <= at_end;
  auto row = [&](const char* what, bool pass, const std::string& detail) {
    std::printf("  %-52s %s  %s\n", what, Mark(pass), detail.c_str());
    ok = ok && pass;
  };
  std::printf("Checks:\n");
  row("every call answered once, by its own result or a relay text",
      s->failures[kMismatch] == 0 && s->failures[kUnseen] == 0,
      std::to_string(s->failures[kMismatch]) + " mismatched, " +
          std::to_string(s->failures[kUnseen]) + " never delivered");
  row("no call delivered to an agent twice", s->failures[kDuplicate] == 0,
      std::to_string(s->failures[kDuplicate]) + " twice");
  row("no transport errors", s->failures[kTransport] == 0,
      std::to_string(s->failures[kTransport]));
  char limit[64];
  std::snprintf(limit, sizeof limit, "no call unanswered after %g s",
                o.call_limit);
  row(limit, s->failures[kHang] == 0, std::to_string(s->failures[kHang]));
  row("agents served well-formed calls, never dropped by the relay",
      s->failures[kAgentProtocol] == 0 && s->failures[kRelayDrop] == 0,
      std::to_string(s->failures[kAgentProtocol]) + " malformed, " +
          std::to_string(s->failures[kRelayDrop]) + " dropped");
  row("every killed agent came back (resume or new session)",
      s->failures[kResume] == 0 && s->failures[kReconnect] == 0,
      std::to_string(s->failures[kResume]) + " resumes refused, " +
          std::to_string(s->failures[kReconnect]) + " lost");
  row("every session closed at the end",
      s->failures[kStillOpen] == 0 && orphans_other == 0,
      std::to_string(s->failures[kStillOpen]) + " still open");
  char mem[200];
  std::snprintf(mem, sizeof mem,
                "after 30 s %ld, end of load %ld, after closing %ld KiB "
                "(slack %ld MiB)",
                early, at_end, after, o.rss_slack_mib);
  row("relay memory level under load, not growing after", memory_ok, mem);
  row("relay alive and healthy", alive && healthy,
      alive ? (healthy ? "" : "/healthz does not answer")
            : "exited: " + (relay.exit_status() ? ExitText(*relay.exit_status())
                                                : std::string("?")));
  if (bad) {
    std::printf("First failures:\n");
    std::lock_guard lk(s->mu);
    for (auto& e : s->examples) std::printf("  %s\n", e.c_str());
  }
  if (!alive) std::printf("Relay output:\n%s\n", relay.Log().c_str());
  std::printf("load average at end: %s\n%s\n", LoadAverage().c_str(),
              ok ? "fault_soak: PASS" : "fault_soak: FAIL");
  return ok ? 0 : 1;
}
