#include "runner/engine.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "proto/tools.h"
#include "runner/handlers.h"
#include "runner/host.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "runner-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects what the engine prints and audits.
struct Sink {
  std::mutex mu;
  std::vector<std::string> logs;
  std::string audit;

  void Bind(Config& c) {
    c.log = [this](const std::string& s) {
      std::lock_guard lk(mu);
      logs.push_back(s);
    };
    c.audit = [this](std::string_view s) -> Status {
      std::lock_guard lk(mu);
      audit.append(s);
      return {};
    };
  }
};

std::unique_ptr<Engine> MustNew(Config c,
                                ContextPtr ctx = Context::Background()) {
  auto e = Engine::New(ctx, std::move(c));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
  return e ? std::move(*e) : nullptr;
}

// The state the tool handlers share, made as the engine makes it.
std::unique_ptr<Session> MustSession(Config c) {
  auto s = Session::New(Context::Background(), std::move(c));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

Status Approved(const ContextPtr&, const std::string&) { return {}; }

TEST(EngineNew, Validation) {
  TempDir dir;
  std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  struct Row {
    const char* name;
    std::string mode;
    bool with_approve;
    std::string cwd;
    std::string want_error;  // "" for success
  } rows[] = {
      {"empty mode is auto", "", false, dir.path(), ""},
      {"capital Auto", "Auto", false, dir.path(), "未知授权模式：Auto"},
      {"unknown mode checked before cwd", "rw", false, "/no/such/dir",
       "未知授权模式：rw"},
      {"approve without function", "approve", false, dir.path(),
       "审批模式需要可交互终端"},
      {"approve with function", "approve", true, dir.path(), ""},
      {"read-only", "read-only", false, dir.path(), ""},
      {"cwd is a file", "auto", false, file, "工作目录不是文件夹"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c;
    c.mode = row.mode;
    c.cwd = row.cwd;
    if (row.with_approve) c.approve = Approved;
    auto e = Engine::New(Context::Background(), c);
    if (row.want_error.empty()) {
      ASSERT_TRUE(e.has_value()) << e.error().message;
      EXPECT_EQ((*e)->config().mode, row.mode.empty() ? "auto" : row.mode);
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message, row.want_error);
    }
  }
}

TEST(EngineNew, WorkingDirectory) {
  TempDir dir;
  // A missing directory: the system's error, naming the path.
  Config missing;
  missing.cwd = dir.path() + "/gone";
  auto e = Engine::New(Context::Background(), missing);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message.find(dir.path() + "/gone"), std::string::npos)
      << e.error().message;

  // Empty and relative directories are made absolute against the process's.
  std::string here = fs::current_path().string();
  EXPECT_EQ(MustNew(Config{})->config().cwd, here);
  Config dot;
  dot.cwd = "./.";
  EXPECT_EQ(MustNew(dot)->config().cwd, here);
  Config unclean;
  unclean.cwd = dir.path() + "//sub/..";
  EXPECT_EQ(MustNew(unclean)->config().cwd, dir.path());
}

TEST(EngineExecute, Sysinfo) {
  TempDir dir;
  struct Row {
    const char* name;
    std::optional<Clock::time_point> expires;
    int64_t min_ttl, max_ttl;
  } rows[] = {
      {"no limit", std::nullopt, -1, -1},
      {"passed", Clock::now() - 5s, 0, 0},
      {"one hour left", Clock::now() + 1h + 500ms, 3590, 3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c;
    c.cwd = dir.path();
    c.mode = "read-only";
    c.expires = row.expires;
    auto e = MustNew(c);
    auto out =
        e->Execute(Context::Background(), "sysinfo", json::Ordered::object());
    ASSERT_FALSE(out.is_error) << out.text;
    auto rec = json::Ordered::parse(out.text);
    // Compact, escaped and in key order, as the JSON writer puts it.
    EXPECT_EQ(out.text, json::Write(json::Json::parse(out.text)));
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"arch", "cwd", "hostname", "mode", "os",
                                        "shell", "ttl_seconds", "user"}));
    EXPECT_EQ(rec["os"], "linux");
#if defined(__x86_64__)
    EXPECT_EQ(rec["arch"], "amd64");
#elif defined(__aarch64__)
    EXPECT_EQ(rec["arch"], "arm64");
