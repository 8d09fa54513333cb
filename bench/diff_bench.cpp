// Line diff benchmark: UnifiedDiff against the system's `diff -u` on the same
// pairs of 8 MiB files, each run in a process of its own so that wait4 gives
// its peak memory:
//   - two unrelated source-like files,
//   - a file and a copy with 1,000 scattered one-line edits,
//   - two unrelated files made of four distinct lines only (the worst case
//     for the search: everything matches everything).
// Prints CPU and wall time (best of --runs) and peak resident memory of each
// process, and for our diff also the time inside the call. On a shared
// machine the CPU times are the ones to compare.
//
// Linux only (/proc/self/exe, wait4's ru_maxrss). Files live in a temporary
// folder that is removed at the end.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runner/diff.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSize = 8 << 20;
constexpr int kEdits = 1000;

std::string ReadFile(const std::string& path) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  s.resize(fs::file_size(path));
  size_t got = 0;
  ssize_t n;
  while (got < s.size() && (n = ::read(fd, &s[got], s.size() - got)) > 0) {
    got += n;
  }
  s.resize(got);
  ::close(fd);
  return s;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lines that look like code: mostly unique, with the usual repeated ones
// (blank lines, braces) in between.
std::vector<std::string> SourceLines(uint32_t seed, size_t bytes) {
  static const char* kCommon[] = {
      "", "}", "  }", "{", "    return 0;", "  } else {", "#include <string>"};
  std::mt19937_64 rng(seed);
  std::vector<std::string> lines;
  size_t total = 0;
  while (total < bytes) {
    std::string l;
    if (rng() % 5 == 0) {
      l = kCommon[rng() % std::size(kCommon)];
    } else {
      l.assign(2 + rng() % 6, ' ');
      const int words = 1 + rng() % 8;
      for (int w = 0; w < words; ++w) {
        const int len = 1 + rng() % 9;
        for (int c = 0; c < len; ++c) l += static_cast<char>('a' + rng() % 26);
        l += w + 1 < words ? (rng() % 3 ? " " : "(") : ";";
      }
    }
    if (total + l.size() + 1 > bytes) break;
    total += l.size() + 1;
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::string FewLines(uint32_t seed, size_t bytes) {
  static const char* kLines[] = {"alpha", "beta", "gamma", "delta"};
  std::mt19937 rng(seed);
  std::string s;
  while (true) {
    const std::string l = std::string(kLines[rng() % 4]) + "\n";
    if (s.size() + l.size() > bytes) return s;
    s += l;
  }
  return s;
}

struct Run {
  double seconds = 0;  // wall time of the process
  double cpu = 0;      // its user and system time
  long max_rss_kib = 0;
  std::string out;  // what it printed on standard output
};

// Spawns argv with standard output to a pipe (or /dev/null) and reaps it
// with wait4 for its peak memory.
Run Spawn(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  const auto t0 = SteadyClock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  Run r;
  if (capture) {
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
    ::close(fds[0]);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  r.max_rss_kib = ru.ru_maxrss;
  r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

// Child: diffs two files, writes the diff to /dev/null and prints the time
// inside UnifiedDiff and the diff's size.
int RunOne(const char* a_path, const char* b_path) {
  const std::string a = ReadFile(a_path), b = ReadFile(b_path);
  const auto t0 = SteadyClock::now();
  const std::string diff = tarvo::runner::UnifiedDiff(a_path, a, b);
  const double call =
      std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::FILE* null = std::fopen("/dev/null", "w");
  std::fwrite(diff.data(), 1, diff.size(), null);
  std::fclose(null);
  const auto counts = tarvo::runner::CountDiffLines(diff);
  std::printf("%.6f %zu %lld %lld\n", call, diff.size(),
              static_cast<long long>(counts.added),
              static_cast<long long>(counts.removed));
  return 0;
}

int Generate(const fs::path& dir) {
  // Room for the edits, so that the edited copy stays within 8 MiB too.
  const auto base = SourceLines(1, kSize - 16 * 1024);
  WriteFile(dir / "src_a", Join(base));
  WriteFile(dir / "src_b", Join(SourceLines(2, kSize)));
  auto edited = base;
  std::mt19937 rng(3);
  for (int e = 0; e < kEdits; ++e) {
    edited[rng() % edited.size()] += " // edit " + std::to_string(e);
  }
  WriteFile(dir / "src_e", Join(edited));
  WriteFile(dir / "few_a", FewLines(4, kSize));
  WriteFile(dir / "few_b", FewLines(5, kSize));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0) {
    return RunOne(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    return Generate(argv[2]);
  }
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string diff_tool = "/usr/bin/diff";
  const bool have_diff = ::access(diff_tool.c_str(), X_OK) == 0;

  std::string tmpl = (fs::temp_directory_path() / "diff-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  // The files are made by a child: a spawned process starts with its parent's
  // peak memory, so this one must stay small.
  Spawn({self, "--generate", dir.string()}, false);

  struct Case {
    const char* name;
    fs::path a, b;
    bool baseline;  // also run diff -u (it takes minutes on the last case)
  };
  const std::vector<Case> cases = {
      {"unrelated 8 MiB", dir / "src_a", dir / "src_b", true},
      {"1,000 scattered edits", dir / "src_a", dir / "src_e", true},
      {"unrelated, 4 distinct lines", dir / "few_a", dir / "few_b", false}};

  // Best time and highest peak over the runs.
  auto keep = [](Run& best, const Run& r, bool first) {
    if (first || r.seconds < best.seconds) best.seconds = r.seconds;
    if (first || r.cpu < best.cpu) best.cpu = r.cpu;
    best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
  };
  std::printf("%-28s | %-29s | %-22s | %s\n", "", "UnifiedDiff", "diff -u",
              "ours / diff -u");
  std::printf("%-28s | %6s %6s %6s %8s | %6s %6s %8s | %6s %6s\n", "case",
              "call s", "cpu s", "wall s", "peak MiB", "cpu s", "wall s",
              "peak MiB", "cpu", "peak");
  for (const Case& c : cases) {
    Run ours, theirs;
    double call = 0;
    std::string summary;
    for (int r = 0; r < runs; ++r) {
      const Run o = Spawn({self, "--one", c.a.string(), c.b.string()}, true);
      double t = 0;
      size_t bytes = 0;
      long long added = 0, removed = 0;
      std::sscanf(o.out.c_str(), "%lf %zu %lld %lld", &t, &bytes, &added,
                  &removed);
      call = r == 0 ? t : std::min(call, t);
      keep(ours, o, r == 0);
      summary = "UnifiedDiff " + std::to_string(bytes) + " bytes, +" +
                std::to_string(added) + " -" + std::to_string(removed);
      if (have_diff && c.baseline) {
        keep(theirs,
             Spawn({diff_tool, "-u", c.a.string(), c.b.string()}, false),
             r == 0);
      }
    }
    std::printf("%-28s | %6.3f %6.3f %6.3f %8.1f |", c.name, call, ours.cpu,
                ours.seconds, ours.max_rss_kib / 1024.0);
    if (have_diff && c.baseline) {
      // Once more through a pipe, to count its lines as ours are counted.
      const Run d = Spawn({diff_tool, "-u", c.a.string(), c.b.string()}, true);
      const auto counts = tarvo::runner::CountDiffLines(d.out);
      summary += "; diff -u " + std::to_string(d.out.size()) + " bytes, +" +
                 std::to_string(counts.added) + " -" +
                 std::to_string(counts.removed);
      std::printf(" %6.3f %6.3f %8.1f | %6.2f %6.2f\n", theirs.cpu,
                  theirs.seconds, theirs.max_rss_kib / 1024.0,
                  ours.cpu / theirs.cpu,
                  double(ours.max_rss_kib) / theirs.max_rss_kib);
    } else {
      std::printf(" %6s %6s %8s | %6s %6s\n", "-", "-", "-", "-", "-");
    }
    std::printf("  %s\n", summary.c_str());
  }
  std::printf(
      "call: time inside UnifiedDiff; cpu, wall, peak: the whole process "
      "(reading both files, writing the diff to /dev/null); best time and "
      "highest peak of %d runs. diff -u is not run on the last case (it "
      "takes minutes).\n",
      runs);
  fs::remove_all(dir);
  return 0;
}
