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

  // Nothing there, also behind a missing folder: no file and no error. A
  // file used as a folder is an error, not a missing file.
  for (std::string p : {dir_ + "/gone", dir_ + "/no/x"}) {
    auto missing = env_.OpenRead(p);
    ASSERT_TRUE(missing.has_value()) << p << ": " << missing.error().message;
    EXPECT_EQ(*missing, nullptr) << p;
  }
  auto through_file = env_.OpenRead(dir_ + "/a.txt/x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().message,
            "open " + dir_ + "/a.txt/x: Not a directory");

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
  // Only a missing entry counts as missing; a file used as a folder is not.
  auto through_file = env_.ResolveLinks(target + "/x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_NE(through_file.error().message.find("Not a directory"),
            std::string::npos)
      << through_file.error().message;
}

// A folder held open: its entries by name, links described and never
// followed, and the steps of replacing a file whole (a temporary file beside
// it, written, flushed, renamed over it).
TEST_F(FileEnvTest, HeldFolder) {
  std::string target = Put("doc.txt", "old");
  fs::create_symlink(target, dir_ + "/link");
  fs::create_directory(dir_ + "/other");
  fs::create_directory_symlink(dir_ + "/other", dir_ + "/dlink");
  ASSERT_EQ(env_.OpenDir(dir_ + "/gone"), nullptr);
  auto through_file = env_.OpenDir(target);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().message,
            "open " + target + ": Not a directory");
  auto opened = env_.OpenDir(dir_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Dir& d = **opened;
  EXPECT_EQ(d.path(), dir_);

  // Identity: the held folder is what its path leads to, until moved.
  auto id = d.Stat();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->dir);
  EXPECT_FALSE(id->pseudo);
  EXPECT_EQ(env_.Stat(dir_)->id, id->id);
  EXPECT_EQ(env_.Stat(dir_ + "/dlink")->id, env_.Stat(dir_ + "/other")->id);
  EXPECT_NE(env_.Stat(dir_ + "/other")->id, id->id);

  auto doc = d.StatAt("doc.txt");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_TRUE((*doc)->regular);
  EXPECT_EQ((*doc)->id, env_.Stat(target)->id);
  auto link = d.StatAt("link");
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_TRUE((*link)->link);
  EXPECT_FALSE((*link)->regular);
  EXPECT_EQ(*d.StatAt("gone"), std::nullopt);

  auto file = d.OpenReadAt("doc.txt");
  ASSERT_TRUE(file.has_value() && *file != nullptr);
  EXPECT_EQ(ReadAll(**file), "old");
  EXPECT_EQ(*d.OpenReadAt("gone"), nullptr);
  auto via_link = d.OpenReadAt("link");
  ASSERT_FALSE(via_link.has_value());
  EXPECT_EQ(via_link.error().message,
            "open " + dir_ + "/link: Too many levels of symbolic links");
  // Names are entries of this folder only.
  for (const char* bad : {"", ".", "..", "other/x"}) {
    EXPECT_FALSE(d.StatAt(bad).has_value()) << bad;
    EXPECT_FALSE(d.OpenReadAt(bad).has_value()) << bad;
  }

  // Folders are made 0700 and opened; an existing one is opened as it is; a
  // link or a file in the way is an error.
  auto made = d.MakeDirAt("new", 0700);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ((*made)->path(), dir_ + "/new");
  EXPECT_EQ((*made)->Stat()->perm, 0700u);
  EXPECT_EQ((*made)->Stat()->id, env_.Stat(dir_ + "/new")->id);
  auto again = d.MakeDirAt("other", 0700);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Stat()->id, env_.Stat(dir_ + "/other")->id);
  for (const char* in_the_way : {"dlink", "doc.txt"}) {
    auto blocked = d.MakeDirAt(in_the_way, 0700);
    ASSERT_FALSE(blocked.has_value()) << in_the_way;
    EXPECT_TRUE(blocked.error().message.starts_with("mkdir " + dir_ + "/" +
                                                    in_the_way + ": "))
        << blocked.error().message;
  }

  auto a = d.CreateTemp(".tarvo-");
  auto b = d.CreateTemp(".tarvo-");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_NE(a->name, b->name);
  EXPECT_TRUE(a->name.starts_with(".tarvo-")) << a->name;
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/" + a->name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(a->file->SetPerm(0644));
  ASSERT_TRUE(a->file->Write("new content"));
  ASSERT_TRUE(a->file->Sync());
  ASSERT_TRUE(a->file->Close());
  ASSERT_TRUE(d.Rename(a->name, "doc.txt"));
  ASSERT_TRUE(d.Sync());
  EXPECT_EQ(Slurp(target), "new content");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(d.Remove(b->name));
  EXPECT_FALSE(fs::exists(dir_ + "/" + b->name));
  auto removed = d.Remove(b->name);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message,
            "remove " + dir_ + "/" + b->name + ": No such file or directory");

  // Moved away: the held folder stays the same folder, and its old path no
  // longer leads to it.
  fs::rename(dir_ + "/new", dir_ + "/moved");
  fs::create_directory_symlink(dir_ + "/other", dir_ + "/new");
  ASSERT_TRUE((*made)->CreateTemp(".tarvo-").has_value());
  EXPECT_EQ(fs::directory_iterator(dir_ + "/moved")
                ->path()
                .filename()
                .string()
                .substr(0, 7),
            ".tarvo-");
  EXPECT_NE(env_.Stat(dir_ + "/new")->id, (*made)->Stat()->id);
}

// Files of the kernel's own file systems are told apart from files on disk,
// by path and by open file.
TEST_F(FileEnvTest, PseudoFiles) {
  for (std::string p : {std::string("/proc/self/status"), Put("a.txt", "x")}) {
    const bool pseudo = p.starts_with("/proc/");
    auto info = env_.Stat(p);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_TRUE(info->regular) << p;
    EXPECT_EQ(info->pseudo, pseudo) << p;
    auto f = env_.OpenRead(p);
    ASSERT_TRUE(f.has_value() && *f != nullptr) << p;
    EXPECT_EQ((*f)->Stat()->pseudo, pseudo) << p;
  }
}

// Giving a file the owner of another: done where allowed, left out without
// an error where not. Runs as root, which may do both (the second step in a
// child that has given up root).
TEST_F(FileEnvTest, SetOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  auto d = env_.OpenDir(dir_);
  ASSERT_TRUE(d.has_value() && *d != nullptr);
  auto t = (*d)->CreateTemp(".tarvo-");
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
    auto mine = (*d)->CreateTemp(".tarvo-");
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
    const char* parent;
    const char* base;
  } rows[] = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"a", ".", "a"},
      {"a/b", "a", "b"},   {"/", "/", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ParentDir(row.in), row.parent) << row.in;
    EXPECT_EQ(BaseName(row.in), row.base) << row.in;
  }
}

}  // namespace
}  // namespace tarvo::runner
