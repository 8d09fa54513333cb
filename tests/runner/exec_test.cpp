#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/scope.h"
#include "command_fixture.h"
#include "runner/host.h"

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;
using namespace cmdtest;

constexpr const char* kWaitDelay =
    "exec: WaitDelay expired before I/O complete";

Ordered Exec(std::string command, int64_t timeout = 0) {
  Ordered a = {{"command", std::move(command)}};
  if (timeout != 0) a["timeout"] = timeout;
  return a;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(Exec, Results) {
  const std::string ffd = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    const char* command;
    int64_t exit_code;
    std::string error;
    std::string output;
  } rows[] = {
      {"true", 0, "", ""},
      {"exit 3", 3, "exit status 3", ""},
      {"kill -KILL $$", -1, "signal: Killed", ""},
      // One pipe: the order in which the tree wrote.
      {"echo a; echo b >&2; echo c", 0, "", "a\nb\nc\n"},
      {"printf abc", 0, "", "abc"},
      {"printf '\\377\\376ok'", 0, "", ffd + ffd + "ok"},
      {"head -c 32768 /dev/zero | tr '\\0' a", 0, "", Repeat('a', 32768)},
      {"head -c 16384 /dev/zero | tr '\\0' a; printf b;"
       "head -c 16384 /dev/zero | tr '\\0' c",
       0, "", Repeat('a', 16384) + "\n……省略 1 字节……\n" + Repeat('c', 16384)},
      // Nothing the agent holds reaches the command: input is the null
      // device, descriptors are 0 to 2 (ls holds its listing as 3), no
      // signal is blocked or ignored.
      {"cat; ls /proc/self/fd", 0, "", "0\n1\n2\n3\n"},
      // (Signals 1 to 31: the C library keeps two of its own ignored.)
      {"cat /proc/self/status | while read k v; do case $k in SigBlk:|SigIgn:)"
       " echo $k $((0x$v & 0x7fffffff));; esac; done",
       0, "", "SigBlk: 0\nSigIgn: 0\n"},
  };
  Sandbox box;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Json r = box.Call("exec", Exec(row.command));
    EXPECT_EQ(r, (Json{{"cancelled", false},
                       {"error", row.error},
                       {"exit_code", row.exit_code},
                       {"output", row.output}}));
  }
}

TEST(Exec, RefusalsBeforeAnythingRuns) {
  const char* kTimeout = "timeout 必须介于 0 和 600 秒之间";
  const char* kCommand = "命令不能为空，且不能超过 64 KiB";
  struct Row {
    const char* name;
    Ordered args;
    std::string error;  // "" runs
  } rows[] = {
      {"timeout -1", Exec("true", -1), kTimeout},
      {"timeout 601", Exec("true", 601), kTimeout},
      {"timeout 600", Exec("true", 600), ""},
      {"blank", Exec(" \t\n\u3000"), kCommand},
      {"empty", Exec(""), kCommand},
      {"65537 bytes", Exec(": " + Repeat('x', 65535)), kCommand},
      {"65536 bytes", Exec(": " + Repeat('x', 65534)), ""},
      {"timeout of the wrong type",
       Ordered{{"command", "true"}, {"timeout", "5"}}, "*"},
      {"no command", Ordered::object(), kCommand},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    Json r = box.Call("exec", row.args);
    if (row.error.empty()) {
      EXPECT_EQ(r["exit_code"], 0) << r;
      EXPECT_EQ(box.logs().size(), 1u);  // the description
    } else {
      EXPECT_EQ(r["failed"], true) << r;
      if (row.error != "*") {
        EXPECT_EQ(r["error"], row.error);
      }
      EXPECT_TRUE(box.logs().empty());
    }
  }
}

