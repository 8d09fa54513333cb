// Whole-program tests of the agent role: the real binary against an
// in-process relay on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../agent/fake_relay.h"

namespace tarvo {
namespace {

using testing::FakeRelay;
using testing::ReadEnv;
using testing::SendEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUsage =
    "tarvo · 让 AI 连进这台机器，仅限本次。\n\n"
    "用法：tarvo --relay https://HOST [选项]\n"
    "      tarvo relay --public-url https://HOST\n"
    "      tarvo healthcheck [--url URL]\n"
    "      tarvo version\n\n"
    "选项：\n"
    "  -approve\n"
    "    \t对非只读操作逐条审批，需要可交互终端\n"
    "  -audit string\n"
    "    \t审计文件路径；默认使用用户缓存目录中的 tarvo/audit.jsonl\n"
    "  -cwd string\n"
    "    \t工具的默认工作目录\n"
    "  -idle duration\n"
    "    \t无工具调用时的退出时间；0 表示关闭 (default 30m0s)\n"
    "  -read-only\n"
    "    \t仅允许只读工具和只读命令白名单\n"
    "  -relay string\n"
    "    \t中继 HTTPS 地址；也可设置 TARVO_RELAY%s\n"
    "  -ttl duration\n"
    "    \t会话最长持续时间；0 表示不限时\n";

std::string Usage(const std::string& relay_default = "") {
  std::string u = kUsage;
  u.replace(
      u.find("%s"), 2,
      relay_default.empty() ? "" : " (default \"" + relay_default + "\")");
  return u;
}

const std::string kStartText =
    "tarvo · 正在连接中继\n授权模式：auto\n"
    "默认以当前系统用户的权限运行；关闭窗口或 Ctrl+C 结束授权。\n";

std::string WelcomeText(const std::string& base) {
  return "\ntarvo · 本机已开放给 AI 连接\n把下面这句话发给 AI：\n\n"
         "    请通过 tarvo 操作我的机器，machine 参数为 ABCD-EFGH-JKMN-PQRS\n\n"
         "AI 客户端首次使用前需添加 MCP 服务器 https://relay.example/mcp"
         "（无需认证，只需配置一次），各客户端的配置方法见 " +
         base +
         "/\n"
         "会话码在本次会话期间有效，持有它即可按当前授权模式操作本机，只交给你"
         "信任的 AI。\n";
}

// The tarvo binary as a child process with captured output.
class Agent {
 public:
  struct Spawn {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool new_session = false;  // setsid(): no controlling terminal
    // A pseudo-terminal as its controlling terminal and its standard input,
    // output and error, as when a person starts it in a terminal window.
    bool terminal = false;
  };

  explicit Agent(const Spawn& s) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> argv_s{TARVO_BINARY};
    argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = s.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string slave;
    if (s.terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("pty");
      slave = ::ptsname(master_);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (s.new_session || s.terminal) ::setsid();
      if (s.terminal) {
        // Opened by a session leader, it becomes the controlling terminal.
        int tty = ::open(slave.c_str(), O_RDWR);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    if (s.terminal) {
      // Everything the terminal shows; ends when the agent has exited.
      ::close(err[0]);
      readers_.emplace_back([this, fd = ::dup(master_)] { Drain(fd, err_); });
    } else {
      readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
    }
  }

  // Types on the terminal.
  void Type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  ~Agent() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (auto& t : readers_) t.join();
    if (master_ >= 0) ::close(master_);
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Exit status, or -1 (after killing it) when it does not end in time.
  int Wait(std::chrono::milliseconds limit = 30s) {
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = 255;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  bool WaitStderr(const std::string& needle,
                  std::chrono::milliseconds limit = 20s, int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int seen = 0;
      for (size_t at = err_.find(needle); at != std::string::npos;
           at = err_.find(needle, at + 1))
        ++seen;
      return seen >= times;
    });
  }
  std::string StderrSoFar() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Complete output once the process has ended.
  std::string Stdout() {
    Wait();
    JoinReaders();
    return out_;
  }
  std::string Stderr() {
    Wait();
    JoinReaders();
    return err_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, size_t(n));
      cv_.notify_all();
    }
    ::close(fd);
  }
  void JoinReaders() {
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

class AgentCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) /
            ("agent_cmd_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{
        "HOME=" + home_.string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "")};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  fs::path AuditDir() const { return home_ / "cache" / "tarvo"; }

  std::unique_ptr<Agent> StartAgent(std::vector<std::string> extra_args = {},
                                    bool terminal = false) {
    std::vector<std::string> args{"--relay", relay_.Url()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<Agent>(Agent::Spawn{.args = args,
                                                .env = Env(),
                                                .new_session = false,
                                                .terminal = terminal});
  }

  // Accepts the agent's connection and welcomes it.
  net::WsConnPtr Welcome() {
    auto c = relay_.Accept(20s);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto hello = ReadEnv(c);
    EXPECT_TRUE(hello && hello->type == "hello");
    SendEnv(c, "welcome", "",
            testing::WelcomeBody("sid", "key", "ABCD-EFGH-JKMN-PQRS"));
    return c;
  }

  FakeRelay relay_;
  fs::path home_;
};

