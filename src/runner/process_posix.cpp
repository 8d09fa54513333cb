#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#include <sys/prctl.h>

#include <charconv>
#endif

#include "base/scope.h"
#include "runner/process.h"

extern char** environ;

namespace tarvo::runner {
namespace {

// Every command carries this variable, holding a token of its own appended to
// what it inherited: descendants keep it through setsid, a new process group
// or a double fork, so the agent can tell whose an adopted orphan is.
constexpr std::string_view kMarker = "TARVO_RUN=";

enum class Mine { kNo, kYes, kUnknown };

// The roots the agent has started and not yet reaped. Spawning and
// registering happen under mu, and the sweep decides under mu too, so it
// never takes a fresh root, however quickly that exits, for an orphan.
struct Registry {
  std::mutex mu;
  std::set<pid_t> roots;  // guarded by mu
  // One sweep at a time: only a sweep reaps orphans, so a pid it waits for
  // stays that process's until the same sweep has reaped it.
  std::mutex sweep_mu;
  std::atomic<uint64_t> next_token{0};
  std::condition_variable busy;  // with mu: roots became non-empty
};

// Never destroyed: the reaper thread may still wait on it at exit.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// The inherited (or given) environment with this command's token added.
std::vector<std::string> MarkedEnv(
    const std::optional<std::vector<std::string>>& env,
    const std::string& token) {
  std::vector<std::string> out;
  std::string inherited;
  auto take = [&](std::string_view e) {
    if (e.starts_with(kMarker)) {
      inherited = e.substr(kMarker.size());
    } else {
      out.emplace_back(e);
    }
  };
  if (env) {
    for (const std::string& e : *env) take(e);
  } else {
    for (char** e = environ; *e != nullptr; ++e) take(*e);
  }
  out.push_back(std::string(kMarker) + inherited +
                (inherited.empty() ? "" : ",") + token);
  return out;
}

#if defined(__linux__)

std::string ReadProcFile(const std::string& path, size_t cap) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void ParsePids(std::string_view text, std::vector<pid_t>& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    pid_t pid = 0;
    auto r = std::from_chars(p, end, pid);
    if (r.ec == std::errc()) {
      out.push_back(pid);
      p = r.ptr;
    } else {
      ++p;
    }
  }
}

// A number of /proc/PID/stat after the state: 0 the parent, 1 the process
// group; -1 when unreadable. The name before them may hold anything but ends
// at the last parenthesis.
pid_t StatField(const std::string& stat, int index) {
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  at += 4;  // ") S "
  for (int i = 0; i < index && at < stat.size(); ++i) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return -1;
    ++at;
  }
  pid_t v = -1;
  if (at >= stat.size() ||
      std::from_chars(stat.data() + at, stat.data() + stat.size(), v).ec !=
          std::errc())
    return -1;
  return v;
}

// The children among which the orphans the agent takes in are found. The
// kernel hands orphans to the first live thread, the main one unless it has
// ended, so its list is read alone, one read for a whole sweep. Otherwise
// every thread's list is; where the kernel keeps no lists, every process's
// parent is looked up.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const std::string leader = "/proc/self/task/" + std::to_string(::getpid());
  const std::string stat = ReadProcFile(leader + "/stat", 4096);
  const size_t close = stat.rfind(')');
  const char state = close + 2 < stat.size() ? stat[close + 2] : 'X';
  if (close != std::string::npos && state != 'Z' && state != 'X' &&
      ::access((leader + "/children").c_str(), R_OK) == 0) {
    ParsePids(ReadProcFile(leader + "/children", 1 << 20), out);
    return out;
  }
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  bool listed = true;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::string path =
        std::string("/proc/self/task/") + t->d_name + "/children";
    if (::access(path.c_str(), R_OK) != 0) {
      listed = false;
      break;
    }
    ParsePids(ReadProcFile(path, 1 << 20), out);
  }
  ::closedir(tasks);
  if (listed) return out;

  out.clear();
  const pid_t self = ::getpid();
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return out;
  while (dirent* e = ::readdir(procs)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string stat =
        ReadProcFile(std::string("/proc/") + e->d_name + "/stat", 4096);
    if (StatField(stat, 0) == self) ParsePids(e->d_name, out);
  }
  ::closedir(procs);
  return out;
}

