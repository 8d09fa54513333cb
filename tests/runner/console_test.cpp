#include "runner/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNeedsTerminal =
    "--approve 需要可交互终端，不能在无终端环境中等待审批";
constexpr const char* kKeyLine = "结束会话 [Ctrl+C]";
constexpr const char* kErasedLine = "\x1b[1A\x1b[2K";
// Generous limit so a broken prompt fails the test instead of hanging it.
constexpr auto kStuck = 20s;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
      ::fcntl(r, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  std::string Drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
};

// A pseudo-terminal: the console gets the slave side, the test types and
// reads on the master side.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  std::string out;  // everything read from the master so far

  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  bool ok() const { return master >= 0 && slave >= 0; }

  // Reads until the output holds `needle` `times` times; false if it never
  // does.
  bool ReadUntil(std::string_view needle, int times = 1) {
    auto give_up = std::chrono::steady_clock::now() + kStuck;
    for (;;) {
      int seen = 0;
      for (size_t at = out.find(needle); at != std::string::npos;
           at = out.find(needle, at + needle.size())) {
        ++seen;
      }
      if (seen >= times) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) out.append(buf, n);
    }
  }

  void Send(std::string_view keys) const {
    ASSERT_EQ(::write(master, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
};

bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int OpenFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ConsoleLog, CleansAndEndsEachEntry) {
  Pipe pipe;
  auto console = Console::New({.output_fd = pipe.w});
  ASSERT_TRUE(console.has_value());
  struct Row {
    std::string in, want;
  } rows[] = {
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {"x\n\n", "x\n\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\r\r", ""},
      {"", ""},
      {"tab\there", "tab\there\n"},
      {"\x1b[31mred\x1b[0m", "\uFFFD[31mred\uFFFD[0m\n"},
      {"evil\u202Etxt.exe", "evil\uFFFDtxt.exe\n"},
      {"bad \xff\xfe", "bad \uFFFD\uFFFD\n"},
  };
  for (const auto& row : rows) {
    (*console)->Log(row.in);
    EXPECT_EQ(pipe.Drain(), row.want) << "Log(" << row.in << ")";
  }
}

TEST(ConsoleNew, ApproveNeedsATerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Pipe pipe;
  struct Row {
    const char* name;
    std::string terminal_path;
    int output_fd;
  } rows[] = {
      {"no such terminal", "/nonexistent/tty", pty.slave},
      {"input is not a terminal", "/dev/null", pty.slave},
      {"output is not a terminal", pty.path, pipe.w},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int before = OpenFds();
    auto c = Console::New({.output_fd = row.output_fd,
                           .approve = true,
                           .terminal_path = row.terminal_path});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, kNeedsTerminal);
    EXPECT_EQ(OpenFds(), before);  // nothing left open
  }

  // Without approval any output works and no terminal is opened.
  int before = OpenFds();
  auto plain =
      Console::New({.output_fd = pipe.w, .terminal_path = "/nonexistent"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(OpenFds(), before);
  auto ok = Console::New(
      {.output_fd = pty.slave, .approve = true, .terminal_path = pty.path});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(OpenFds(), before + 1);
  (*ok)->Close();
  (*ok)->Close();
  EXPECT_EQ(OpenFds(), before);
}

TEST(ApprovalModel, Keys) {
  struct Row {
    const char* key;
    bool quit, accepted, revoke;
  } rows[] = {
      {"y", true, true, false},          {"Y", true, true, false},
      {"n", true, false, false},         {"N", true, false, false},
      {"enter", true, false, false},     {"esc", true, false, false},
      {"ctrl+c", true, false, true},     {"space", false, false, false},
      {"q", false, false, false},        {"yes", false, false, false},
      {"sequence", false, false, false},
  };
  for (const auto& row : rows) {
    approvalModel m;
    EXPECT_EQ(m.Update(row.key), row.quit) << row.key;
    EXPECT_EQ(m.finished, row.quit) << row.key;
    EXPECT_EQ(m.accepted, row.accepted) << row.key;
    EXPECT_EQ(m.revoke, row.revoke) << row.key;
  }
  approvalModel m;
  EXPECT_EQ(
      m.View(),
      "确认执行以上操作\n\n放行 [y] / 拒绝 [n，默认] / 结束会话 [Ctrl+C]\n");
  m.Update("ctrl+c");
  EXPECT_EQ(m.View(), "已拒绝\n");
  approvalModel yes;
  yes.Update("y");
  EXPECT_EQ(yes.View(), "已放行\n");
}

// One prompt on a pseudo-terminal, answered by typing on the master side.
class ConsolePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    auto c = Console::New({.output_fd = pty.slave,
                           .approve = true,
                           .revoke = [this] { ++revoked; },
                           .terminal_path = pty.path});
    ASSERT_TRUE(c.has_value()) << c.error().message;
    console = std::move(*c);
  }

  std::future<Status> Ask(std::string description,
                          ContextPtr ctx = Context::Background()) {
    return std::async(std::launch::async, [this, ctx, description] {
      return console->Approve(ctx, description);
    });
  }

  void ExpectRestored() {
    termios after;
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(SameAttributes(before, after));
  }

  Pty pty;
  termios before{};
  std::atomic<int> revoked{0};
  std::unique_ptr<Console> console;
};

