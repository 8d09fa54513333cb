// File tool benchmark, through Engine::Execute:
//   - read_file of a 2,000-line window ending 64 MiB, 256 MiB and 1 GiB into
//     a generated text file: the time grows with what is scanned before the
//     window, the peak memory does not. Each read runs in a forked child so
//     that wait4 gives its peak resident memory; a child reading the first
//     window gives the baseline.
//   - edit_file of one line in an 8 MiB file (read twice, diff, write,
//     fsync, rename, folder flush), timed over --edits calls.
//   - read_file of a small file, --reads calls in a row: the fixed cost of
//     one call (wall and CPU time), against opening, reading and closing the
//     same file directly in the same run.
//
// Linux only (fork, wait4's ru_maxrss). The files live in a temporary folder
// under /tmp that is removed at the end; the big one is real text (a sparse
// file reads as NUL bytes, which read_file refuses).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "runner/engine.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using tarvo::Context;
using tarvo::json::Ordered;
using tarvo::runner::Config;
using tarvo::runner::Engine;

constexpr int64_t kWindow = 2000;
constexpr int64_t kLineBytes = 64;

// Line n (from 1) of the big file: always kLineBytes bytes.
void PutLine(std::string& buf, int64_t n) {
  char line[96];
  std::snprintf(line, sizeof line, "%012lld %-50s\n", static_cast<long long>(n),
                "the quick brown fox jumps over the lazy dog");
  buf.append(line, kLineBytes);
}

bool WriteBig(const std::string& path, int64_t lines) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string buf;
  for (int64_t n = 1; n <= lines; ++n) {
    PutLine(buf, n);
    if (buf.size() >= (1 << 20) || n == lines) {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
        std::fclose(f);
        return false;
      }
      buf.clear();
    }
  }
  return std::fclose(f) == 0;
}

std::unique_ptr<Engine> NewEngine(const std::string& dir) {
  Config c;
  c.cwd = dir;
  auto e = Engine::New(Context::Background(), c);
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().message.c_str());
    std::exit(1);
  }
  return std::move(*e);
}

struct ReadRun {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// In a forked child: one read_file call of the window starting at `offset`.
ReadRun ForkRead(const std::string& dir, const std::string& path,
                 int64_t offset) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto engine = NewEngine(dir);
    Ordered args = Ordered::object();
    args["path"] = path;
    args["offset"] = offset;
    args["limit"] = kWindow;
    const auto t0 = SteadyClock::now();
    auto out = engine->Execute(Context::Background(), "read_file", args);
    const double s =
        std::chrono::duration<double>(SteadyClock::now() - t0).count();
    char first[48];
    std::snprintf(first, sizeof first, "%lld\t%012lld ",
                  static_cast<long long>(offset),
                  static_cast<long long>(offset));
    const int ok = !out.is_error && out.text.starts_with(first);
    if (!ok) std::fprintf(stderr, "read_file: %.200s\n", out.text.c_str());
    char msg[64];
    const int n = std::snprintf(msg, sizeof msg, "%.6f %d", s, ok);
    (void)!::write(fds[1], msg, n);
    ::_exit(0);
  }
  ::close(fds[1]);
  char msg[64] = {};
  (void)!::read(fds[0], msg, sizeof msg - 1);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  ReadRun r;
  int ok = 0;
  std::sscanf(msg, "%lf %d", &r.seconds, &ok);
  r.ok = ok == 1;
  r.max_rss_kib = ru.ru_maxrss;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Per-call wall and CPU microseconds of fn, the median over batches.
