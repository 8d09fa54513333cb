#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "runner/sys.h"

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

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  std::string n(name);
  if (n.find('/') != std::string::npos) return IsExecutableFile(n) ? n : "";
  std::string path = Getenv("PATH");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (IsAbsPath(dir)) {
      std::string candidate = JoinPath(dir, n);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::string ShellProgram() {
  if (std::string p = LookPath("bash"); !p.empty()) return p;
  if (std::string p = LookPath("sh"); !p.empty()) return p;
  return "sh";
}

std::optional<std::string> HomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return home;
  auto dir = WithPasswd([](const passwd& pw) -> std::optional<std::string> {
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::string(pw.pw_dir);
  });
  return dir;
}

std::string HostName() {
  char buf[1025] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string UserName() {
  auto name = WithPasswd([](const passwd& pw) -> std::optional<std::string> {
    if (pw.pw_name == nullptr || *pw.pw_name == '\0') return std::nullopt;
    return std::string(pw.pw_name);
  });
  if (name) return *name;
  return Getenv("USER");
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

}  // namespace tarvo::runner
