#include "runner/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/scope.h"
#include "runner/host.h"

namespace tarvo::runner {
namespace {

// A pipe whose read end collects a child's output; the write end is closed
// once the child has it, so reading ends when every holder in the tree is
// gone.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~OutputPipe() {
    CloseWrite();
    ::close(read_);
  }
  int write_fd() const { return write_; }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Everything up to the end, or what came within 10 s; sets *ended.
  std::string ReadAll(bool* ended = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) {
        if (ended) *ended = n == 0;
        break;
      }
      out.append(buf, size_t(n));
    }
    return out;
  }
  // One line, without its line feed.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(read_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

ProcessDesc Shell(std::string script, int output_fd) {
  return ProcessDesc{.program = "/bin/sh",
                     .args = {"sh", "-c", std::move(script)},
                     .output_fd = output_fd};
}

std::unique_ptr<Process> MustStart(
    const ProcessDesc& desc, const ContextPtr& ctx = Context::Background()) {
  auto p = ProcessEnv::Default().Start(ctx, desc);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

// What the agent's own state must not pass on: a blocked and an ignored
// signal, and a descriptor opened without close-on-exec.
TEST(ProcessStart, ChildStartsClean) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {};
  struct sigaction old_quit = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGQUIT, &ign, &old_quit), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  ScopeExit restore([&] {
    ::close(leaked);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });

  {
    OutputPipe out;
    auto p = MustStart(ProcessDesc{
        .program = LookPath("grep"),
        .args = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"},
        .output_fd = out.write_fd()});
    out.CloseWrite();
    std::string status = out.ReadAll();
    EXPECT_EQ(p->Wait().code, 0);
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked,
                          &ignored),
              2)
        << status;
    EXPECT_EQ(blocked, 0u) << status;
    // Signals 1 to 31. The C library keeps two real-time signals of its own
    // (32 and 33) ignored across a spawn; it sets them up itself on use.
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << status;
  }
  {
    // ls holds its own listing open as 3; anything more came from us.
    OutputPipe out;
    auto p = MustStart(ProcessDesc{.program = LookPath("ls"),
                                   .args = {"ls", "/proc/self/fd"},
                                   .output_fd = out.write_fd()});
    out.CloseWrite();
    EXPECT_EQ(out.ReadAll(), "0\n1\n2\n3\n");
    EXPECT_EQ(p->Wait().code, 0);
  }
}

// A command leads a session of its own, without a controlling terminal: with
// the agent's terminal it could type keys into the approval prompt
// (TIOCSTI) or read the person's typing.
TEST(ProcessStart, ChildHasNoTerminal) {
  OutputPipe out;
  auto p =
      MustStart(Shell("set -- $(cat /proc/$$/stat); echo $1 $6 $7;"
                      "(true </dev/tty) 2>/dev/null && echo tty || echo none",
                      out.write_fd()));
  out.CloseWrite();
  std::string got = out.ReadAll();
  EXPECT_EQ(p->Wait().code, 0);
  int pid = 0, session = 0, tty = -1;
  ASSERT_EQ(std::sscanf(got.c_str(), "%d %d %d", &pid, &session, &tty), 3)
      << got;
  EXPECT_EQ(session, pid) << got;
  EXPECT_EQ(tty, 0) << got;
  EXPECT_TRUE(got.ends_with("none\n")) << got;
}

TEST(ProcessStart, DirectoryEnvironmentAndInput) {
  std::string dir = std::filesystem::canonical("/tmp").string();
  OutputPipe out;
  auto p = MustStart(ProcessDesc{
      .program = "/bin/sh",
      // cat ends at once: its input is the null device, not the terminal.
      .args = {"sh", "-c", "pwd; echo \"$FOO\"; cat; echo err >&2"},
      .dir = dir,
      .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"},
      .output_fd = out.write_fd()});
  out.CloseWrite();
  EXPECT_EQ(out.ReadAll(), dir + "\nbar\nerr\n");
  EXPECT_EQ(p->Wait().code, 0);
}

TEST(ProcessStart, Refusals) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto ended = ProcessEnv::Default().Start(ctx, Shell("true", -1));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "context canceled");

  auto missing = ProcessEnv::Default().Start(
      Context::Background(),
      ProcessDesc{.program = "/no/such/program", .args = {"x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "fork/exec /no/such/program: No such file or directory");

  // A bare name would be looked up in the working folder.
  ProcessDesc bare = Shell("true", -1);
  bare.program = "sh";
  bare.dir = "/bin";
  auto relative = ProcessEnv::Default().Start(Context::Background(), bare);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message,
            "fork/exec sh: No such file or directory");

  ProcessDesc in_missing_dir = Shell("true", -1);
  in_missing_dir.dir = "/no/such/dir";
  auto no_dir =
      ProcessEnv::Default().Start(Context::Background(), in_missing_dir);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message,
            "chdir /no/such/dir: No such file or directory");
}

TEST(ProcessExit, Mapping) {
  struct Row {
    const char* script;
    int64_t code;
    std::string error;
  } rows[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: Killed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto p = MustStart(Shell(row.script, -1));
    ExitInfo e = p->Wait();
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.error, row.error);
  }
  EXPECT_EQ(ExitStatusText(65535), "exit status 65535");
  EXPECT_EQ(ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(ExitStatusText(0xC0000005), "exit status 0xc0000005");
}

// The grandchild holds the output pipe too: the pipe reaches its end only
// when the whole tree is gone.
TEST(ProcessKill, TreeEndsWithKillAndWithContext) {
  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context" : "Kill");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    OutputPipe out;
    auto p =
        MustStart(Shell("sleep 100 & echo started; wait", out.write_fd()), ctx);
    out.CloseWrite();
    ASSERT_EQ(out.ReadLine(), "started");
    if (by_context) {
      cancel();
    } else {
      p->Kill();
    }
    ExitInfo e = p->Wait();
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.error, "signal: Killed");
    bool ended = false;
    EXPECT_EQ(out.ReadAll(&ended), "");
    EXPECT_TRUE(ended) << "a descendant still holds the output";
    p->Kill();  // after the end: nothing left to hit
  }
}

TEST(ProcessKill, ReleasingKillsWhatIsLeft) {
  OutputPipe out;
  {
    auto p = MustStart(Shell("sleep 100 & exit 0", out.write_fd()));
    out.CloseWrite();
    EXPECT_EQ(p->Wait().code, 0);  // the root is done, its child is not
  }
  bool ended = false;
  out.ReadAll(&ended);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tarvo::runner
