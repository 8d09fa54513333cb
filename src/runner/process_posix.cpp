#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/scope.h"
#include "runner/process.h"

extern char** environ;

namespace tarvo::runner {
namespace {

// The root of a process group of its own; the group is the tree. The root is
// reaped only on destruction, so until then its id cannot be given to another
// group and killing the group never hits a stranger.
class PosixProcess : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  ~PosixProcess() override {
    link_.Undo();  // waits for a Kill running on the context's side
    Kill();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    reaped_ = true;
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
  std::mutex mu_;  // orders Kill against the reaping
  bool reaped_ = false;
  Context::Registration link_;
};

class PosixProcessEnv : public ProcessEnv {
 public:
  StatusOr<std::unique_ptr<Process>> Start(const ContextPtr& ctx,
                                           const ProcessSpec& spec) override {
    if (ctx->Done()) return Fail(ctx->Err());
    if (spec.args.empty())
      return Fail("fork/exec " + spec.program + ": " + ErrnoText(EINVAL));
    if (!spec.dir.empty()) {
      struct stat st;
      if (::stat(spec.dir.c_str(), &st) != 0) {
        return Fail(OsError("chdir", spec.dir, errno));
      }
      if (!S_ISDIR(st.st_mode))
        return Fail(OsError("chdir", spec.dir, ENOTDIR));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    ScopeExit fa_guard([&fa] { posix_spawn_file_actions_destroy(&fa); });
    // Output first: the caller's descriptor may itself be 0.
    if (spec.output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!spec.dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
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
    posix_spawnattr_setpgroup(&attr, 0);
    short flags =
        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (const std::string& a : spec.args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (spec.env) {
      for (const std::string& e : *spec.env)
        envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                            spec.env ? envp.data() : environ);
    if (err != 0) return Fail(OsError("fork/exec", spec.program, err));
    auto p = std::make_unique<PosixProcess>(pid);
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