// Whether the process's environment names token among its markers. An empty
// environment is either cleared or caught in the middle of an exec.
Mine Carries(pid_t pid, std::string_view token) {
  std::string env =
      ReadProcFile("/proc/" + std::to_string(pid) + "/environ", 8 << 20);
  if (env.empty()) return Mine::kUnknown;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view e(env.data() + at, end - at);
    if (e.starts_with(kMarker)) {
      e.remove_prefix(kMarker.size());
      while (!e.empty()) {
        size_t comma = e.find(',');
        if (e.substr(0, comma) == token) return Mine::kYes;
        if (comma == std::string_view::npos) break;
        e.remove_prefix(comma + 1);
      }
    }
    at = end + 1;
  }
  return Mine::kNo;
}

#endif

// One command's processes: those in its process group (a dying one may no
// longer show its environment) and those carrying its marker.
struct Owner {
  std::string_view token;
  pid_t group;
};

Mine Owns(const Owner& owner, pid_t pid) {
#if defined(__linux__)
  std::string stat =
      ReadProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (StatField(stat, 1) == owner.group) return Mine::kYes;
  return Carries(pid, owner.token);
#else
  return Mine::kNo;
#endif
}

// The one wait in a sweep that is not on a death: for a process whose
// environment reads empty, in case it was in the middle of an exec.
constexpr int kUnknownRounds = 25;
constexpr auto kUnknownPause = std::chrono::milliseconds(2);

// Orphans of commands come to the agent, which is their subreaper: reaps the
// dead ones and kills (and waits for) the living ones of owner, or every
// living one when owner is null, round after round, since each death hands
// that process's own children to the agent.
void SweepOrphans(const Owner* owner) {
#if defined(__linux__)
  Registry& reg = Reg();
  std::lock_guard sweep(reg.sweep_mu);
  for (int unknown_rounds = 0;;) {
    std::vector<pid_t> kids = Children();
    std::vector<pid_t> killed;
    bool reaped = false;
    bool unknown = false;
    {
      std::lock_guard lk(reg.mu);
      for (pid_t pid : kids) {
        if (reg.roots.contains(pid)) continue;
        // A child of ours keeps its pid until we reap it, so signalling it
        // by pid cannot hit a stranger.
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          reaped = true;
        } else {
          Mine mine = owner == nullptr ? Mine::kYes : Owns(*owner, pid);
          if (mine == Mine::kYes) {
            ::kill(pid, SIGKILL);
            killed.push_back(pid);
          }
          unknown |= mine == Mine::kUnknown;
        }
      }
    }
    for (pid_t pid : killed) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (killed.empty() && !reaped) {
      if (!unknown || ++unknown_rounds > kUnknownRounds) return;
      std::this_thread::sleep_for(kUnknownPause);
    }
  }
#else
  (void)owner;
#endif
}

// Orphans that end by themselves while their command still runs are the
// agent's zombies until reaped: reaped here once a second while any command
// runs, so a long job that keeps leaving short-lived orphans behind cannot
// fill the process table.
constexpr auto kReapEvery = std::chrono::seconds(1);

void ReapOrphans() {
#if defined(__linux__)
  Registry& reg = Reg();
  std::lock_guard sweep(reg.sweep_mu);
  std::vector<pid_t> kids = Children();
  std::lock_guard lk(reg.mu);
  for (pid_t pid : kids) {
    int status;
    if (!reg.roots.contains(pid)) ::waitpid(pid, &status, WNOHANG);
  }
#endif
}

[[noreturn]] void Reaper() {
  Registry& reg = Reg();
  std::unique_lock lk(reg.mu);
  for (;;) {
    reg.busy.wait(lk, [&reg] { return !reg.roots.empty(); });
    lk.unlock();
    std::this_thread::sleep_for(kReapEvery);
    ReapOrphans();
    lk.lock();
  }
}

