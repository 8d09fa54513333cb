#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/diff.h"
#include "runner/engine.h"
#include "runner/handlers.h"
#include "runner/path.h"
#include "scratch_dir.h"

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kMiB8(size_t(8) << 20, 'x');
const std::string kNulInPath = "路径和工作目录不能包含 NUL 字符";
const std::string kFolderChanged = "审批期间文件夹已变化，请重新读取并提交修改";
const std::string kChangedMeanwhile =
    "审批期间文件内容已变化，请重新读取并提交修改";

// The platform's files, with one step made to fail, and a record of the
// steps taken.
enum class Fault {
  kNone,
  kWrite,
  kSync,
  kRename,
  kCancelBeforeRename,
  kTemp,
  kSyncDir,
  // Reads of opened files wait until Unstick, like those of a network file
  // system whose server stopped answering.
  kStuckRead
};

class FaultyEnv : public FileEnv {
 public:
  Fault fault = Fault::kNone;
  CancelFunc cancel;
  std::atomic<int> changes_in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::chrono::milliseconds write_delay{0};
  std::vector<std::string> steps;  // read by the test after the call

  StatusOr<std::unique_ptr<File>> OpenRead(const std::string& p) override {
    Note("open " + p);
    auto f = base_.OpenRead(p);
    if (f && *f) *f = std::make_unique<FaultyFile>(*this, std::move(*f));
    return f;
  }

