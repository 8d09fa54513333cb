#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <random>

#include "runner/fs.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.regular = S_ISREG(st.st_mode),
                  .dir = S_ISDIR(st.st_mode),
                  .link = S_ISLNK(st.st_mode),
                  .perm = uint32_t(st.st_mode & 0777),
                  .size = int64_t(st.st_size),
                  .uid = int64_t(st.st_uid),
                  .gid = int64_t(st.st_gid),
                  .id = {uint64_t(st.st_dev), uint64_t(st.st_ino)}};
}

#if defined(__linux__)
// File systems whose files are the kernel's views: a read may consume what
// it returns (/proc/kmsg), wait for an event, or act on the system. By their
// magic numbers (linux/magic.h; some are missing from older headers).
bool PseudoFs(const struct statfs& fs) {
  switch (uint32_t(fs.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x62656570:  // configfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xcafe4a11:  // bpf
    case 0x6165676c:  // pstore
    case 0xde5e81e4:  // efivarfs
    case 0x65735543:  // fusectl
    case 0xf97cff8c:  // selinuxfs
    case 0x43415d53:  // smackfs
    case 0x42494e4d:  // binfmt_misc
    case 0x7655821:   // resctrl
    case 0xabba1974:  // xenfs
    case 0x9fa1:      // openpromfs
    case 0x9fa2:      // usbdevfs
      return true;
    default:
      return false;
  }
}
#endif

// Fills info.pseudo for the open file fd; an error is errno.
int MarkPseudo(int fd, FileInfo& info) {
#if defined(__linux__)
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return errno;
  info.pseudo = PseudoFs(fs);
#else
  (void)fd;
  (void)info;
#endif
  return 0;
}

// The status of what fd has open, path naming it in errors.
StatusOr<FileInfo> StatOpen(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  FileInfo info = InfoOf(st);
  if (int err = MarkPseudo(fd, info)) {
    return Fail(OsError("statfs", path, err));
  }
  return info;
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  StatusOr<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Fail(OsError("read", path_, errno));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OsError("write", path_, errno));
      }
      data.remove_prefix(size_t(n));
    }
    return {};
  }

  StatusOr<FileInfo> Stat() override { return StatOpen(fd_, path_); }

  Status SetPerm(uint32_t perm) override {
    if (::fchmod(fd_, mode_t(perm)) != 0) {
      return Fail(OsError("chmod", path_, errno));
    }
    return {};
  }

  Status SetOwner(const FileInfo& like) override {
    if (like.uid < 0 || like.gid < 0) return {};
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
    if (int64_t(st.st_uid) == like.uid && int64_t(st.st_gid) == like.gid) {
      return {};
    }
    if (::fchown(fd_, uid_t(like.uid), gid_t(like.gid)) == 0) return {};
    // Without the right to give the file away, the group alone may still
    // be ours to set (a group the process belongs to).
    if (errno == EPERM &&
        (::fchown(fd_, uid_t(-1), gid_t(like.gid)) == 0 || errno == EPERM)) {
      return {};
    }
    return Fail(OsError("chown", path_, errno));
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      return Fail(OsError("close", path_, errno));
    }
    return {};
  }

 private:
  int fd_;
  const std::string path_;
};

// Opened non-blocking so that a FIFO without a writer does not hold the
// call; reads block again afterwards.
StatusOr<std::unique_ptr<File>> Reader(int fd, const std::string& path) {
  auto file = std::make_unique<PosixFile>(fd, path);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Fail(OsError("open", path, errno));
  }
  return std::unique_ptr<File>(std::move(file));
}

// A random suffix for a temporary file's name. Not a secret: the name is
// created exclusively, so a guessed one only costs another try.
std::string RandomSuffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(8, ' ');
  for (char& c : out) c = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

class PosixDir : public Dir {
 public:
  PosixDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDir() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  StatusOr<FileInfo> Stat() override { return StatOpen(fd_, path_); }