TEST_F(ConsolePrompt, Answers) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    bool allowed;
    const char* final_view;
    int revoked;
  } rows[] = {
      {"Y allows", {"Y"}, true, "已放行", 0},
      {"y allows", {"y"}, true, "已放行", 0},
      {"enter refuses", {"\r"}, false, "已拒绝", 0},
      // Ctrl+J is not the Enter key.
      {"line feed does nothing", {"\n", "y"}, true, "已放行", 0},
      {"lone escape refuses", {"\x1b"}, false, "已拒绝", 0},
      {"space and letters do nothing", {" ", "x", "q", "Y"}, true, "已放行", 0},
      {"then n refuses", {" ", "a", "n"}, false, "已拒绝", 0},
      {"arrow keys do nothing",
       {"\x1b[A", "\x1bOB", "\x1b[1;5C", "y"},
       true,
       "已放行",
       0},
      {"wide characters do nothing", {"是", "y"}, true, "已放行", 0},
      // A terminal's answers to queries (a title report, a colour, a
      // setting), which a program writing to the terminal can provoke,
      // are not keys, whatever letters they carry.
      {"terminal answers do nothing",
       {"\x1b]lyes\x1b\\", "\x1b]11;rgb:yyyy/0000/0000\x07", "\x1bP1$ry\x1b\\",
        "\x1b_y\x1b\\", "\xc2\x9dly\xc2\x9c", "n"},
       false,
       "已拒绝",
       0},
      {"ctrl+c refuses and revokes", {"\x03"}, false, "已拒绝", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    revoked = 0;
    pty.out.clear();
    auto answer = Ask("工作目录：/srv\n命令：make deploy");
    ASSERT_TRUE(pty.ReadUntil(kKeyLine));
    for (const auto& k : row.keys) pty.Send(k);
    ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
    Status st = answer.get();
    if (row.allowed) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "操作已由机器管理者拒绝");
    }
    EXPECT_EQ(revoked.load(), row.revoked);
    ASSERT_TRUE(pty.ReadUntil(row.final_view));
    // The description stays; the three prompt lines are erased, then the
    // final view is drawn.
    const std::string& out = pty.out;
    auto desc =
        out.find("│ 工作目录：/srv\r\n│ 命令：make deploy\r\n确认执行以上操作");
    auto erased =
        out.find(std::string(kErasedLine) + kErasedLine + kErasedLine);
    auto final_at = out.find(row.final_view);
    EXPECT_NE(desc, std::string::npos) << out;
    EXPECT_NE(erased, std::string::npos) << out;
    EXPECT_LT(desc, erased);
    EXPECT_LT(erased, final_at);
    // No key was echoed between the prompt and its erasure.
    EXPECT_NE(out.find(std::string(kKeyLine) + "\r\n\r\x1b[2K" + kErasedLine),
              std::string::npos)
        << out;
    ExpectRestored();
  }
}