  // Waits until n reads are stuck at once.
  void WaitStuck(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stuck_ == n; });
  }
  int Stuck() {
    std::lock_guard lk(mu_);
    return stuck_;
  }
  // Lets every read through, now and from now on.
  void Unstick() {
    std::lock_guard lk(mu_);
    unstuck_ = true;
    cv_.notify_all();
  }
  // Waits until every file this env opened is gone: nothing left behind
  // uses the env any more.
  void WaitFilesClosed() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ == 0; });
  }
  StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& p,
                                             uint32_t perm) override {
    return base_.OpenAppend(p, perm);
  }
  StatusOr<FileInfo> Stat(const std::string& p) override {
    return base_.Stat(p);
  }
  StatusOr<std::optional<std::string>> ResolveLinks(
      const std::string& p) override {
    int now = ++changes_in_flight;
    for (int m = most_in_flight; m < now;) {
      if (most_in_flight.compare_exchange_weak(m, now)) break;
    }
    return base_.ResolveLinks(p);
  }
  StatusOr<std::unique_ptr<Dir>> OpenDir(const std::string& p) override {
    auto d = base_.OpenDir(p);
    if (d && *d) *d = std::make_unique<FaultyDir>(*this, std::move(*d));
    return d;
  }
  Status MakeDirs(const std::string& d, uint32_t perm) override {
    return base_.MakeDirs(d, perm);
  }

 private:
  class FaultyFile : public File {
   public:
    FaultyFile(FaultyEnv& env, std::unique_ptr<File> f)
        : env_(env), f_(std::move(f)) {
      std::lock_guard lk(env_.mu_);
      ++env_.open_;
    }
    ~FaultyFile() override {
      f_.reset();
      std::lock_guard lk(env_.mu_);
      --env_.open_;
      env_.cv_.notify_all();
    }
    StatusOr<size_t> Read(std::span<char> b) override {
      if (env_.fault == Fault::kStuckRead) {
        std::unique_lock lk(env_.mu_);
        ++env_.stuck_;
        env_.cv_.notify_all();
        env_.cv_.wait(lk, [&] { return env_.unstuck_; });
        --env_.stuck_;
      }
      return f_->Read(b);
    }
    Status Write(std::string_view d) override {
      std::this_thread::sleep_for(env_.write_delay);
      // Half written, then the disk is full.
      if (env_.fault == Fault::kWrite) {
        (void)f_->Write(d.substr(0, d.size() / 2));
        return Fail(OsError("write", "tmp", ENOSPC));
      }
      return f_->Write(d);
    }
    StatusOr<FileInfo> Stat() override { return f_->Stat(); }
    Status SetPerm(uint32_t perm) override { return f_->SetPerm(perm); }
    Status SetOwner(const FileInfo& like) override {
      return f_->SetOwner(like);
    }
    Status Sync() override {
      if (env_.fault == Fault::kSync) return Fail(OsError("sync", "tmp", EIO));
      return f_->Sync();
    }
    Status Close() override {
      if (env_.fault == Fault::kCancelBeforeRename) env_.cancel();
      return f_->Close();
    }

   private:
    FaultyEnv& env_;
    std::unique_ptr<File> f_;
  };

  class FaultyDir : public Dir {
   public:
    FaultyDir(FaultyEnv& env, std::unique_ptr<Dir> d)
        : env_(env), d_(std::move(d)) {}
    const std::string& path() const override { return d_->path(); }
    StatusOr<FileInfo> Stat() override { return d_->Stat(); }
    StatusOr<std::optional<FileInfo>> StatAt(std::string_view n) override {
      return d_->StatAt(n);
    }
    StatusOr<std::unique_ptr<File>> OpenReadAt(std::string_view n) override {
      env_.Note("open " + JoinPath(path(), n));
      auto f = d_->OpenReadAt(n);
      if (f && *f) *f = std::make_unique<FaultyFile>(env_, std::move(*f));
      return f;
    }
    StatusOr<std::unique_ptr<Dir>> MakeDirAt(std::string_view n,
                                             uint32_t perm) override {
      auto d = d_->MakeDirAt(n, perm);
      if (d) *d = std::make_unique<FaultyDir>(env_, std::move(*d));
      return d;
    }
    StatusOr<TempFile> CreateTemp(std::string_view prefix) override {
      if (env_.fault == Fault::kTemp) {
        return Fail(OsError("open", path(), EACCES));
      }
      auto t = d_->CreateTemp(prefix);
      if (t) t->file = std::make_unique<FaultyFile>(env_, std::move(t->file));
      return t;
    }
    Status Rename(std::string_view from, std::string_view to) override {
      env_.Note("rename");
      if (env_.fault == Fault::kRename) {
        return Fail(OsError("rename", to, EXDEV));
      }
      auto st = d_->Rename(from, to);
      --env_.changes_in_flight;
      return st;
    }
    Status Remove(std::string_view n) override { return d_->Remove(n); }
    Status Sync() override {
      env_.Note("syncdir " + path());
      if (env_.fault == Fault::kSyncDir) {
        return Fail(OsError("sync", path(), EIO));
      }
      return d_->Sync();
    }

   private:
    FaultyEnv& env_;
    std::unique_ptr<Dir> d_;
  };

  void Note(std::string s) {
    std::lock_guard lk(mu_);
    steps.push_back(std::move(s));
  }

  FileEnv& base_ = FileEnv::Default();
  std::mutex mu_;
  std::condition_variable cv_;
  int stuck_ = 0;  // reads waiting now
  bool unstuck_ = false;
  int open_ = 0;  // files opened and not yet gone
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string Put(const std::string& name, const std::string& content) {
    return scratch_.Put(name, content);
  }
  static std::string Slurp(const std::string& p) {
    return ScratchDir::Slurp(p);
  }
  // What a change must refuse: a folder, a link to it, a FIFO, and two
  // links pointing at each other.
  void PutOddEntries() {
    fs::create_directory(P("d"));
    fs::create_symlink(P("d"), P("dlink"));
    fs::create_symlink(P("loop2"), P("loop1"));
    fs::create_symlink(P("loop1"), P("loop2"));
    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);  // nobody writes to it
  }
  static uint32_t Perm(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  // Every entry under the folder: a file's content, a link's target, a
  // folder's mark. Compared before and after a failing call.
  std::map<std::string, std::string> Tree(const std::string& root = "") const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(
             root.empty() ? dir_ : root,
             fs::directory_options::skip_permission_denied)) {
      std::string v;
      if (e.is_symlink()) {
        v = "link " + fs::read_symlink(e.path()).string();
      } else if (e.is_directory()) {
        v = "dir";
      } else if (e.is_regular_file()) {
        v = e.file_size() > 4096 ? "big " + std::to_string(e.file_size())
                                 : Slurp(e.path().string());
      } else {
        v = "other";
      }
      out[e.path().string()] = v;
    }
    return out;
  }

  Config Cfg(const std::string& mode = "auto") const {
    Config c;
    c.cwd = dir_;
    c.mode = mode;
    c.approve = [this](const ContextPtr& ctx, const std::string& d) {
      return approve_ ? approve_(ctx, d) : Status{};
    };
    return c;
  }
  std::unique_ptr<Engine> New(Config c) {
    auto e = Engine::New(Context::Background(), std::move(c));
    EXPECT_TRUE(e.has_value()) << e.error().message;
    return e ? std::move(*e) : nullptr;
  }
  static Outcome Run(Engine& e, const std::string& tool,
                     const json::Ordered& args,
                     ContextPtr ctx = Context::Background()) {
    return e.Execute(ctx, tool, args);
  }
  static std::string Record(int added, int removed, size_t bytes,
                            const std::string& path) {
    json::Json r = json::Json::object();
    r["path"] = path;
    r["added_lines"] = added;
    r["removed_lines"] = removed;
    r["bytes"] = int64_t(bytes);
    return json::Write(r);
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  std::function<Status(const ContextPtr&, const std::string&)> approve_;
};