struct PerCall {
  double wall_us = 0;
  double cpu_us = 0;
};
template <class Fn>
PerCall TimePerCall(int calls, Fn fn) {
  constexpr int kBatch = 500;
  std::vector<double> wall, cpu;
  for (int done = 0; done < calls; done += kBatch) {
    const auto t0 = SteadyClock::now();
    const double c0 = CpuSeconds();
    for (int i = 0; i < kBatch; ++i) fn();
    cpu.push_back((CpuSeconds() - c0) * 1e6 / kBatch);
    wall.push_back(
        std::chrono::duration<double, std::micro>(SteadyClock::now() - t0)
            .count() /
        kBatch);
  }
  return {Median(wall), Median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int runs = 3;
  int edits = 20;
  int reads = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0)
      size_mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--edits") == 0)
      edits = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--reads") == 0)
      reads = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (fs::temp_directory_path() / "file-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  int rc = 0;

  // read_file: windows ending at growing depths of one big file.
  const int64_t lines = (size_mib << 20) / kLineBytes;
  const std::string big = dir + "/big.txt";
  const auto g0 = SteadyClock::now();
  if (!WriteBig(big, lines)) {
    std::fprintf(stderr, "cannot write %s\n", big.c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("generated %lld MiB (%lld lines) in %.1f s\n",
              static_cast<long long>(size_mib), static_cast<long long>(lines),
              std::chrono::duration<double>(SteadyClock::now() - g0).count());
  std::printf("%-16s | %10s %10s %10s | %9s\n", "window ends at", "best s",
              "MiB/s", "peak MiB", "ratio");
  std::vector<int64_t> depths_mib = {0, 64, 256, size_mib};
  depths_mib.erase(std::remove_if(depths_mib.begin() + 1, depths_mib.end(),
                                  [&](int64_t d) { return d > size_mib; }),
                   depths_mib.end());
  depths_mib.erase(std::unique(depths_mib.begin(), depths_mib.end()),
                   depths_mib.end());
  double base_seconds = 0;
  for (int64_t depth : depths_mib) {
    const int64_t last = depth == 0 ? kWindow : (depth << 20) / kLineBytes;
    const int64_t offset = last - kWindow + 1;
    ReadRun best;
    for (int r = 0; r < runs; ++r) {
      const ReadRun one = ForkRead(dir, big, offset);
      if (!one.ok) rc = 1;
      if (r == 0 || one.seconds < best.seconds) best.seconds = one.seconds;
      best.max_rss_kib = std::max(best.max_rss_kib, one.max_rss_kib);
    }
    if (depth == 0) base_seconds = best.seconds;
    const double mib = double(last * kLineBytes) / (1 << 20);
    char label[32];
    std::snprintf(label, sizeof label, depth == 0 ? "first window" : "%lld MiB",
                  static_cast<long long>(depth));
    std::printf("%-16s | %10.4f %10.0f %10.1f | %9.1f\n", label, best.seconds,
                mib / best.seconds, best.max_rss_kib / 1024.0,
                best.seconds / base_seconds);
  }
  std::printf(
      "best time of %d runs per window, each in a forked child; peak: the "
      "child's resident high-water mark; ratio: time against the first "
      "window.\n",
      runs);
  fs::remove(big);

  // edit_file: one line in the middle of an 8 MiB file, back and forth.
  {
    const std::string path = dir + "/edit.txt";
    const int64_t edit_lines = (int64_t(8) << 20) / kLineBytes - 1;
    WriteBig(path, edit_lines);
    char from[32], to[32];
    std::snprintf(from, sizeof from, "%012lld the quick",
                  static_cast<long long>(edit_lines / 2));
    std::snprintf(to, sizeof to, "%012lld THE QUICK",
                  static_cast<long long>(edit_lines / 2));
    auto engine = NewEngine(dir);
    std::vector<double> ms;
    for (int i = 0; i <= edits; ++i) {
      Ordered args = Ordered::object();
      args["path"] = path;
      args["old_string"] = i % 2 ? to : from;
      args["new_string"] = i % 2 ? from : to;
      const auto t0 = SteadyClock::now();
      auto out = engine->Execute(Context::Background(), "edit_file", args);
      const double t =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - t0)
              .count();
      if (out.is_error ||
          out.text.find("\"added_lines\":1") == std::string::npos) {
        std::fprintf(stderr, "edit_file: %.200s\n", out.text.c_str());
        rc = 1;
      }
      if (i > 0) ms.push_back(t);  // the first call warms the cache
    }
    std::printf(
        "edit_file, one line of an 8 MiB file (%lld lines), %d calls: "
        "min %.1f ms, median %.1f ms, max %.1f ms\n",
        static_cast<long long>(edit_lines), edits,
        *std::min_element(ms.begin(), ms.end()), Median(ms),
        *std::max_element(ms.begin(), ms.end()));
  }

  // edit_file whose old_string makes a plain search quadratic: a file of
  // 8 MiB of "a" and needles of 64 KiB that almost match everywhere. Each
  // call must fail with "no match" in about the time of a scan.
  {
    const std::string path = dir + "/aaaa.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      const std::string a(int64_t(8) << 20, 'a');
      std::fwrite(a.data(), 1, a.size(), f);
      std::fclose(f);
    }
    auto engine = NewEngine(dir);
    const std::string run(64 << 10, 'a');
    for (const auto& [name, needle] :
         {std::pair<const char*, std::string>{"a…ab", run + "b"},
          {"ba…a", "b" + run}}) {
      Ordered args = Ordered::object();
      args["path"] = path;
      args["old_string"] = needle;
      args["new_string"] = "x";
      args["replace_all"] = true;
      const auto t0 = SteadyClock::now();
      auto out = engine->Execute(Context::Background(), "edit_file", args);
      const double t =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - t0)
              .count();
      if (!out.is_error || out.text.find("匹配 0 处") == std::string::npos) {
        std::fprintf(stderr, "edit_file: %.200s\n", out.text.c_str());
        rc = 1;
      }
      std::printf("edit_file, 8 MiB of a, old_string %s of 64 KiB: %.1f ms\n",
                  name, t);
    }
  }
  // read_file of a small file, call after call: what one call costs beyond
  // the system calls that reading the file takes anyway.
  {
    const std::string path = dir + "/small.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fputs("one\ntwo\nthree\n", f);
      std::fclose(f);
    }
    auto engine = NewEngine(dir);
    Ordered args = Ordered::object();
    args["path"] = path;
    const PerCall direct = TimePerCall(reads, [&] {
      char buf[4096];
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) rc = 1;
      ::close(fd);
    });
    const PerCall tool = TimePerCall(reads, [&] {
      auto out = engine->Execute(Context::Background(), "read_file", args);
      if (out.is_error) {
        std::fprintf(stderr, "read_file: %.200s\n", out.text.c_str());
        rc = 1;
      }
    });
    std::printf(
        "read_file of a 3-line file, %d calls: %.1f us wall, %.1f us CPU per "
        "call; open+read+close alone: %.1f us wall, %.1f us CPU; ratio %.1f "
        "(wall)\n",
        reads, tool.wall_us, tool.cpu_us, direct.wall_us, direct.cpu_us,
        tool.wall_us / direct.wall_us);
  }
  fs::remove_all(dir);
  return rc;
}