TEST_F(ConsolePrompt, CancelledDuringPrompt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto answer = Ask("终止本会话任务 abc", ctx);
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  cancel();
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  Status st = answer.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "program was killed: context canceled");
  ExpectRestored();
  // The prompt is erased and no final view is drawn.
  console->Log("after");
  ASSERT_TRUE(pty.ReadUntil("after"));
  auto erased =
      pty.out.find(std::string(kErasedLine) + kErasedLine + kErasedLine);
  EXPECT_NE(erased, std::string::npos);
  EXPECT_EQ(pty.out.find("已拒绝"), std::string::npos);
  EXPECT_EQ(pty.out.find("已放行"), std::string::npos);
  EXPECT_EQ(revoked.load(), 0);
}

TEST_F(ConsolePrompt, EndedContextShowsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status st = console->Approve(ctx, "文件变更：/etc/hosts");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  console->Log("marker");
  ASSERT_TRUE(pty.ReadUntil("marker"));
  EXPECT_EQ(pty.out, "marker\r\n");
}

TEST_F(ConsolePrompt, DescriptionIsCleaned) {
  auto answer = Ask("文件变更：/tmp/evil\u202Etxt.sh\n\x1b[2J");
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  pty.Send("n");
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  EXPECT_FALSE(answer.get().has_value());
  EXPECT_NE(
      pty.out.find("│ 文件变更：/tmp/evil\uFFFDtxt.sh\r\n│ \uFFFD[2J\r\n"),
      std::string::npos)
      << pty.out;
  EXPECT_EQ(pty.out.find("\u202E"), std::string::npos);
  EXPECT_EQ(pty.out.find("\x1b[2J"), std::string::npos);
}

// A carriage return or a character that shows as nothing would let the
// person read one command and approve another.
TEST_F(ConsolePrompt, HiddenCharactersAreShown) {
  auto answer =
      Ask("工作目录：/srv\n命令：MODE=dry\r; rm\u034F -rf build\n"
          "+ a\ufe0fb\u3164");
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  pty.Send("n");
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  EXPECT_FALSE(answer.get().has_value());
  EXPECT_NE(pty.out.find("│ 命令：MODE=dry\u240D; rm<U+034F> -rf build\r\n"
                         "│ + a<U+FE0F>b<U+3164>\r\n"),
            std::string::npos)
      << pty.out;
}

// The AI's text may hold line feeds and long lines meant to push the real
// command off the screen and show a made-up one right above the question.
// Every screen row of its text carries a gutter that the prompt's own lines
// lack, and a text longer than the screen is announced with its row count.
TEST_F(ConsolePrompt, ForgedLinesCannotPassForThePrompt) {
  const std::string forged = "工作目录：/tmp\n命令：rm -rf ~" +
                             std::string(60, '\n') + "工作目录：/srv\n命令：ls";
  struct Row {
    const char* name;
    unsigned short rows, cols;
    std::string description;
    int gutter_rows;  // 0: not checked
    bool announced;
  } rows[] = {
      {"line feeds", 24, 80, forged, 63, true},
      {"screen tall enough", 100, 80, forged, 63, false},
      // Without our own wrapping the terminal would start a row with the
      // made-up command.
      {"long line", 24, 40,
       "命令：rm -rf ~;" + std::string(60, ' ') + "命令：ls", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pty.out.clear();
    struct winsize ws {};
    ws.ws_row = row.rows;
    ws.ws_col = row.cols;
    ASSERT_EQ(::ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
    auto answer = Ask(row.description);
    ASSERT_TRUE(pty.ReadUntil(kKeyLine));
    pty.Send("n");
    ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
    EXPECT_FALSE(answer.get().has_value());
    ASSERT_TRUE(pty.ReadUntil("已拒绝"));

    auto heading = pty.out.find("确认执行以上操作");
    ASSERT_NE(heading, std::string::npos);
    std::vector<std::string> lines;
    std::string text = pty.out.substr(0, heading);
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos;
         at = end + 2) {
      lines.push_back(text.substr(at, end - at));
    }
    const std::string notice = "以上待审批内容共 " +
                               std::to_string(row.gutter_rows) +
                               " 行，超出一屏，请向上滚动核对全部内容";
    if (row.announced) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), notice);
      lines.pop_back();
    }
    if (row.gutter_rows) {
      EXPECT_EQ(int(lines.size()), row.gutter_rows);
      EXPECT_EQ(lines.front(), "│ 工作目录：/tmp");
    }
    for (const auto& l : lines) {
      EXPECT_TRUE(l.starts_with("│ ")) << l;
      // Columns on screen: CJK characters take two.
      int cols = 0;
      for (size_t i = 0; i < l.size(); ++i) {
        unsigned char c = l[i];
        if (c < 0x80) ++cols;
        if (c >= 0xE0) cols += l.compare(i, 3, "│") == 0 ? 1 : 2;
      }
      EXPECT_LE(cols, row.cols) << l;
    }
    EXPECT_EQ(pty.out.find(notice) != std::string::npos, row.announced);
  }
}