json::Ordered Write(const std::string& path, const std::string& content) {
  json::Ordered a = json::Ordered::object();
  a["path"] = path;
  a["content"] = content;
  return a;
}

json::Ordered Edit(const std::string& path, const std::string& old_string,
                   const std::string& new_string, bool all = false) {
  json::Ordered a = json::Ordered::object();
  a["path"] = path;
  a["old_string"] = old_string;
  a["new_string"] = new_string;
  if (all) a["replace_all"] = true;
  return a;
}

json::Ordered Read(const std::string& path, int64_t offset = 0,
                   int64_t limit = 0) {
  json::Ordered a = json::Ordered::object();
  a["path"] = path;
  if (offset) a["offset"] = offset;
  if (limit) a["limit"] = limit;
  return a;
}

TEST_F(FilesTest, ReadFile) {
  Put("abc.txt", "a\nb\nc\n");
  fs::create_symlink(P("abc.txt"), P("link"));
  PutOddEntries();
  const std::string bad_window =
      "offset 不能小于零，limit 必须介于 0 和 10000 之间";
  const std::string not_regular = "仅支持读取普通文本文件";
  struct Row {
    json::Ordered args;
    std::string want;        // the whole text, or
    std::string want_error;  // the error text, or
    std::string error_part;  // a part of an error from the system
  } rows[] = {
      {Read("abc.txt"), "1\ta\n2\tb\n3\tc\n"},
      {Read("d/../link", 2, 1), "2\tb\n\n后续内容从第 3 行继续读取。\n"},
      {Read(P("abc.txt"), 10), ""},
      {Read("abc.txt", 0, 10000), "1\ta\n2\tb\n3\tc\n"},
      {Read(""), "", "path 不能为空"},
      {Read("abc.txt", -1), "", bad_window},
      {Read("abc.txt", 0, -1), "", bad_window},
      {Read("abc.txt", 0, 10001), "", bad_window},
      {Read("d"), "", not_regular},
      {Read("dlink"), "", not_regular},
      {Read("fifo"), "", not_regular},
      {Read("/dev/zero"), "", not_regular},
      {Read("missing"), "", "", "No such file or directory"},
      {Read("missing/x"), "", "", "No such file or directory"},
      {Read("abc.txt/x"), "", "", "Not a directory"},
      {Read("loop1"), "", "", "Too many levels of symbolic links"},
      // The system would stop at the NUL and read abc.txt.
      {Read(std::string("abc.txt\0.bak", 12)), "", kNulInPath},
      {json::Ordered::parse(R"({"path":5})"), "", "", "path"},
  };
  // No mode asks before reading.
  approve_ = [](const ContextPtr&, const std::string&) -> Status {
    return Fail("asked");
  };
  for (const char* mode : {"auto", "approve", "read-only"}) {
    auto e = New(Cfg(mode));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode) + " " + row.args.dump());
      Outcome out = Run(*e, "read_file", row.args);
      if (!row.want_error.empty() || !row.error_part.empty()) {
        EXPECT_TRUE(out.is_error);
        if (!row.want_error.empty()) {
          EXPECT_EQ(out.text, row.want_error);
        }
        EXPECT_NE(out.text.find(row.error_part), std::string::npos) << out.text;
      } else {
        EXPECT_FALSE(out.is_error) << out.text;
        EXPECT_EQ(out.text, row.want);
      }
    }
  }
}

// Files of the kernel's pseudo file systems pass for regular files, but
// reading one may consume what it returns (/proc/kmsg) or wait for events.
TEST_F(FilesTest, PseudoFilesAreRefused) {
  auto e = New(Cfg());
  for (const char* p :
       {"/proc/self/status", "/proc/version", "/sys/kernel/address_bits"}) {
    SCOPED_TRACE(p);
    if (!fs::is_regular_file(p)) continue;
    EXPECT_EQ(Run(*e, "read_file", Read(p)).text, "仅支持读取普通文本文件");
  }
  EXPECT_EQ(Run(*e, "write_file", Write("/proc/self/comm", "x")).text,
            "仅支持修改普通文件");
  EXPECT_EQ(Run(*e, "edit_file", Edit("/proc/self/comm", "a", "b")).text,
            "仅支持修改普通文件");
}

