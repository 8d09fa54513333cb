#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "command_fixture.h"

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;
using namespace cmdtest;

constexpr const char* kNoJob = "未找到本会话任务：";

Ordered Poll(const std::string& id, std::optional<int64_t> offset = {},
             int64_t wait = 0) {
  Ordered a = {{"job_id", id}};
  if (offset) a["offset"] = *offset;
  if (wait != 0) a["wait"] = wait;
  return a;
}

std::string Start(Sandbox& box, const std::string& command) {
  Json r = box.Call("start", Ordered{{"command", command}});
  EXPECT_TRUE(r.contains("job_id")) << r;
  return r.value("job_id", "");
}

// Polls until the job has ended; the output read on the way.
std::string Drain(Sandbox& box, const std::string& id, Json* last = nullptr) {
  std::string out;
  for (;;) {
    Json r = box.Call("poll", Poll(id));
    EXPECT_FALSE(r.contains("failed")) << r;
    if (r.contains("failed")) return out;
    out += r["output"].get<std::string>();
    // Everything is read once the job has ended and nothing is left.
    if (!r["running"] && r["output"] == "") {
      if (last) *last = r;
      return out;
    }
  }
}

// The job's output from its start until it holds n pids (start may have
// answered with some of it already).
std::string PidsFrom(Sandbox& box, const std::string& id, size_t n) {
  std::string out;
  for (int64_t at = 0; Pids(out).size() < n;) {
    Json r = box.Call("poll", Poll(id, at, 10));
    out += r["output"].get<std::string>();
    at = r["next_offset"];
  }
  return out;
}

TEST(Jobs, StartAnswersAtOnceThenPollsFollowTheOutput) {
  Sandbox box;
  Json first = box.Call("start", Ordered{{"command",
                                          "sleep 0.3; echo hi; "
                                          "sleep 0.3; echo there; "
                                          "exit 2"}});
  std::string id = first["job_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{43}"))) << id;
  EXPECT_EQ(first, (Json{{"job_id", id},
                         {"next_offset", 0},
                         {"output", ""},
                         {"retained_from", 0},
                         {"running", true},
                         {"truncated", false}}));
  // Waits for the first chunk, then for the next one, not for the wait.
  auto t0 = std::chrono::steady_clock::now();
  Json r = box.Call("poll", Poll(id, {}, 30));
  EXPECT_EQ(r["output"], "hi\n");
  EXPECT_EQ(r["next_offset"], 3);
  r = box.Call("poll", Poll(id, {}, 30));
  EXPECT_EQ(r["output"], "there\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  Json last;
  EXPECT_EQ(Drain(box, id, &last), "");
  EXPECT_EQ(last, (Json{{"error", "exit status 2"},
                        {"exit_code", 2},
                        {"job_id", id},
                        {"next_offset", 9},
                        {"output", ""},
                        {"retained_from", 0},
                        {"running", false},
                        {"truncated", false}}));
  // An explicit offset reads from there and moves the cursor.
  r = box.Call("poll", Poll(id, 1));
  EXPECT_EQ(r["output"], "i\nthere\n");
  r = box.Call("poll", Poll(id, 3));
  EXPECT_EQ(r["output"], "there\n");
  EXPECT_EQ(box.Call("poll", Poll(id))["output"], "");
}