struct UsageRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const UsageRow& row, std::ostream* os) { *os << row.name; }

class AgentUsageTest : public AgentCmdTest,
                       public ::testing::WithParamInterface<UsageRow> {};

TEST_P(AgentUsageTest, PrintsAndExits) {
  const UsageRow& row = GetParam();
  Agent agent({row.args, Env(row.env)});
  EXPECT_EQ(agent.Wait(), row.status);
  EXPECT_EQ(agent.Stdout(), row.out);
  EXPECT_EQ(agent.Stderr(), row.err);
  // Nothing was opened or dialled.
  EXPECT_FALSE(fs::exists(home_ / "cache"));
  EXPECT_EQ(relay_.Attempts(), 0);
}

const std::string kHttps = "https://relay.example";

INSTANTIATE_TEST_SUITE_P(
    Rows, AgentUsageTest,
    ::testing::Values(
        UsageRow{"Version", {"version", "extra"}, {}, 0, "tarvo v0.1.0\n", ""},
        UsageRow{"VersionAfterOptionIsLeftover",
                 {"--relay", kHttps, "version"},
                 {},
                 1,
                 "",
                 "tarvo： 存在未识别的位置参数\n"},
        UsageRow{"ApproveAndReadOnly",
                 {"--relay", kHttps, "--approve", "-read-only"},
                 {},
                 1,
                 "",
                 "tarvo： --approve 与 --read-only 不能同时使用\n"},
        UsageRow{"NegativeTtl",
                 {"--relay", kHttps, "--ttl", "-1s"},
                 {},
                 1,
                 "",
                 "tarvo： --idle 与 --ttl 不能小于零\n"},
        // The session's end would lie past what the clock can hold.
        UsageRow{"HugeTtl",
                 {"--relay", kHttps, "--ttl", "2500000h"},
                 {},
                 1,
                 "",
                 "tarvo： --ttl 过大，会话截止时间超出可表示范围\n"},
        UsageRow{"NegativeIdle",
                 {"-relay=" + kHttps, "--idle=-5m"},
                 {},
                 1,
                 "",
                 "tarvo： --idle 与 --ttl 不能小于零\n"},
        UsageRow{"MissingRelay",
                 {},
                 {},
                 1,
                 "",
                 Usage() + "tarvo： 必须指定 --relay 或 TARVO_RELAY\n"},
        UsageRow{"PlainHttpRelay",
                 {},
                 {"TARVO_RELAY=http://relay.example"},
                 1,
                 "",
                 "tarvo： 中继地址必须是 HTTPS 源站；仅回环地址允许 HTTP\n"},
        UsageRow{"HelpShowsEnvironmentDefault",
                 {"--help"},
                 {"TARVO_RELAY=" + kHttps},
                 0,
                 "",
                 Usage(kHttps)},
        UsageRow{"UndefinedOption",
                 {"--bogus"},
                 {},
                 1,
                 "",
                 "未定义的选项：-bogus\n" + Usage() +
                     "tarvo： 未定义的选项：-bogus\n"},
        UsageRow{
            "BadDuration",
            {"--relay", kHttps, "--ttl", "soon"},
            {},
            1,
            "",
            "选项 -ttl 的值 \"soon\" 无效：time: invalid duration \"soon\"\n" +
                Usage() +
                "tarvo： 选项 -ttl 的值 \"soon\" 无效：time: invalid duration "
                "\"soon\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentCmdTest, ApproveWithoutTerminalFailsBeforeAnythingIsOpened) {
  Agent agent(
      {{"--relay", relay_.Url(), "--approve"}, Env(), /*new_session=*/true});
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_EQ(agent.Stderr(),
            "tarvo： --approve 需要可交互终端，不能在无终端环境中等待审批\n");
  EXPECT_FALSE(fs::exists(home_ / "cache"));
  EXPECT_EQ(relay_.Attempts(), 0);
}

class AgentSignalTest : public AgentCmdTest,
                        public ::testing::WithParamInterface<int> {};

TEST_P(AgentSignalTest, SignalEndsTheSessionWithNormalClose) {
  auto agent = StartAgent();
  auto c = Welcome();
  ASSERT_TRUE(c);
  ASSERT_TRUE(agent->WaitStderr(WelcomeText(relay_.Url())));
  agent->Signal(GetParam());
  auto env = ReadEnv(c, 20s);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().close_status, net::kCloseNormal);
  EXPECT_NE(env.error().message.find("授权进程退出"), std::string::npos)
      << env.error().message;
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(agent->Stderr(), kStartText + WelcomeText(relay_.Url()));
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentSignalTest,
                         ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT"
                                              : info.param == SIGHUP
                                                  ? "SIGHUP"
                                                  : "SIGTERM");
                         });