// A read that the system never answers (a stalled network file system):
// the call still ends when it is cancelled, and so does the engine's Close.
// The read is left behind until the system answers.
TEST_F(FilesTest, StuckReadEndsWithItsCall) {
  Put("slow.txt", "a\n");
  FaultyEnv env;
  env.fault = Fault::kStuckRead;
  Config c = Cfg();
  c.files = &env;
  auto e = New(c);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto by_cancel = std::async(std::launch::async, [&, ctx = ctx] {
    return Run(*e, "read_file", Read("slow.txt"), ctx);
  });
  env.WaitStuck(1);
  cancel();
  auto by_close = std::async(std::launch::async, [&] {
    return Run(*e, "read_file", Read("slow.txt"));
  });
  env.WaitStuck(2);
  auto closed = std::async(std::launch::async, [&] { e->Close(); });
  // A guard against hanging, not a measure of speed.
  const bool ended = by_cancel.wait_for(30s) == std::future_status::ready &&
                     by_close.wait_for(30s) == std::future_status::ready &&
                     closed.wait_for(30s) == std::future_status::ready;
  env.Unstick();
  env.WaitFilesClosed();
  ASSERT_TRUE(ended);
  EXPECT_EQ(by_cancel.get().text, "context canceled");
  EXPECT_EQ(by_close.get().text, "context canceled");
}

// Reads left behind are bounded: once too many are stuck, a new read is
// refused at once, and accepted again when the stuck ones have returned.
TEST_F(FilesTest, StuckReadsAreBounded) {
  Put("slow.txt", "a\n");
  FaultyEnv env;
  env.fault = Fault::kStuckRead;
  Config c = Cfg();
  c.files = &env;
  auto e = New(c);
  std::vector<std::future<Outcome>> cancelled;
  std::optional<Outcome> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      return Run(*e, "read_file", Read("slow.txt"), ctx);
    });
    // Either the read gets stuck or the call is refused.
    while (env.Stuck() == i &&
           call.wait_for(1ms) != std::future_status::ready) {
    }
    if (env.Stuck() == i) {
      refused = call.get();
    } else {
      cancel();
      cancelled.push_back(std::move(call));
    }
  }
  bool ended = true;
  for (auto& call : cancelled) {
    ended = ended && call.wait_for(30s) == std::future_status::ready;
  }
  env.Unstick();
  env.WaitFilesClosed();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text, "先前的文件读取仍卡在系统中，请稍后再试");
  EXPECT_FALSE(cancelled.empty());
  for (auto& call : cancelled) EXPECT_EQ(call.get().text, "context canceled");
  // The helpers count their reads as returned just after closing the file.
  Outcome again = Run(*e, "read_file", Read("slow.txt"));
  while (again.text == refused->text) {
    std::this_thread::sleep_for(1ms);
    again = Run(*e, "read_file", Read("slow.txt"));
  }
  EXPECT_EQ(again.text, "1\ta\n");
}

