#include "runner/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch_dir.h"

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;

class FileEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Put(const std::string& name, const std::string& content) {
    return scratch_.Put(name, content);
  }
  static std::string Slurp(const std::string& p) {
    return ScratchDir::Slurp(p);
  }
  static std::string ReadAll(File& f) {
    std::string out;
    char buf[3];  // small, so that reading goes round
    for (;;) {
      auto n = f.Read(buf);
      EXPECT_TRUE(n.has_value()) << n.error().message;
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  FileEnv& env_ = FileEnv::Default();
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(FileEnvTest, OpenRead) {
  auto f = env_.OpenRead(Put("a.txt", "hello\n"));
  ASSERT_TRUE(f.has_value()) << f.error().message;
  ASSERT_NE(*f, nullptr);
  EXPECT_EQ(ReadAll(**f), "hello\n");
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 6);

  // Nothing there, also behind a missing folder or a file used as folder:
  // no file and no error.
  for (std::string p : {dir_ + "/gone", dir_ + "/no/x", dir_ + "/a.txt/x"}) {
    auto missing = env_.OpenRead(p);
    ASSERT_TRUE(missing.has_value()) << p << ": " << missing.error().message;
    EXPECT_EQ(*missing, nullptr) << p;
  }

  // A FIFO nobody writes to opens at once and reads as empty.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = env_.OpenRead(fifo);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message;
  ASSERT_NE(*pipe, nullptr);
  auto pipe_info = (*pipe)->Stat();
  ASSERT_TRUE(pipe_info.has_value());
  EXPECT_FALSE(pipe_info->regular);
  EXPECT_FALSE(pipe_info->dir);

  ::chmod(Put("secret", "x").c_str(), 0);
  if (::geteuid() != 0) {
    auto denied = env_.OpenRead(dir_ + "/secret");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message,
              "open " + dir_ + "/secret: Permission denied");
  }
}

TEST_F(FileEnvTest, StatAndLinks) {
  std::string target = Put("t.txt", "abc");
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, dir_ + "/link");
  fs::create_directory(dir_ + "/d");
  fs::create_directory_symlink(dir_ + "/d", dir_ + "/dlink");

  auto info = env_.Stat(dir_ + "/link");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->perm, 0640u);
  EXPECT_EQ(info->size, 3);
  auto d = env_.Stat(dir_ + "/d");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->dir);
  auto gone = env_.Stat(dir_ + "/gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message,
            "stat " + dir_ + "/gone: No such file or directory");

  struct Row {
    std::string in;
    std::optional<std::string> want;
  } rows[] = {
      {dir_ + "/link", target},
      {dir_ + "/dlink/../t.txt", dir_ + "/t.txt"},
      {dir_ + "/dlink/new.txt", std::nullopt},
      {dir_ + "/nodir/new.txt", std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = env_.ResolveLinks(row.in);
    ASSERT_TRUE(r.has_value()) << row.in << ": " << r.error().message;
    EXPECT_EQ(*r, row.want) << row.in;
  }
}

// The steps of replacing a file whole: a temporary file beside it, written,
// flushed, renamed over it.
TEST_F(FileEnvTest, ReplaceThroughTemporaryFile) {
  std::string target = Put("doc.txt", "old");
  auto a = env_.CreateTempBeside(target, ".tarvo-");
  auto b = env_.CreateTempBeside(target, ".tarvo-");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(fs::path(a->path).parent_path().string(), dir_);
  EXPECT_TRUE(fs::path(a->path).filename().string().starts_with(".tarvo-"))
      << a->path;
  struct stat st;
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(a->file->SetPerm(0644));
  ASSERT_TRUE(a->file->Write("new content"));
  ASSERT_TRUE(a->file->Sync());
  ASSERT_TRUE(a->file->Close());
  ASSERT_TRUE(env_.Rename(a->path, target));
  ASSERT_TRUE(env_.SyncDir(dir_));
  EXPECT_EQ(Slurp(target), "new content");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(env_.Remove(b->path));
  EXPECT_FALSE(fs::exists(b->path));
  auto again = env_.Remove(b->path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "remove " + b->path + ": No such file or directory");

  auto nowhere = env_.CreateTempBeside(dir_ + "/no/doc.txt", ".tarvo-");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(
      nowhere.error().message.starts_with("open " + dir_ + "/no/.tarvo-"))
      << nowhere.error().message;
}

// Giving a file the owner of another: done where allowed, left out without
// an error where not. Runs as root, which may do both (the second step in a
// child that has given up root).
TEST_F(FileEnvTest, SetOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  auto t = env_.CreateTempBeside(dir_ + "/x", ".tarvo-");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  ASSERT_TRUE(t->file->SetOwner(FileInfo{.uid = 4321, .gid = 4322}));
  auto info = t->file->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->uid, 4321);
  EXPECT_EQ(info->gid, 4322);
  ASSERT_TRUE(t->file->SetOwner(FileInfo{}));  // no owner known: unchanged
  EXPECT_EQ(t->file->Stat()->uid, 4321);

  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto mine = env_.CreateTempBeside(dir_ + "/y", ".tarvo-");
    if (!mine) ::_exit(3);
    if (!mine->file->SetOwner(FileInfo{.uid = 0, .gid = 0})) ::_exit(4);
    auto after = mine->file->Stat();
    ::_exit(after && after->uid == 65534 && after->gid == 65534 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileEnvTest, MakeDirs) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(env_.MakeDirs(deep, 0700));
  for (std::string p : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Existing folders stay as they are.
  ::chmod((dir_ + "/a").c_str(), 0755);
  ASSERT_TRUE(env_.MakeDirs(deep + "/d", 0700));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file in the way is named in the error.
  Put("a/file", "x");
  auto blocked = env_.MakeDirs(dir_ + "/a/file/x", 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message,
            "mkdir " + dir_ + "/a/file: Not a directory");
}

TEST_F(FileEnvTest, OpenAppendNeverTruncates) {
  std::string p = dir_ + "/log";
  for (const char* line : {"one\n", "two\n"}) {
    auto f = env_.OpenAppend(p, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE((*f)->Write(line));
  }
  EXPECT_EQ(Slurp(p), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ParentDir, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a", "."}, {"a/b", "a"}, {"/", "/"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ParentDir(row.in), row.want) << row.in;
  }
}

}  // namespace
}  // namespace tarvo::runner