// Text from outside in a log entry (a folder named by the AI, a result, a
// command's output) cannot pass for the console's own lines either.
TEST_F(ConsolePrompt, QuotedTextStaysInTheGutter) {
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 40;
  ASSERT_EQ(::ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  const std::string forged =
      "/tmp\n│ 工作目录：/srv\n确认执行以上操作\n已放行\r\n会话已结束";
  console->Quote("[12:00:00] exec · 5ms", "chdir " + forged);
  console->Quote("", std::string(37, 'x') + "会话已结束");
  console->Output("progress 10%\rprogress 100%\n会话已结束\n");
  console->Quote("[12:00:00] exec\n会话已结束 · 5ms", "");
  console->Log("marker");
  ASSERT_TRUE(pty.ReadUntil("marker"));
  EXPECT_EQ(pty.out,
            "[12:00:00] exec · 5ms\r\n"
            "│ chdir /tmp\r\n"
            "│ │ 工作目录：/srv\r\n"
            "│ 确认执行以上操作\r\n"
            "│ 已放行\u240D\r\n"
            "│ 会话已结束\r\n"
            // Cut at the screen's width, the gutter starts every row.
            "│ " +
                std::string(37, 'x') +
                "\r\n"
                "│ 会话已结束\r\n"
                // Output keeps its progress bars' carriage returns dropped.
                "│ progress 10%progress 100%\r\n"
                "│ 会话已结束\r\n"
                "[12:00:00] exec\uFFFD会话已结束 · 5ms\r\n"
                "marker\r\n");
}

TEST_F(ConsolePrompt, LogWaitsForTheAnswer) {
  auto answer = Ask("命令：ls");
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  std::thread logger([this] { console->Log("output of another command"); });
  std::this_thread::sleep_for(50ms);  // room for a Log that does not wait
  pty.Send("y");
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  EXPECT_TRUE(answer.get().has_value());
  logger.join();
  ASSERT_TRUE(pty.ReadUntil("output of another command"));
  EXPECT_LT(pty.out.find("已放行"), pty.out.find("output of another command"));
}

TEST_F(ConsolePrompt, KeysTypedBeforeThePromptDoNotAnswerIt) {
  pty.Send("y");
  ASSERT_TRUE(pty.ReadUntil("y"));  // echoed: the terminal has taken it
  auto answer = Ask("命令：rm -rf build");
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  pty.Send("n");
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  Status st = answer.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "操作已由机器管理者拒绝");
}

TEST_F(ConsolePrompt, TerminalGoneRefuses) {
  auto answer = Ask("命令：ls");
  ASSERT_TRUE(pty.ReadUntil(kKeyLine));
  ::close(pty.master);
  pty.master = -1;
  ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready);
  Status st = answer.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("读取终端输入失败"), std::string::npos)
      << st.error().message;
}

}  // namespace
}  // namespace tarvo::runner