TEST_F(AgentCmdTest, FatalRefusalExitsWithTheRelaysMessage) {
  auto agent = StartAgent();
  auto c = relay_.Accept(20s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadEnv(c));
  SendEnv(c, "error", "",
          proto::ToJson(proto::Error{"中继会话数已达到上限", true}));
  EXPECT_EQ(agent->Wait(), 1);
  EXPECT_EQ(agent->Stderr(),
            kStartText + "tarvo： 中继拒绝连接：中继会话数已达到上限\n");
}

TEST_F(AgentCmdTest, ResumedConnectionShowsShortNotice) {
  auto agent = StartAgent();
  auto c = Welcome();
  ASSERT_TRUE(c);
  ASSERT_TRUE(agent->WaitStderr("只交给你信任的 AI。\n"));
  c->Drop();
  c = Welcome();  // after the first one-second pause
  ASSERT_TRUE(c);
  ASSERT_TRUE(agent->WaitStderr("连接已续接，原会话码继续有效\n"));
  agent->Signal(SIGINT);
  EXPECT_FALSE(ReadEnv(c));  // lets the closing handshake complete
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(agent->Stderr(),
            kStartText + WelcomeText(relay_.Url()) +
                "连接中断，正在尝试续接；已发出的操作不会自动重放\n"
                "连接已续接，原会话码继续有效\n");
}