// write_file and edit_file in auto mode: the result, and what is on disk
// afterwards. A failing call leaves the whole folder as it was.
TEST_F(FilesTest, ChangeFile) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string t = "t.txt";
  struct Row {
    const char* name;
    std::optional<std::string> before;  // t.txt's content; nullopt: missing
    std::string tool;
    json::Ordered args;
    std::string want_error;  // "" on success
    int added = 0, removed = 0;
    std::string after;  // t.txt's content on success
  } rows[] = {
      {"new file", std::nullopt, "write_file", Write(t, "a\nb\n"), "", 2, 0,
       "a\nb\n"},
      {"same content", "a\nb\n", "write_file", Write(t, "a\nb\n"), "", 0, 0,
       "a\nb\n"},
      {"emptied", "a\nb\nc\n", "write_file", Write(t, ""), "", 0, 3, ""},
      {"lines beginning with ++ count", "x\n", "write_file",
       Write(t, "x\n++y\n--z\n"), "", 2, 0, "x\n++y\n--z\n"},
      {"bom inside", "", "write_file", Write(t, "a" + bom), "", 1, 0,
       "a" + bom},
      {"8 MiB", "", "write_file", Write(t, kMiB8), "", 1, 0, kMiB8},
      {"edit once", "a b a\n", "edit_file", Edit(t, "b", "c"), "", 1, 1,
       "a c a\n"},
      {"edit all", "a b a\n", "edit_file", Edit(t, "a", "z", true), "", 1, 1,
       "z b z\n"},
      {"edit to itself", "a\n", "edit_file", Edit(t, "a", "a"), "", 0, 0,
       "a\n"},
      {"edit removing the bom", bom + "a\n", "edit_file", Edit(t, bom, ""), "",
       1, 1, "a\n"},
      {"two matches", "a b a\n", "edit_file", Edit(t, "a", "z"),
       "原文匹配 2 处，默认必须恰好匹配一次"},
      {"no match", "a\n", "edit_file", Edit(t, "q", "z", true),
       "原文匹配 0 处，默认必须恰好匹配一次"},
      {"empty old_string", "a\n", "edit_file", Edit(t, "", "z"),
       "old_string 不能为空"},
      {"edit keeps a bom", bom + "a\n", "edit_file", Edit(t, "a", "b"),
       "写入内容不能包含 UTF-8 BOM"},
      {"bom first", "a\n", "write_file", Write(t, bom + "a\n"),
       "写入内容不能包含 UTF-8 BOM"},
      {"invalid UTF-8", "a\n", "edit_file", Edit(t, "a", "\xC3("),
       "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本"},
      {"NUL", "a\n", "edit_file", Edit(t, "a", std::string("\0", 1)),
       "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本"},
      {"8 MiB and a byte", "a\n", "write_file", Write(t, kMiB8 + "y"),
       "文件内容必须是大小不超过 8 MiB 的 UTF-8 文本"},
      {"old file over 8 MiB", kMiB8 + "y", "write_file", Write(t, "a"),
       "修改文件的大小不能超过 8 MiB"},
      {"old file with NUL", std::string("a\0b", 3), "write_file", Write(t, "a"),
       "仅支持修改 UTF-8 文本文件"},
      {"old file not UTF-8", "\xFF\n", "write_file", Write(t, "a"),
       "仅支持修改 UTF-8 文本文件"},
      {"empty path", "a\n", "write_file", Write("", "b"), "path 不能为空"},
  };
  auto e = New(Cfg());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(P(t), ec);
    if (row.before) Put(t, *row.before);
    auto tree = Tree();
    Outcome out = Run(*e, row.tool, row.args);
    if (!row.want_error.empty()) {
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(out.text, row.want_error);
      EXPECT_EQ(Tree(), tree);
    } else {
      EXPECT_FALSE(out.is_error) << out.text;
      EXPECT_EQ(out.text,
                Record(row.added, row.removed, row.after.size(), P(t)));
      EXPECT_EQ(Slurp(P(t)), row.after);
      EXPECT_EQ(Tree().size(), 1u);  // no temporary file left
    }
  }
}

// Targets that are not a text file to replace, and paths that do not lead
// to one: a clear error and nothing changed.
TEST_F(FilesTest, ChangeFileRefusesBadTargets) {
  Put("file.txt", "keep\n");
  PutOddEntries();
  struct Row {
    std::string tool;
    json::Ordered args;
    std::string want;  // the error text, or a part of the system's text
  } rows[] = {
      {"write_file", Write("d", "x"), "仅支持修改普通文件"},
      {"write_file", Write("dlink", "x"), "仅支持修改普通文件"},
      {"write_file", Write("fifo", "x"), "仅支持修改普通文件"},
      {"edit_file", Edit("/dev/zero", "a", "b"), "仅支持修改普通文件"},
      {"write_file", Write("loop1", "x"), "Too many levels of symbolic links"},
      {"write_file", Write("file.txt/x", "x"), "Not a directory"},
      {"edit_file", Edit("file.txt/x", "a", "b"), "Not a directory"},
      {"write_file", Write("file.txt/x/y", "x"), "Not a directory"},
      // The system would stop at the NUL and write file.txt.
      {"write_file", Write(std::string("file.txt\0.bak", 13), "x"), kNulInPath},
      {"edit_file", Edit(std::string("file.txt\0.bak", 13), "keep", "x"),
       kNulInPath},
      {"edit_file", Edit("missing.txt", "a", "b"), "No such file or directory"},
      {"edit_file", Edit("no/such/dir/x", "a", "b"),
       "No such file or directory"},
      {"write_file", json::Ordered::parse(R"({"path":"file.txt","content":5})"),
       "content"},
      {"edit_file", json::Ordered::parse(R"({"path":"file.txt","old_string":1,
        "new_string":""})"),
       "old_string"},
  };
  // Refused before anything is shown or asked.
  int asked = 0;
  approve_ = [&asked](const ContextPtr&, const std::string&) {
    ++asked;
    return Status{};
  };
  FaultyEnv env;
  const auto tree = Tree();
  for (const char* mode : {"auto", "approve"}) {
    std::vector<std::string> logs;
    Config c = Cfg(mode);
    c.files = &env;
    c.log = [&logs](const std::string& s) { logs.push_back(s); };
    auto e = New(c);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode) + " " + row.args.dump());
      logs.clear();
      Outcome out = Run(*e, row.tool, row.args);
      EXPECT_TRUE(out.is_error);
      EXPECT_NE(out.text.find(row.want), std::string::npos) << out.text;
      EXPECT_EQ(Tree(), tree);
      EXPECT_EQ(asked, 0);
      // The call's own summary line and nothing else.
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_TRUE(logs[0].ends_with("\n" + out.text)) << logs[0];
    }
  }
  // Devices and FIFOs are refused on their status, never opened: opening
  // one can have effects of its own.
  for (const std::string& step : env.steps) {
    EXPECT_NE(step, "open /dev/zero");
    EXPECT_NE(step, "open " + P("fifo"));
  }
}

