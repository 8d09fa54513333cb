// Whole-program tests of the relay and health-check roles: the real binary on
// a loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// The tarvo binary as a child with its standard output and error captured.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      std::vector<char*> argv;
      std::string bin = TARVO_BINARY;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads standard error until it holds `lines` line feeds or the child ends.
  // The bound only guards against a hang.
  const std::string& ErrLines(int lines) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::count(err_text_.begin(), err_text_.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < until) {
      if (!Pump(100)) break;
    }
    return err_text_;
  }

  // Waits for the end (bounded against a hang) and returns the exit status,
  // or -1 when the child did not exit normally.
  int Wait() {
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (Pump(50)) {
      if (std::chrono::steady_clock::now() > until) kill(pid_, SIGKILL);
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
    return WIFEXITED(st) ? status_ : -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Reads what is available; false once both pipes are at their end.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buf, n);
      } else {
        close(fd);
        fd = -1;
      }
    }
    return out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string out_text_, err_text_;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunTarvo(const std::vector<std::string>& args) {
  Child c(args);
  int st = c.Wait();
  return {st, c.out(), c.err()};
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(RelayCommand, RefusedConfigurations) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"relay", "--public-url", "http://relay.example.com"},
       "tarvo： 中继地址必须是 HTTPS 源站；仅回环地址允许 HTTP\n"},
      {{"relay", "--public-url", "https://relay.example.com", "--max-sessions",
        "-1"},
       "tarvo： 会话上限和续接宽限期必须大于零\n"},
      // The address lands in commands on the home page; refused before the
      // listen address (which has no port) is ever looked at.
      {{"relay", "--listen", "noport", "--public-url",
        "https://x;echo$IFS$((6*7))PWNED;$(id).example"},
       "tarvo： --public-url 的主机必须是域名（字母、数字、连字符和点；"
       "国际化域名写作 xn-- 形式）或 IP 地址（IPv6 写在方括号中）\n"},
      {{"relay", "--public-url", "https://relay.example.com", "serve"},
       "tarvo： 存在未识别的位置参数\n"},
      {{"healthcheck", "extra"}, "tarvo： 存在未识别的位置参数\n"},
  };
  for (const auto& r : rows) {
    auto o = RunTarvo(r.args);
    EXPECT_EQ(o.status, 1) << r.args.back();
    EXPECT_EQ(o.err, r.err) << r.args.back();
    EXPECT_EQ(o.out, "");
  }
}

TEST(RelayCommand, NoPublicAddressFailsBeforeListening) {
  int port = FreePort();
  auto o = RunTarvo({"relay", "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(o.status, 1);
  // One error line and no start block: the address is checked first.
  EXPECT_EQ(o.err.rfind("tarvo： ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.find("中继已启动"), std::string::npos) << o.err;
}

TEST(RelayCommand, HelpPrintsTheUsageAndSucceeds) {
  auto relay = RunTarvo({"relay", "-h"});
  EXPECT_EQ(relay.status, 0);
  EXPECT_EQ(relay.err,
            "Usage of tarvo relay:\n"
            "  -assets string\n"
            "    \t包含平台二进制和 SHA256SUMS 的目录 (default \"dist\")\n"
            "  -listen string\n"
            "    \tHTTP 监听地址；公网入口由 HTTPS 反向代理提供 (default "
            "\"127.0.0.1:8080\")\n"
            "  -max-sessions int\n"
            "    \t同时保留的会话上限 (default 1000)\n"
            "  -public-url string\n"
            "    \t客户端使用的 HTTPS 源站地址\n");
  auto health = RunTarvo({"healthcheck", "--help"});
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(
      health.err,
      "Usage of tarvo healthcheck:\n"
      "  -url string\n"
      "    \t中继健康检查地址 (default \"http://127.0.0.1:8080/healthz\")\n");
}

TEST(RelayCommand, ServesUntilInterrupted) {
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string typed = "http://" + listen + "/";  // shown exactly as typed
  Child relay({"relay", "--listen", listen, "--public-url", typed,
               "--max-sessions", "0"});
  EXPECT_EQ(relay.ErrLines(3), "tarvo 中继已启动：" + listen + "\nMCP 地址：" +
                                   typed + "/mcp（无需认证）\n使用说明：" +
                                   typed + "/\n");

  auto health =
      RunTarvo({"healthcheck", "--url", "http://" + listen + "/healthz"});
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(health.err, "");
  EXPECT_EQ(health.out, "");

  auto missing =
      RunTarvo({"healthcheck", "--url", "http://" + listen + "/nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tarvo： 健康检查返回 404 Not Found\n");

  // The same address a second time: the start block, then the bind error.
  auto twice = RunTarvo({"relay", "--listen", listen, "--public-url", typed});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err.rfind("tarvo 中继已启动：" + listen + "\n", 0), 0u)
      << twice.err;
  EXPECT_NE(twice.err.find("\ntarvo： "), std::string::npos) << twice.err;

  relay.Signal(SIGINT);
  EXPECT_EQ(relay.Wait(), 0);
  EXPECT_EQ(relay.err(), "tarvo 中继已启动：" + listen + "\nMCP 地址：" +
                             typed + "/mcp（无需认证）\n使用说明：" + typed +
                             "/\n");

  auto stopped =
      RunTarvo({"healthcheck", "--url", "http://" + listen + "/healthz"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err.rfind("tarvo： ", 0), 0u) << stopped.err;
}

// The soft and hard open-file limits of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    char soft[32] = "", hard[32] = "";
    std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
    return {soft, hard};
  }
  return {};
}

TEST(RelayCommand, RaisesTheOpenFileLimitToItsHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256)
    GTEST_SKIP() << "hard open-file limit too low to tell";
  // The relay inherits a low soft limit, as from a default service manager.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child relay(
      {"relay", "--listen", listen, "--public-url", "http://" + listen});
  setrlimit(RLIMIT_NOFILE, &saved);
  relay.ErrLines(3);
  auto [soft, hard] = OpenFileLimits(relay.pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

TEST(RelayCommand, TerminationRequestIsAnOrderlyEnd) {
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child relay(
      {"relay", "--listen", listen, "--public-url", "http://" + listen});
  relay.ErrLines(3);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

// A signal from outside that the program does not use must not stop it from
// ending in order on a termination request.
TEST(RelayCommand, StraySignalLeavesShutdownWorking) {
  int port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child relay(
      {"relay", "--listen", listen, "--public-url", "http://" + listen});
  relay.ErrLines(3);
  relay.Signal(SIGUSR2);
  auto health =
      RunTarvo({"healthcheck", "--url", "http://" + listen + "/healthz"});
  EXPECT_EQ(health.status, 0);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

}  // namespace
}  // namespace tarvo
