#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runner/host.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The passwd entry of the effective user, read with the reentrant call since
// calls run on many threads at once.
template <class F>
auto WithPasswd(F f) -> std::optional<std::string> {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return f(*found);
  }
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  std::string n(name);
  if (n.find('/') != std::string::npos) return IsExecutableFile(n) ? n : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (;;) {
    size_t end = path.find(':');
    std::string_view dir = path.substr(0, end);
    if (IsAbsPath(dir)) {
      std::string candidate = JoinPath(dir, n);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return "";
}

std::string ShellProgram() {
  // Every command and every sysinfo asks, and walking a long PATH costs a
  // stat per entry: the bash found last is kept for its PATH and checked
  // again with one stat.
  static std::mutex mu;
  static std::string kept_path, kept_bash;
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  std::string bash;
  {
    std::lock_guard lk(mu);
    if (kept_path == path) bash = kept_bash;
  }
  if (!bash.empty() && IsExecutableFile(bash)) return bash;
  bash = LookPath("bash");
  {
    std::lock_guard lk(mu);
    kept_path = path;
    kept_bash = bash;
  }
  if (!bash.empty()) return bash;
  if (std::string p = LookPath("sh"); !p.empty()) return p;
  return "sh";
}

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return WithPasswd([](const passwd& pw) -> std::optional<std::string> {
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::string(pw.pw_dir);
  });
}

std::optional<std::string> UserCacheDir() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home && *home) return std::string(home) + "/Library/Caches";
#else
  // A relative XDG value is invalid by the XDG rules and ignored.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  if (home && *home) return std::string(home) + "/.cache";
#endif
  return std::nullopt;
}

std::string HostName() {
  char buf[1025] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string UserName() {
  // The agent never changes its user, and an account database may be slow
  // (a directory service): it is asked once.
  static const std::string kName = [] {
    auto name = WithPasswd([](const passwd& pw) -> std::optional<std::string> {
      if (pw.pw_name == nullptr || *pw.pw_name == '\0') return std::nullopt;
      return std::string(pw.pw_name);
    });
    if (name) return *name;
    const char* user = std::getenv("USER");
    return std::string(user ? user : "");
  }();
  return kName;
}

}  // namespace tarvo::runner