TEST_F(FilesTest, PathsLinksAndPermissions) {
  auto e = New(Cfg());
  // Missing folders are made 0700, a new file is 0600.
  Outcome out = Run(*e, "write_file", Write("new/deep/a.txt", "a\n"));
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(Perm(P("new")), 0700u);
  EXPECT_EQ(Perm(P("new/deep")), 0700u);
  EXPECT_EQ(Perm(P("new/deep/a.txt")), 0600u);

  // ".." is resolved on the text of the path.
  out = Run(*e, "write_file", Write("new/../b.txt", "b\n"));
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(Slurp(P("b.txt")), "b\n");

  // Through a link: the link stays, its target is replaced and named.
  Put("real.txt", "old\n");
  fs::permissions(P("real.txt"), fs::perms(0640));
  fs::create_symlink("real.txt", P("via"));
  out = Run(*e, "edit_file", Edit("via", "old", "new"));
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text, Record(1, 1, 4, P("real.txt")));
  EXPECT_TRUE(fs::is_symlink(P("via")));
  EXPECT_EQ(Slurp(P("real.txt")), "new\n");
  EXPECT_EQ(Perm(P("real.txt")), 0640u);

  // "~" is the home folder.
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", P("new").c_str(), 1);
  out = Run(*e, "write_file", Write("~/home.txt", "h\n"));
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(Slurp(P("new/home.txt")), "h\n");
}

// Replacing a file as root does not hand it to root.
TEST_F(FilesTest, ReplacementKeepsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  std::string p = Put("owned.txt", "a\n");
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  auto e = New(Cfg());
  Outcome out = Run(*e, "write_file", Write("owned.txt", "b\n"));
  ASSERT_FALSE(out.is_error) << out.text;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(FilesTest, ApproveMode) {
  std::vector<std::string> asked;
  Status verdict;
  std::function<void()> while_asked;
  approve_ = [&](const ContextPtr&, const std::string& d) {
    asked.push_back(d);
    if (while_asked) while_asked();
    return verdict;
  };
  auto e = New(Cfg("approve"));
  const std::string t = P("t.txt");
  Put("t.txt", "a\n");

  // Nothing to change is still asked, with the heading alone.
  Outcome out = Run(*e, "write_file", Write("t.txt", "a\n"));
  EXPECT_FALSE(out.is_error) << out.text;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "文件变更：" + t + "\n");

  // The person sees the diff; a refusal is the result and changes nothing.
  verdict = Fail("用户拒绝");
  out = Run(*e, "edit_file", Edit("t.txt", "a", "b"));
  EXPECT_EQ(out.text, "用户拒绝");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "文件变更：" + t + "\n" + UnifiedDiff(t, "a\n", "b\n"));
  EXPECT_EQ(Slurp(t), "a\n");

  // A change made by someone else during the prompt wins.
  verdict = {};
  while_asked = [&] { Put("t.txt", "theirs\n"); };
  out = Run(*e, "edit_file", Edit("t.txt", "a", "b"));
  EXPECT_EQ(out.text, "审批期间文件内容已变化，请重新读取并提交修改");
  EXPECT_EQ(Slurp(t), "theirs\n");
  while_asked = nullptr;

  // A diff of 32768 bytes is shown; one byte more is refused unasked, and
  // passes in auto mode.
  const std::string n = P("n.txt");
  const size_t overhead = UnifiedDiff(n, "", "\n").size();
  const std::string at_limit(32768 - overhead, 'y');
  ASSERT_EQ(UnifiedDiff(n, "", at_limit + "\n").size(), 32768u);
  asked.clear();
  out = Run(*e, "write_file", Write("n.txt", at_limit + "\n"));
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(asked.size(), 1u);
  fs::remove(n);
  out = Run(*e, "write_file", Write("n.txt", at_limit + "y\n"));
  EXPECT_EQ(out.text, "差异超过 32 KiB，请拆分为较小的 edit_file 操作");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(fs::exists(n));
  out = Run(*New(Cfg()), "write_file", Write("n.txt", at_limit + "y\n"));
  EXPECT_FALSE(out.is_error) << out.text;
}