// The system cuts texts at a NUL byte: a command or folder holding one would
// run as less than what was shown and authorized ("/home/u/work\0/scratch"
// runs in /home/u/work). Refused before anything is logged, asked or run.
TEST(Exec, NulByteIsRefusedBeforeAnything) {
  const std::string kNulCommand = "命令不能包含 NUL 字符";
  const std::string kNulPath = "路径和工作目录不能包含 NUL 字符";
  struct Row {
    const char* name;
    Ordered args;
    std::string error;
  } rows[] = {
      {"command", Ordered{{"command", std::string("true\0; touch x", 14)}},
       kNulCommand},
      {"folder",
       Ordered{{"command", "touch x"},
               {"cwd", std::string("sub\0/deeper", 11)}},
       kNulPath},
  };
  for (const char* tool : {"exec", "start"}) {
    for (const char* mode : {"auto", "approve", "read-only"}) {
      for (const auto& row : rows) {
        SCOPED_TRACE(std::string(tool) + " " + mode + " " + row.name);
        bool asked = false;
        Sandbox box(mode, [&](const ContextPtr&, const std::string&) {
          asked = true;
          return Status();
        });
        std::filesystem::create_directories(box.dir() + "/sub/deeper");
        Json r = box.Call(tool, row.args);
        EXPECT_EQ(r["failed"], true) << r;
        EXPECT_EQ(r["error"], row.error);
        EXPECT_TRUE(box.logs().empty());
        EXPECT_FALSE(asked);
        EXPECT_FALSE(std::filesystem::exists(box.dir() + "/x"));
        EXPECT_FALSE(std::filesystem::exists(box.dir() + "/sub/x"));
      }
    }
  }
}

// Without bash or sh on PATH there is no shell. The bare name "sh" would be
// taken relative to the working folder the AI chose, and run what lies there.
TEST(Exec, NoShellRunsNothingFromTheWorkingFolder) {
  Sandbox box;
  const std::string ran = box.dir() + "/ran";
  {
    std::ofstream sh(box.dir() + "/sh");
    sh << "#!/bin/sh\n: > " << ran << "\n";
  }
  std::filesystem::permissions(box.dir() + "/sh",
                               std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (box.dir() + "/nowhere").c_str(), 1);
  ScopeExit restore([&saved] { ::setenv("PATH", saved.c_str(), 1); });
  for (const char* tool : {"exec", "start"}) {
    SCOPED_TRACE(tool);
    Json r = box.Call(tool, Exec("true"));
    EXPECT_EQ(r["failed"], true) << r;
    EXPECT_EQ(r["error"], "fork/exec sh: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

TEST(Exec, DescriptionIsLoggedBeforeTheDecision) {
  struct Row {
    const char* mode;
    const char* command;
    std::string error;  // "" runs
    bool asked;
  } rows[] = {
      {"auto", "touch x", "", false},
      {"read-only", "touch x", "只读模式拒绝此操作", false},
      {"read-only", "ls", "", false},
      {"approve", "ls", "", false},
      {"approve", "touch x", "不同意", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.command);
    size_t logged_when_asked = 0;
    Sandbox* boxp = nullptr;
    Sandbox box(row.mode, [&](const ContextPtr&, const std::string& d) {
      logged_when_asked = boxp->logs().size();
      EXPECT_EQ(d, "工作目录：" + boxp->dir() + "/sub\n命令：touch x");
      return Status(Fail("不同意"));
    });
    boxp = &box;
    std::filesystem::create_directory(box.dir() + "/sub");
    Json r =
        box.Call("exec", Ordered{{"command", row.command}, {"cwd", "sub"}});
    auto logs = box.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "工作目录：" + box.dir() + "/sub\n命令：" + row.command);
    EXPECT_EQ(logged_when_asked, row.asked ? 1u : 0u);
    if (row.error.empty()) {
      EXPECT_EQ(r["exit_code"], 0) << r;
    } else {
      EXPECT_EQ(r["error"], row.error);
    }
  }
}

// Whatever a command leaves behind ends with it: in its process group,
// outside it, holding the output or not. Only a descendant that dropped the
// marker from its environment outlives the command, until the session ends.
TEST(Exec, NothingOutlivesTheCommand) {
  struct Row {
    const char* command;
    std::string error;
    bool outlives;
  } rows[] = {
      {"sleep 300 & echo $!", kWaitDelay, false},
      {"sleep 300 >/dev/null 2>&1 & echo $!", "", false},
      {"setsid sleep 300 & echo $!", kWaitDelay, false},
      {"setsid sleep 300 >/dev/null 2>&1 & echo $!", "", false},
      {"sh -c 'sleep 300 >/dev/null 2>&1 & echo $!'", "", false},
      {"setsid sh -c 'setsid sleep 300 >/dev/null 2>&1 & echo $!; "
       "exec sleep 300 >/dev/null 2>&1' & sleep 0.2",
       "", false},
      {"env -i setsid sleep 300 >/dev/null 2>&1 & echo $!; sleep 0.2", "",
       true},
  };
  std::vector<int> survivors;
  {
    Sandbox box;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command);
      Json r = box.Call("exec", Exec(row.command));
      EXPECT_EQ(r["error"], row.error);
      EXPECT_EQ(r["exit_code"], 0);
      for (int pid : Pids(r["output"])) {
        EXPECT_EQ(Gone(pid), !row.outlives) << pid;
        if (row.outlives) survivors.push_back(pid);
      }
    }
    EXPECT_EQ(OwnChildren().size(), survivors.size());
  }
  for (int pid : survivors) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_TRUE(OwnChildren().empty());
}