TEST(Jobs, PollWithNothingNewAnswersAfterTheWait) {
  Sandbox box;
  std::string id = Start(box, "sleep 300");
  auto t0 = std::chrono::steady_clock::now();
  Json r = box.Call("poll", Poll(id, {}, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(r["output"], "");

  // A cancelled call leaves the cursor where it was.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  r = box.Call("poll", Poll(id, {}, 60), ctx);
  canceller.join();
  EXPECT_EQ(r["error"], "context canceled");
}

TEST(Jobs, Offsets) {
  Sandbox box;
  std::string id = Start(box,
                         "head -c 100 /dev/zero | tr '\\0' x;"
                         "head -c 1048576 /dev/zero | tr '\\0' y");
  Drain(box, id);
  const int64_t end = 1048676;
  const std::string range = "输出偏移超出范围，有效范围为 0 至 1048676";
  struct Row {
    std::optional<int64_t> offset;
    std::string error;
    int64_t next;
    bool truncated;
    size_t size;
  } rows[] = {
      {-1, range, 0, false, 0},
      {end + 1, range, 0, false, 0},
      {end, "", end, false, 0},
      {0, "", 100 + 32768, true, 32768},
      {99, "", 100 + 32768, true, 32768},
      {100, "", 100 + 32768, false, 32768},
      {end - 5, "", end, false, 5},
      // No offset: the cursor, where the poll before left it.
      {std::nullopt, "", end, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset ? std::to_string(*row.offset) : "cursor");
    Json r = box.Call("poll", Poll(id, row.offset, 60));
    if (!row.error.empty()) {
      EXPECT_EQ(r["error"], row.error);
      continue;
    }
    EXPECT_EQ(r["next_offset"], row.next);
    EXPECT_EQ(r["retained_from"], 100);
    EXPECT_EQ(r["truncated"], row.truncated);
    EXPECT_EQ(r["output"], std::string(row.size, 'y'));
    EXPECT_EQ(r["running"], false);
  }
}

TEST(Jobs, ArgumentsAndUnknownJobs) {
  int asked = 0;
  Sandbox box("approve", [&](const ContextPtr&, const std::string&) {
    ++asked;
    return Status{};
  });
  std::string id = Start(box, "ls");  // read-only: not asked
  Drain(box, id);
  const std::string kWait = "wait 必须介于 0 和 60 秒之间";
  struct Row {
    const char* tool;
    Ordered args;
    std::string error;  // "" answers
  } rows[] = {
      {"poll", Poll(id, {}, -1), kWait},
      {"poll", Poll(id, {}, 61), kWait},
      {"poll", Poll(id, {}, 60), ""},
      {"poll", Ordered{{"job_id", id}, {"offset", nullptr}}, ""},
      {"poll", Poll("nope"), std::string(kNoJob) + "nope"},
      {"kill", Ordered{{"job_id", "nope"}}, std::string(kNoJob) + "nope"},
      {"start", Ordered{{"command", " "}}, "命令不能为空，且不能超过 64 KiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + row.args.dump());
    Json r = box.Call(row.tool, row.args);
    if (row.error.empty()) {
      EXPECT_EQ(r["running"], false) << r;
    } else {
      EXPECT_EQ(r["error"], row.error);
    }
  }
  EXPECT_EQ(asked, 0);
}

// Killing asks in approve mode only; read-only mode allows it.
TEST(Jobs, KillAuthorization) {
  struct Row {
    const char* mode;
    bool approve;
    bool killed;
    bool asked;
  } rows[] = {
      {"auto", true, true, false},
      {"read-only", true, true, false},
      {"approve", true, true, true},
      {"approve", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.approve ? " yes" : " no"));
    std::string asked;
    Sandbox box(row.mode, [&](const ContextPtr&, const std::string& d) {
      asked = d;
      return row.approve ? Status{} : Status(Fail("不同意"));
    });
    // Started as the session's mode allows: read-only needs a read-only
    // command, and tail -f runs until killed.
    std::string id = Start(box, "tail -f /dev/null");
    ASSERT_FALSE(id.empty());
    Json r = box.Call("kill", Ordered{{"job_id", id}});
    EXPECT_EQ(asked, row.asked ? "终止本会话任务 " + id : "");
    if (row.killed) {
      EXPECT_EQ(r["running"], false) << r;
      EXPECT_EQ(r["error"], "signal: Killed");
      EXPECT_EQ(r["exit_code"], -1);
    } else {
      EXPECT_EQ(r["error"], "不同意");
      EXPECT_EQ(box.Call("poll", Poll(id, {}, 1))["running"], true);
    }
  }
}

TEST(Jobs, ReadOnlyModeRefusesOtherCommands) {
  Sandbox box("read-only");
  Json r = box.Call("start", Ordered{{"command", "sleep 1"}});
  EXPECT_EQ(r["error"], "只读模式拒绝此操作");
  EXPECT_EQ(box.logs().at(0), "工作目录：" + box.dir() + "\n命令：sleep 1");
}

TEST(Jobs, KillEndsTheWholeTree) {
  Sandbox box;
  std::string id = Start(box,
                         "sleep 300 & echo $!; setsid sleep 300 & echo $!;"
                         "sh -c 'sleep 300 >/dev/null 2>&1 & echo $!'; wait");
  std::string out = PidsFrom(box, id, 3);
  Json r = box.Call("kill", Ordered{{"job_id", id}});
  EXPECT_EQ(r["running"], false);
  for (int pid : Pids(out)) EXPECT_TRUE(Gone(pid)) << pid;
  // Killing again gives the final answer at once.
  EXPECT_EQ(box.Call("kill", Ordered{{"job_id", id}})["running"], false);
}

// 128 jobs at most; a full table makes room by dropping the job that
// finished first, never a running one. Closing the session ends them all,
// daemons included.
TEST(Jobs, LimitAndClose) {
  std::vector<int> pids;
  {
    Sandbox box;
    std::vector<std::string> ids;
    for (int i = 0; i < 128; ++i) ids.push_back(Start(box, "sleep 300"));
    Json r = box.Call("start", Ordered{{"command", "true"}});
    EXPECT_EQ(r["error"], "后台任务数已达到 128 个上限");

    box.Call("kill", Ordered{{"job_id", ids[7]}});
    box.Call("kill", Ordered{{"job_id", ids[3]}});
    std::string daemon = Start(box,
                               "setsid sh -c 'sleep 300' >/dev/null 2>&1 & "
                               "echo $!; (sleep 300 >/dev/null 2>&1 & echo $!);"
                               "sleep 300");
    EXPECT_EQ(box.Call("poll", Poll(ids[7]))["error"], kNoJob + ids[7]);
    EXPECT_EQ(box.Call("poll", Poll(ids[3]))["running"], false);
    pids = Pids(PidsFrom(box, daemon, 2));
  }
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_TRUE(OwnChildren().empty());
}

// The agent takes in what commands orphan; what ends of it is not left a
// zombie while the job goes on.
TEST(Jobs, OrphansThatEndAreReapedWhileTheJobRuns) {
  Sandbox box;
  std::string id = Start(
      box, "for i in 1 2 3 4 5 6 7 8; do (true &); done; echo $$; sleep 300");
  PidsFrom(box, id, 1);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (OwnChildren().size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(OwnChildren().size(), 1u);  // the job's shell
}

TEST(Jobs, CloseEndsJobsThatHideTheirTrail) {
  std::vector<int> pids;
  {
    Sandbox box;
    std::string id =
        Start(box,
              "env -i setsid sleep 300 >/dev/null 2>&1 & echo $!;"
              "setsid sh -c 'sleep 300 & echo $!; wait' & sleep 300");
    pids = Pids(PidsFrom(box, id, 2));
    box.session().Close();
    EXPECT_EQ(box.Call("start", Ordered{{"command", "true"}})["error"],
              "会话或调用已取消");
  }
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_TRUE(OwnChildren().empty());
}

}  // namespace
}  // namespace tarvo::runner