// While the prompt is open, a local process swaps a folder on the shown path
// for a link to another folder, or replaces the file. After the approval the
// change is refused, and nothing is written anywhere.
TEST_F(FilesTest, PathSwappedDuringApproval) {
  const auto link_sub = [this] {
    fs::rename(P("proj/sub"), P("proj/sub.old"));
    fs::create_directory_symlink(P("other"), P("proj/sub"));
  };
  struct Row {
    const char* name;
    std::string tool;
    json::Ordered args;
    std::function<void()> swap;
    std::string want;
  } rows[] = {
      {"folder made a link, edit", "edit_file",
       Edit("proj/sub/cfg.txt", "a", "b"), link_sub, kFolderChanged},
      {"folder made a link, write", "write_file",
       Write("proj/sub/cfg.txt", "b\n"), link_sub, kFolderChanged},
      {"missing folder made a link", "write_file",
       Write("proj/new/deep/x.txt", "b\n"),
       [this] { fs::create_directory_symlink(P("other"), P("proj/new")); },
       kFolderChanged},
      {"folder above a missing one made a link", "write_file",
       Write("proj/sub/new/x.txt", "b\n"), link_sub, kFolderChanged},
      {"file replaced by one with the same bytes", "edit_file",
       Edit("proj/sub/cfg.txt", "a", "b"),
       [this] {
         Put("proj/sub/cfg.new", "a\n");
         fs::rename(P("proj/sub/cfg.new"), P("proj/sub/cfg.txt"));
       },
       kChangedMeanwhile},
  };
  auto e = New(Cfg("approve"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* d : {"proj", "other"}) fs::remove_all(P(d));
    Put("proj/sub/cfg.txt", "a\n");
    Put("other/cfg.txt", "a\n");
    std::map<std::string, std::string> swapped;
    approve_ = [&](const ContextPtr&, const std::string&) {
      row.swap();
      swapped = Tree();
      return Status{};
    };
    Outcome out = Run(*e, row.tool, row.args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, row.want);
    EXPECT_EQ(Tree(), swapped);
  }
}

// The file gate: read-only mode refuses without waiting for it, a change
// waits for it, and a waiting change gives up when cancelled.
TEST_F(FilesTest, FileGate) {
  auto ro = Session::New(Context::Background(), Cfg("read-only"));
  ASSERT_TRUE(ro.has_value());
  ASSERT_TRUE((*ro)->fileGate().Acquire(Context::Background()));
  for (const char* tool : {"write_file", "edit_file"}) {
    auto r =
        ChangeFileTool(**ro, Context::Background(), tool, Write("t.txt", "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "只读模式不允许修改文件");
  }
  (*ro)->fileGate().Release();

  auto s = Session::New(Context::Background(), Cfg());
  ASSERT_TRUE(s.has_value());
  Session& session = **s;
  ASSERT_TRUE(session.fileGate().Acquire(Context::Background()));
  auto waiting = std::async(std::launch::async, [&] {
    return ChangeFileTool(session, Context::Background(), "write_file",
                          Write("t.txt", "x"));
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    return ChangeFileTool(session, ctx, "write_file", Write("u.txt", "x"));
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(P("t.txt")));
  cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "context canceled");
  session.fileGate().Release();
  auto w = waiting.get();
  EXPECT_TRUE(w.has_value()) << w.error().message;
  EXPECT_EQ(Slurp(P("t.txt")), "x");
  EXPECT_FALSE(fs::exists(P("u.txt")));
}

// A failure at any step of the replacement leaves the target as it was and
// no temporary file behind.
TEST_F(FilesTest, FailuresLeaveTheTargetUntouched) {
  struct Row {
    Fault fault;
    std::string want;
  } rows[] = {
      {Fault::kTemp, "Permission denied"},
      {Fault::kWrite, "No space left on device"},
      {Fault::kSync, "Input/output error"},
      {Fault::kRename, "Invalid cross-device link"},
      {Fault::kCancelBeforeRename, "context canceled"},
  };
  Put("t.txt", "before\n");
  const auto tree = Tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    FaultyEnv env;
    env.fault = row.fault;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    env.cancel = cancel;
    Config c = Cfg();
    c.files = &env;
    auto e = New(c);
    Outcome out = Run(*e, "write_file", Write("t.txt", "after\n"), ctx);
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.text.find(row.want), std::string::npos) << out.text;
    EXPECT_EQ(Tree(), tree);
  }

  // The folder is flushed once the rename is done. The file is replaced by
  // then, so a failure to flush is told on the console, not as the result.
  for (Fault fault : {Fault::kNone, Fault::kSyncDir}) {
    FaultyEnv env;
    env.fault = fault;
    std::vector<std::string> logs;
    Config c = Cfg();
    c.files = &env;
    c.log = [&logs](const std::string& s) { logs.push_back(s); };
    const std::string content = fault == Fault::kNone ? "after\n" : "again\n";
    Outcome out = Run(*New(c), "write_file", Write("t.txt", content));
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(Slurp(P("t.txt")), content);
    std::vector<std::string> changes;
    for (const auto& step : env.steps) {
      if (!step.starts_with("open ")) changes.push_back(step);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"rename", "syncdir " + dir_}));
    ASSERT_FALSE(logs.empty());
    // The heading, then the error below it (as quoted text: it names the
    // folder, which came from the AI).
    EXPECT_EQ(logs.front().starts_with("文件已替换，但同步文件夹失败：\nsync "),
              fault == Fault::kSyncDir)
        << logs.front();
  }
}