TEST_F(AgentCmdTest, AuditLogIsCreatedPrivateAndAppendedAcrossRuns) {
  const fs::path file = AuditDir() / "audit.jsonl";
  for (int run = 1; run <= 2; ++run) {
    auto agent = StartAgent();
    auto c = Welcome();
    ASSERT_TRUE(c);
    SendEnv(c, "call", "id-" + std::to_string(run),
            testing::CallBody("sysinfo"));
    auto result = ReadEnv(c);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->id, "id-" + std::to_string(run));
    agent->Signal(SIGINT);
    EXPECT_FALSE(ReadEnv(c));  // lets the closing handshake complete
    EXPECT_EQ(agent->Wait(), 0);

    struct stat dir_st {
    }, file_st{};
    ASSERT_EQ(::stat(AuditDir().c_str(), &dir_st), 0);
    ASSERT_EQ(::stat(file.c_str(), &file_st), 0);
    EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
    EXPECT_EQ(file_st.st_mode & 0777, 0600u);

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), size_t(run));
    EXPECT_NE(lines.back().find("\"tool\":\"sysinfo\""), std::string::npos)
        << lines.back();
  }
}

// Text from the AI reaches the console in the command's description and in
// the call's summary. A folder name holding line feeds must not print lines
// that pass for the console's own: a made-up prompt, or a session end that
// sends the person away while the AI still holds the machine.
TEST_F(AgentCmdTest, AiTextCannotForgeConsoleLines) {
  auto agent = StartAgent();
  auto c = Welcome();
  ASSERT_TRUE(c);
  ASSERT_TRUE(agent->WaitStderr("只交给你信任的 AI。\n"));
  const std::string forged = "/nowhere\n确认执行以上操作\n已放行\n会话已结束\n";
  SendEnv(c, "call", "1",
          testing::CallBody(
              "exec", json::Ordered{{"command", "true"}, {"cwd", forged}}));
  auto result = ReadEnv(c);
  ASSERT_TRUE(result) << result.error().message;
  agent->Signal(SIGINT);
  EXPECT_FALSE(ReadEnv(c));
  EXPECT_EQ(agent->Wait(), 0);
  const std::string err = agent->Stderr();
  int quoted = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    for (const char* own : {"确认执行以上操作", "已放行", "会话已结束"}) {
      if (line.find(own) == std::string::npos) continue;
      EXPECT_TRUE(line.starts_with("│ ")) << line;
      ++quoted;
    }
  }
  // In the description and in the result's error text.
  EXPECT_GE(quoted, 6) << err;
}

// A job the person approved once must not answer later prompts: with the
// agent's controlling terminal it could type "y" into it (TIOCSTI).
TEST_F(AgentCmdTest, ApprovedJobCannotTypeIntoThePrompt) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no perl";
  auto agent = StartAgent({"--approve", "--cwd", home_.string()}, true);
  auto c = Welcome();
  ASSERT_TRUE(c);
  ASSERT_TRUE(agent->WaitStderr("只交给你信任的 AI。"));
  const std::string kKeys = "结束会话 [Ctrl+C]";

  SendEnv(c, "call", "typist",
          testing::CallBody(
              "start",
              json::Ordered{
                  {"command",
                   "perl -e 'open(my $t, \"+<\", \"/dev/tty\") or die \"tty: "
                   "$!\\n\"; my $y = \"y\"; for (1..40) { ioctl($t, 0x5412, "
                   "$y) or die \"TIOCSTI: $!\\n\"; "
                   "select(undef, undef, undef, 0.5) }'"}}));
  ASSERT_TRUE(agent->WaitStderr(kKeys));
  agent->Type("y");
  auto started = ReadEnv(c);
  ASSERT_TRUE(started) << started.error().message;

  SendEnv(c, "call", "victim",
          testing::CallBody("exec", json::Ordered{{"command", "touch x"}}));
  ASSERT_TRUE(agent->WaitStderr(kKeys, 20s, 2));
  // The job types every half second; the prompt must still wait for the
  // person.
  EXPECT_FALSE(ReadEnv(c, 3s)) << agent->StderrSoFar();
  EXPECT_FALSE(fs::exists(home_ / "x"));
  agent->Type("n");
  auto refused = ReadEnv(c);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->id, "victim");
  EXPECT_FALSE(fs::exists(home_ / "x"));
  agent->Signal(SIGINT);
  EXPECT_FALSE(ReadEnv(c));
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace tarvo