// The root of a process group of its own; the group is the tree. The root is
// reaped only on destruction, so until then its id cannot be given to another
// group and killing the group never hits a stranger.
class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, std::string token)
      : pid_(pid), token_(std::move(token)) {}

  ~PosixProcess() override {
    link_.Undo();  // waits for a Kill running on the context's side
    if (!ended_) End();
    Registry& reg = Reg();
    std::lock_guard rk(reg.mu);
    reg.roots.erase(pid_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    reaped_ = true;
  }

  void End() override {
    ended_ = true;
    Kill();
    // Once the root is dead its children are the agent's; the sweep takes
    // them, and theirs, down.
    siginfo_t si{};
    while (::waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    Owner owner{token_, pid_};
    SweepOrphans(&owner);
  }

  void Bind(const ContextPtr& ctx) {
    link_ = ctx->OnDone([this] { Kill(); });
  }

  ExitInfo Wait() override {
    siginfo_t si{};
    // WNOWAIT leaves the root a zombie: its group id stays ours.
    while (::waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) return {-1, "wait: " + ErrnoText(errno)};
    }
    if (si.si_code == CLD_EXITED) {
      if (si.si_status == 0) return {0, ""};
      return {si.si_status, ExitStatusText(uint32_t(si.si_status))};
    }
    return {-1, std::string("signal: ") + ::strsignal(si.si_status)};
  }

  void Kill() override {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  const std::string token_;  // this command's marker
  std::atomic<bool> ended_ = false;
  std::mutex mu_;  // orders Kill against the reaping
  bool reaped_ = false;
  Context::Registration link_;
};

class PosixProcessEnv : public ProcessEnv {
 public:
  PosixProcessEnv() {
#if defined(__linux__)
    // Orphans of commands come to the agent instead of to init, so that
    // descendants that left the process group can still be found and ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread(Reaper).detach();
#endif
  }

  void EndOrphans() override { SweepOrphans(nullptr); }

  StatusOr<std::unique_ptr<Process>> Start(const ContextPtr& ctx,
                                           const ProcessDesc& desc) override {
    if (ctx->Done()) return Fail(ctx->Err());
    // The system takes C strings: a NUL byte would cut an argument short
    // and run less than what was authorized.
    auto has_nul = [](const std::string& a) {
      return a.find('\0') != std::string::npos;
    };
    if (desc.args.empty() || std::ranges::any_of(desc.args, has_nul) ||
        has_nul(desc.program) ||
        (desc.env && std::ranges::any_of(*desc.env, has_nul)))
      return Fail(OsError("fork/exec", desc.program, EINVAL));
    // A bare or relative name would be found in the working folder, which
    // the AI chooses: what lies there is not the program that was meant.
    if (!desc.program.starts_with('/'))
      return Fail(OsError("fork/exec", desc.program, ENOENT));
    if (!desc.dir.empty()) {
      struct stat st;
      if (::stat(desc.dir.c_str(), &st) != 0) {
        return Fail(OsError("chdir", desc.dir, errno));
      }
      if (!S_ISDIR(st.st_mode))
        return Fail(OsError("chdir", desc.dir, ENOTDIR));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    ScopeExit fa_guard([&fa] { posix_spawn_file_actions_destroy(&fa); });
    // Output first: the caller's descriptor may itself be 0.
    if (desc.output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, desc.output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!desc.dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&fa, desc.dir.c_str());
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Descriptors opened elsewhere without close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ScopeExit attr_guard([&attr] { posix_spawnattr_destroy(&attr); });
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own, and so a process group of its own, without the
    // agent's controlling terminal: through it a command could type into
    // the approval prompt (TIOCSTI) or read what the person types.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    flags |= POSIX_SPAWN_SETSID;
#else
    // Older systems: a process group only, the terminal stays.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (const std::string& a : desc.args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Registry& reg = Reg();
    std::string token = std::to_string(::getpid()) + "." +
                        std::to_string(reg.next_token.fetch_add(1) + 1);
    std::vector<std::string> env = MarkedEnv(desc.env, token);
    std::vector<char*> envp;
    for (const std::string& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    {
      std::lock_guard lk(reg.mu);
      int err = ::posix_spawn(&pid, desc.program.c_str(), &fa, &attr,
                              argv.data(), envp.data());
      if (err != 0) return Fail(OsError("fork/exec", desc.program, err));
      reg.roots.insert(pid);
    }
    reg.busy.notify_one();
    auto p = std::make_unique<PosixProcess>(pid, std::move(token));
    // Kills at once when ctx ended meanwhile.
    p->Bind(ctx);
    return std::unique_ptr<Process>(std::move(p));
  }
};

}  // namespace

ProcessEnv& ProcessEnv::Default() {
  static PosixProcessEnv env;
  return env;
}

}  // namespace tarvo::runner