  StatusOr<std::optional<FileInfo>> StatAt(std::string_view name) override {
    if (auto st = CheckName(name); !st) return Fail(std::move(st.error()));
    const std::string n(name);
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return Fail(OsError("stat", Full(name), errno));
    }
    return std::optional<FileInfo>(InfoOf(st));
  }

  StatusOr<std::unique_ptr<File>> OpenReadAt(std::string_view name) override {
    if (auto st = CheckName(name); !st) return Fail(std::move(st.error()));
    const std::string n(name);
    int fd = ::openat(fd_, n.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return nullptr;
      return Fail(OsError("open", Full(name), errno));
    }
    return Reader(fd, Full(name));
  }

  StatusOr<std::unique_ptr<Dir>> MakeDirAt(std::string_view name,
                                           uint32_t perm) override {
    if (auto st = CheckName(name); !st) return Fail(std::move(st.error()));
    const std::string n(name);
    if (::mkdirat(fd_, n.c_str(), mode_t(perm)) != 0 && errno != EEXIST) {
      return Fail(OsError("mkdir", Full(name), errno));
    }
    // Opened without following a link: one put there since cannot take the
    // change elsewhere.
    int fd = ::openat(fd_, n.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OsError("mkdir", Full(name), errno));
    return std::unique_ptr<Dir>(std::make_unique<PosixDir>(fd, Full(name)));
  }

  StatusOr<TempFile> CreateTemp(std::string_view prefix) override {
    int err = EEXIST;
    std::string name;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      name = std::string(prefix) + RandomSuffix();
      int fd =
          ::openat(fd_, name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        return TempFile{name, std::make_unique<PosixFile>(fd, Full(name))};
      }
      err = errno;
    }
    return Fail(OsError("open", Full(name), err));
  }

  Status Rename(std::string_view from, std::string_view to) override {
    if (auto st = CheckName(from); !st) return st;
    if (auto st = CheckName(to); !st) return st;
    const std::string f(from), t(to);
    if (::renameat(fd_, f.c_str(), fd_, t.c_str()) != 0) {
      return Fail("rename " + Full(from) + " " + Full(to) + ": " +
                  ErrnoText(errno));
    }
    return {};
  }

  Status Remove(std::string_view name) override {
    if (auto st = CheckName(name); !st) return st;
    const std::string n(name);
    if (::unlinkat(fd_, n.c_str(), 0) != 0) {
      return Fail(OsError("remove", Full(name), errno));
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
    return {};
  }

 private:
  std::string Full(std::string_view name) const {
    return JoinPath(path_, name);
  }
  // An entry of this folder and nothing else: a path would leave it.
  Status CheckName(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
      return Fail(OsError("open", Full(name), EINVAL));
    }
    return {};
  }

  const int fd_;
  const std::string path_;
};

class PosixFileEnv : public FileEnv {
 public:
  StatusOr<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return nullptr;
      return Fail(OsError("open", path, errno));
    }
    return Reader(fd, path);
  }

  StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& path,
                                             uint32_t perm) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                    mode_t(perm));
    if (fd < 0) return Fail(OsError("open", path, errno));
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  StatusOr<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return Fail(OsError("stat", path, errno));
    }
    FileInfo info = InfoOf(st);
#if defined(__linux__)
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) {
      return Fail(OsError("statfs", path, errno));
    }
    info.pseudo = PseudoFs(fs);
#endif
    return info;
  }

  StatusOr<std::optional<std::string>> ResolveLinks(
      const std::string& path) override {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
      if (errno == ENOENT) return std::nullopt;
      return Fail(OsError("realpath", path, errno));
    }
    return std::optional<std::string>(buf);
  }

  StatusOr<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return nullptr;
      return Fail(OsError("open", path, errno));
    }
    return std::unique_ptr<Dir>(std::make_unique<PosixDir>(fd, path));
  }

  Status MakeDirs(const std::string& dir, uint32_t perm) override {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos != dir.size() && dir[pos] != '/') continue;
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), mode_t(perm)) == 0) continue;
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        continue;
      }
      return Fail(OsError("mkdir", part, err == EEXIST ? ENOTDIR : err));
    }
    return {};
  }
};

}  // namespace

FileEnv& FileEnv::Default() {
  static PosixFileEnv env;
  return env;
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

}  // namespace tarvo::runner