#endif
    EXPECT_EQ(rec["cwd"], dir.path());
    EXPECT_EQ(rec["mode"], "read-only");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(rec["hostname"], host);
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(rec["user"], pw->pw_name);
    std::string shell = rec["shell"];
    EXPECT_TRUE(shell.ends_with("/bash")) << shell;
    EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
    int64_t ttl = rec["ttl_seconds"];
    EXPECT_GE(ttl, row.min_ttl);
    EXPECT_LE(ttl, row.max_ttl);
  }
}

TEST(EngineExecute, SysinfoArguments) {
  auto e = MustNew(Config{});
  // Any object or null is accepted; unrelated members are ignored.
  for (const char* args : {"{}", "null", R"({"x":1})"}) {
    auto out = e->Execute(Context::Background(), "sysinfo",
                          json::Ordered::parse(args));
    EXPECT_FALSE(out.is_error) << args << ": " << out.text;
  }
  for (const char* args : {"[]", "3", R"("s")"}) {
    auto out = e->Execute(Context::Background(), "sysinfo",
                          json::Ordered::parse(args));
    EXPECT_TRUE(out.is_error) << args;
    EXPECT_FALSE(out.text.empty()) << args;
  }
}

TEST(Shell, FallsBackToShThenBareName) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  TempDir only_sh;
  fs::create_symlink("/bin/sh", only_sh.path() + "/sh");
  ::setenv("PATH", only_sh.path().c_str(), 1);
  EXPECT_EQ(ShellProgram(), only_sh.path() + "/sh");
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(ShellProgram(), "sh");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(EngineExecute, UnknownToolIsLoggedAndAudited) {
  Sink sink;
  Config c;
  sink.Bind(c);
  auto e = MustNew(c);
  auto out = e->Execute(Context::Background(), "foo", json::Ordered::object());
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "未知工具：foo");
  // Names are compared exactly.
  EXPECT_EQ(e->Execute(Context::Background(), "Sysinfo", {}).text,
            "未知工具：Sysinfo");

  ASSERT_EQ(sink.logs.size(), 2u);
  std::regex line(
      R"(^\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\] foo · (0s|[0-9]+ms|[0-9.hm]+s)\n未知工具：foo$)");
  EXPECT_TRUE(std::regex_match(sink.logs[0], line)) << sink.logs[0];

  auto first = sink.audit.substr(0, sink.audit.find('\n') + 1);
  ASSERT_TRUE(first.ends_with("}\n")) << sink.audit;
  auto rec = json::Ordered::parse(first);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "is_error",
                                            "result_bytes", "time", "tool"}));
  EXPECT_TRUE(rec["duration_ms"].is_number_integer());
  EXPECT_EQ(rec["is_error"], true);
  EXPECT_EQ(rec["result_bytes"], std::string("未知工具：foo").size());
  EXPECT_EQ(rec["tool"], "foo");
  std::string time = rec["time"];
  EXPECT_TRUE(std::regex_match(
      time, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$)")))
      << time;
  EXPECT_EQ(std::count(sink.audit.begin(), sink.audit.end(), '\n'), 2);

  // A name from the relay is escaped like any other JSON string.
  sink.audit.clear();
  e->Execute(Context::Background(), "a\"<b\n", {});
  EXPECT_TRUE(sink.audit.ends_with(R"(,"tool":"a\"\u003cb\n"})"
                                   "\n"))
      << sink.audit;
  EXPECT_EQ(json::Ordered::parse(sink.audit)["tool"], "a\"<b\n");
}

TEST(EngineExecute, SuccessfulCallAudit) {
  Sink sink;
  Config c;
  sink.Bind(c);
  auto e = MustNew(c);
  auto out = e->Execute(Context::Background(), "sysinfo", {});
  ASSERT_FALSE(out.is_error);
  auto rec = json::Ordered::parse(sink.audit);
  EXPECT_EQ(rec["is_error"], false);
  EXPECT_EQ(rec["result_bytes"], out.text.size());
  EXPECT_EQ(rec["tool"], "sysinfo");
  ASSERT_EQ(sink.logs.size(), 1u);
  EXPECT_TRUE(sink.logs[0].ends_with("\n" + out.text)) << sink.logs[0];
}

