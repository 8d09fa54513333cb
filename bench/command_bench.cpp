// Command benchmark, through the engine as the agent runs it:
//   - exec of `true` against posix_spawn of `bash -c true` waited for
//     directly, interleaved in rounds (goal: at most 1.3 times);
//   - exec of a command writing 1 GiB, against the same command writing into
//     a pipe read by a plain loop (goal: at least half its throughput), with
//     the agent's peak resident memory;
//   - a job writing a line with its time stamp every 10 ms: the time from
//     the write to the waiting poll's answer (goal: under 5 ms);
//   - 128 jobs that have each written 2 MiB: resident memory per job (goal:
//     at most 1 MiB each).
// Linux only (/proc, clear_refs). Prints one table per part.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "runner/engine.h"
#include "runner/host.h"

extern char** environ;

namespace {

using tarvo::Context;
using tarvo::json::Ordered;
using tarvo::runner::Engine;
using tarvo_bench::HwmKiB;
using tarvo_bench::ResetPeak;
using tarvo_bench::RssKiB;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The command through the engine; its record, or exits on an error.
tarvo::json::Json Call(Engine& e, const std::string& tool, Ordered args) {
  auto out = e.Execute(Context::Background(), tool, args);
  if (out.is_error) {
    std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), out.text.c_str());
    std::exit(1);
  }
  return tarvo::json::Json::parse(out.text);
}

// bash -c script, its output read by a plain loop; the bytes read.
long long SpawnAndRead(const std::string& shell, const std::string& script,
                       bool read_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  const char* argv[] = {shell.c_str(), "-c", script.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, shell.c_str(), &fa, nullptr, const_cast<char**>(argv),
                    environ) != 0)
    std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  long long total = 0;
  static char buf[64 * 1024];
  for (ssize_t n; read_output && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    total += n;
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return total;
}

void TrueRatio(Engine& e, const std::string& shell) {
  constexpr int kRounds = 8, kPerRound = 50;
  std::vector<double> engine_us, spawn_us;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
      Call(e, "exec", Ordered{{"command", "true"}});
    auto t1 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) SpawnAndRead(shell, "true", true);
    auto t2 = Clock::now();
    engine_us.push_back(Seconds(t1 - t0) * 1e6 / kPerRound);
    spawn_us.push_back(Seconds(t2 - t1) * 1e6 / kPerRound);
  }
  std::sort(engine_us.begin(), engine_us.end());
  std::sort(spawn_us.begin(), spawn_us.end());
  const double em = engine_us[kRounds / 2], sm = spawn_us[kRounds / 2];
  std::printf(
      "exec of true (median of %d rounds of %d)\n"
      "  Engine::Execute exec   %8.0f us\n"
      "  posix_spawn bash -c    %8.0f us\n"
      "  ratio                  %8.2f  (goal <= 1.3)\n\n",
      kRounds, kPerRound, em, sm, em / sm);
}

void Throughput(Engine& e, const std::string& shell) {
  const std::string producer = "head -c 1073741824 /dev/zero";
  auto t0 = Clock::now();
  long long got = SpawnAndRead(shell, producer, true);
  auto t1 = Clock::now();
  const long rss_before = RssKiB(::getpid());
  ResetPeak(::getpid());
  auto rec = Call(e, "exec", Ordered{{"command", producer}, {"timeout", 600}});
  auto t2 = Clock::now();
  const long hwm = HwmKiB(::getpid());
  const double base = got / Seconds(t1 - t0) / (1 << 20);
  const double ours = 1073741824.0 / Seconds(t2 - t1) / (1 << 20);
  std::printf(
      "1 GiB of output (%s)\n"
      "  pipe read by a loop    %8.0f MiB/s\n"
      "  Engine::Execute exec   %8.0f MiB/s  (exit %d, %zu bytes kept)\n"
      "  ratio                  %8.2f  (goal >= 0.5)\n"
      "  agent RSS before %ld KiB, peak during %ld KiB\n\n",
      producer.c_str(), base, ours, rec["exit_code"].get<int>(),
      rec["output"].get<std::string>().size(), ours / base, rss_before, hwm);
}

long long NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void PollLatency(Engine& e) {
  auto start = Call(e, "start",
                    Ordered{{"command",
                             "for i in $(seq 300); do date +%s%N; sleep 0.01;"
                             " done"}});
  const std::string id = start["job_id"];
  std::vector<double> ms;
  for (;;) {
    auto r = Call(e, "poll", Ordered{{"job_id", id}, {"wait", 10}});
    const long long now = NowNs();
    std::string out = r["output"];
    if (!out.empty()) {
      // The newest line: written just before this answer woke.
      out.pop_back();
      long long stamp = std::atoll(out.c_str() + out.rfind('\n') + 1);
      if (out.find('\n') == std::string::npos) stamp = std::atoll(out.c_str());
      ms.push_back((now - stamp) / 1e6);
    }
    if (!r["running"]) break;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "poll latency, write to answer (%zu chunks)\n"
      "  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (goal < 5 ms)\n\n",
      ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

void JobMemory(Engine& e) {
  constexpr int kJobs = 128;
  const long before = RssKiB(::getpid());
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    auto r = Call(e, "start",
                  Ordered{{"command",
                           "head -c 2097152 /dev/zero | tr '\\0' x;"
                           " exec sleep 300"}});
    ids.push_back(r["job_id"]);
  }
  // The range error names each job's end offset.
  for (const std::string& id : ids) {
    for (;;) {
      auto out = e.Execute(Context::Background(), "poll",
                           Ordered{{"job_id", id}, {"offset", INT64_MAX}});
      if (out.text.ends_with(" 2097152")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const long after = RssKiB(::getpid());
  std::printf(
      "%d jobs with 2 MiB of output each\n"
      "  agent RSS before %ld KiB, after %ld KiB: %.0f KiB per job (goal <= "
      "1024)\n",
      kJobs, before, after, double(after - before) / kJobs);
}

}  // namespace

int main() {
  tarvo::runner::Config c;
  c.cwd = "/tmp";
  auto e = Engine::New(Context::Background(), c);
  if (!e) return 1;
  const std::string shell = tarvo::runner::ShellProgram();
  std::printf("load average %s\n\n", tarvo_bench::LoadAverage().c_str());
  TrueRatio(**e, shell);
  Throughput(**e, shell);
  PollLatency(**e);
  JobMemory(**e);
  (*e)->Close();
  return 0;
}