// The console shows a flood of output only in part, and says how much it
// left out; the AI still gets the head and the tail.
TEST(Exec, FloodIsNotAllEchoed) {
  Sandbox box;
  Json r = box.Call("exec", Exec("head -c 1048576 /dev/zero | tr '\\0' a"));
  ASSERT_EQ(r["exit_code"], 0) << r;
  EXPECT_EQ(r["output"].get<std::string>().size(), 32768u + 28u + 7u);
  auto logs = box.logs();
  ASSERT_GE(logs.size(), 3u);
  // After the description: shown chunks and notes of what was left out.
  const std::string note = "（已省略 ";
  size_t echoed = 0, left_out = 0;
  for (size_t i = 1; i < logs.size(); ++i) {
    if (logs[i].starts_with(note)) {
      left_out += std::stoul(logs[i].substr(note.size()));
    } else {
      echoed += logs[i].size();
    }
  }
  EXPECT_LT(echoed, size_t(256) << 10);
  EXPECT_EQ(echoed + left_out, size_t(1) << 20);
  EXPECT_TRUE(logs.back().starts_with(note)) << logs.back();
}

TEST(Exec, TimeoutKillsTheTree) {
  Sandbox box;
  auto t0 = std::chrono::steady_clock::now();
  Json r = box.Call(
      "exec",
      Exec("sleep 300 & echo $!; setsid sleep 300 & echo $!; sleep 300", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["error"], "signal: Killed");
  auto pids = Pids(r["output"]);
  EXPECT_EQ(pids.size(), 2u) << r;
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;

  // A fork bomb (bounded: 2^8 processes) ends with its time-out too.
  r = box.Call("exec",
               Exec("f() { [ $1 -gt 0 ] && { f $(($1-1)) & f $(($1-1)) & };"
                    " sleep 300; }; f 7",
                    1));
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_TRUE(OwnChildren().empty());
}

TEST(Exec, CancelledCall) {
  Sandbox box;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Json r = box.Call("exec", Exec("echo started; sleep 300"), ctx);
  canceller.join();
  EXPECT_EQ(r, (Json{{"cancelled", true},
                     {"error", "signal: Killed"},
                     {"exit_code", -1},
                     {"output", "started\n"}}));
}

}  // namespace
}  // namespace tarvo::runner