// The engine answers exactly the catalogue's tools, and what it runs without
// asking is what the catalogue tells the AI is read-only.
TEST(ToolTable, AgreesWithCatalogue) {
  const proto::ToolSpec* specs[] = {
      &proto::ExecSpec(),     &proto::StartSpec(),    &proto::PollSpec(),
      &proto::KillSpec(),     &proto::ReadFileSpec(), &proto::WriteFileSpec(),
      &proto::EditFileSpec(), &proto::SysinfoSpec(),
  };
  auto table = ToolTable();
  ASSERT_EQ(table.size(), std::size(specs));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(specs[i]->name);
    EXPECT_EQ(table[i].name, specs[i]->name);
    EXPECT_EQ(table[i].read_only, specs[i]->read_only);
    EXPECT_EQ(FindTool(specs[i]->name), &table[i]);
  }
  EXPECT_EQ(FindTool("Exec"), nullptr);
  EXPECT_EQ(FindTool(""), nullptr);
}

TEST(EngineExecute, EndedContexts) {
  Sink sink;
  Config c;
  sink.Bind(c);
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto e = MustNew(c, parent);

  // The caller's context has ended: its error, still logged and audited.
  auto [call, cancel_call] = Context::WithCancel(Context::Background());
  cancel_call();
  auto out = e->Execute(call, "sysinfo", {});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "context canceled");

  // The engine's own context has ended: calls see it through their link.
  cancel_parent();
  out = e->Execute(Context::Background(), "sysinfo", {});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "context canceled");
  EXPECT_EQ(sink.logs.size(), 2u);
  EXPECT_EQ(std::count(sink.audit.begin(), sink.audit.end(), '\n'), 2);
}

TEST(EngineExecute, AfterCloseNothingIsWritten) {
  Sink sink;
  Config c;
  sink.Bind(c);
  auto e = MustNew(c);
  e->Close();
  e->Close();  // idempotent
  auto out = e->Execute(Context::Background(), "sysinfo", {});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "授权会话已结束");
  EXPECT_TRUE(sink.logs.empty());
  EXPECT_TRUE(sink.audit.empty());
}

TEST(EngineExecute, AuditFailureIsLoggedOnly) {
  std::vector<std::string> logs;
  Config c;
  c.log = [&](const std::string& s) { logs.push_back(s); };
  c.audit = [](std::string_view) -> Status { return Fail("disk full"); };
  auto e = MustNew(c);
  auto out = e->Execute(Context::Background(), "sysinfo", {});
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("{\"arch\":")) << out.text;
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "写入审计日志失败：disk full");
}

TEST(EngineExecute, ConcurrentAuditLinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> writes;
  Config c;
  c.audit = [&](std::string_view s) -> Status {
    std::lock_guard lk(mu);
    writes.emplace_back(s);
    return {};
  };
  auto e = MustNew(c);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) e->Execute(Context::Background(), "x", {});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(writes.size(), 160u);
  for (const auto& w : writes) {
    ASSERT_TRUE(w.ends_with("\"tool\":\"x\"}\n")) << w;
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
  }
}

TEST(EngineClose, WaitsForCallsInFlight) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  std::atomic<int> log_calls{0};
  std::mutex mu;
  std::vector<std::string> events;
  std::string audit;
  Config c;
  c.log = [&](const std::string&) {
    if (log_calls++ == 0) {
      entered.set_value();
      release_future.wait();
    }
  };
  c.audit = [&](std::string_view s) -> Status {
    std::lock_guard lk(mu);
    audit.append(s);
    return {};
  };
  auto e = MustNew(c);
  std::thread call([&] { e->Execute(Context::Background(), "sysinfo", {}); });
  entered.get_future().wait();
  std::thread closer([&] {
    e->Close();
    std::lock_guard lk(mu);
    events.push_back("closed");
    // The call's audit record is written before Close returns.
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1);
  });
  std::this_thread::sleep_for(100ms);  // room for a Close that does not wait
  {
    std::lock_guard lk(mu);
    events.push_back("released");
  }
  release.set_value();
  call.join();
  closer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"released", "closed"}));
  EXPECT_EQ(e->Execute(Context::Background(), "sysinfo", {}).text,
            "授权会话已结束");
}