// Real file systems that refuse: one that is full and one mounted
// read-only. Needs the right to mount; skipped elsewhere.
TEST_F(FilesTest, FullAndReadOnlyFileSystems) {
  const std::string mnt = P("mnt");
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  Put("mnt/t.txt", "small\n");
  auto e = New(Cfg());
  auto tree = Tree(mnt);
  Outcome out =
      Run(*e, "write_file", Write("mnt/t.txt", std::string(200 << 10, 'z')));
  EXPECT_NE(out.text.find("No space left on device"), std::string::npos)
      << out.text;
  EXPECT_EQ(Tree(mnt), tree);

  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                    "size=64k"),
            0);
  out = Run(*e, "write_file", Write("mnt/t.txt", "new\n"));
  EXPECT_NE(out.text.find("Read-only file system"), std::string::npos)
      << out.text;
  EXPECT_EQ(Tree(mnt), tree);
}

// A folder the agent may not write to (checked without root, which may).
TEST_F(FilesTest, ReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to any folder";
  Put("ro/t.txt", "keep\n");
  fs::permissions(P("ro"), fs::perms(0555));
  auto e = New(Cfg());
  Outcome out = Run(*e, "write_file", Write("ro/t.txt", "new\n"));
  fs::permissions(P("ro"), fs::perms(0755));
  EXPECT_NE(out.text.find("Permission denied"), std::string::npos) << out.text;
  EXPECT_EQ(Slurp(P("ro/t.txt")), "keep\n");
  EXPECT_EQ(Tree(P("ro")).size(), 1u);
}

// Changes run one at a time, even to different files; a reader during the
// replacements sees one whole version or the other.
TEST_F(FilesTest, ConcurrentChangesAndReads) {
  FaultyEnv env;
  env.write_delay = 5ms;
  Config c = Cfg();
  c.files = &env;
  auto e = New(c);
  std::string a, b;
  for (int i = 0; i < 300; ++i) a += "old line " + std::to_string(i) + "\n";
  for (int i = 0; i < 200; ++i) b += "new line " + std::to_string(i) + "\n";
  Put("shared.txt", a);
  const std::string want_a = Run(*e, "read_file", Read("shared.txt")).text;
  ASSERT_EQ(Run(*e, "write_file", Write("shared.txt", b)).text,
            Record(200, 300, b.size(), P("shared.txt")));
  const std::string want_b = Run(*e, "read_file", Read("shared.txt")).text;

  std::atomic<bool> done{false};
  auto reader = std::async(std::launch::async, [&] {
    int torn = 0;
    while (!done) {
      std::string got = Run(*e, "read_file", Read("shared.txt")).text;
      if (got != want_a && got != want_b) ++torn;
    }
    return torn;
  });
  std::vector<std::future<Outcome>> writers;
  for (int i = 0; i < 20; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      return Run(*e, "write_file",
                 i % 4 == 0 ? Write("shared.txt", i % 8 ? a : b)
                            : Write("f" + std::to_string(i) + ".txt", "x"));
    }));
  }
  for (auto& w : writers) EXPECT_FALSE(w.get().is_error);
  done = true;
  EXPECT_EQ(reader.get(), 0);
  EXPECT_EQ(env.most_in_flight, 1);
}

}  // namespace
}  // namespace tarvo::runner