TEST(EngineAuthorize, Matrix) {
  struct Row {
    const char* mode;
    bool read_only;
    bool expect_prompt;
    std::string want;  // "" for allowed
  } rows[] = {
      {"auto", false, false, ""},
      {"auto", true, false, ""},
      {"read-only", true, false, ""},
      {"read-only", false, false, "只读模式拒绝此操作"},
      {"approve", true, false, ""},
      {"approve", false, true, "操作已由机器管理者拒绝"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.read_only ? " ro" : " rw"));
    std::vector<std::string> asked;
    Config c;
    c.mode = row.mode;
    c.approve = [&](const ContextPtr&, const std::string& d) -> Status {
      asked.push_back(d);
      return Fail("操作已由机器管理者拒绝");
    };
    auto e = MustSession(c);
    auto st = e->authorize(Context::Background(), row.read_only, "删除 x");
    if (row.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, row.want);
    }
    EXPECT_EQ(asked, row.expect_prompt ? std::vector<std::string>{"删除 x"}
                                       : std::vector<std::string>{});

    // An ended context is refused in every mode, before anything else.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    st = e->authorize(ctx, row.read_only, "删除 x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "context canceled");
    EXPECT_EQ(asked.size(), row.expect_prompt ? 1u : 0u);
  }

  // An approval passes through as allowed.
  Config ok;
  ok.mode = "approve";
  ok.approve = Approved;
  EXPECT_TRUE(MustSession(ok)->authorize(Context::Background(), false, "d"));
}

TEST(EngineAuthorize, OnePromptAtATime) {
  std::atomic<int> open{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> prompts{0};
  std::promise<void> first_in;
  std::promise<void> let_first_go;
  auto let_go = let_first_go.get_future().share();
  Config c;
  c.mode = "approve";
  c.approve = [&](const ContextPtr&, const std::string&) -> Status {
    if (++open > 1) overlapped = true;
    if (prompts++ == 0) {
      first_in.set_value();
      let_go.wait();
    } else {
      std::this_thread::sleep_for(20ms);
    }
    --open;
    return {};
  };
  auto e = MustSession(c);
  std::thread a(
      [&] { EXPECT_TRUE(e->authorize(Context::Background(), false, "a")); });
  first_in.get_future().wait();
  std::thread b(
      [&] { EXPECT_TRUE(e->authorize(Context::Background(), false, "b")); });
  std::this_thread::sleep_for(100ms);  // b is now queued behind a
  EXPECT_EQ(prompts.load(), 1);
  let_first_go.set_value();
  a.join();
  b.join();
  EXPECT_EQ(prompts.load(), 2);
  EXPECT_FALSE(overlapped.load());
}

TEST(EngineAuthorize, WaiterCancelledWhileQueued) {
  std::promise<void> first_in;
  std::promise<void> let_first_go;
  auto let_go = let_first_go.get_future().share();
  std::mutex mu;
  std::vector<std::string> asked;
  Config c;
  c.mode = "approve";
  c.approve = [&](const ContextPtr&, const std::string& d) -> Status {
    {
      std::lock_guard lk(mu);
      asked.push_back(d);
    }
    if (d == "first") {
      first_in.set_value();
      let_go.wait();
    }
    return {};
  };
  auto e = MustSession(c);
  std::thread a([&] {
    EXPECT_TRUE(e->authorize(Context::Background(), false, "first"));
  });
  first_in.get_future().wait();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return e->authorize(ctx, false, "second");
  });
  std::this_thread::sleep_for(100ms);  // the waiter is queued on the gate
  cancel();
  // The waiter gives up while the first prompt is still open.
  Status st = waiter.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  let_first_go.set_value();
  a.join();

  // The gate is free again for the next caller.
  EXPECT_TRUE(e->authorize(Context::Background(), false, "third"));
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "third"}));
}

TEST(EnginePath, Table) {
  TempDir cwd, home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  Config c;
  c.cwd = cwd.path();
  auto e = MustSession(c);
  const std::string& w = cwd.path();
  const std::string& h = home.path();
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", w},
      {"~", h},
      {"~/", h},
      {"~/a//b/../c", h + "/a/c"},
      {"~\\a", h + "/a"},
      {"~//\\a", h + "/a"},
      {"~x", w + "/~x"},
      {"~x/../y", w + "/y"},
      {"a/./b/", w + "/a/b"},
      {"../sib", fs::path(w).parent_path().string() + "/sib"},
      {"/etc//passwd", "/etc/passwd"},
      {"/a/./b/../../..", "/"},
      {"/../../x", "/x"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(e->path(row.in), row.want) << "path(" << row.in << ")";
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(CleanPath, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"./a/.", "a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/a/b/../c", "/a/c"},
      {"a//b///c", "a/b/c"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CleanPath(row.in), row.want) << "CleanPath(" << row.in << ")";
  }
}

}  // namespace
}  // namespace tarvo::runner
