#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "runner/fs.h"
#include "runner/path.h"

namespace tarvo::runner {
namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.regular = S_ISREG(st.st_mode),
                  .dir = S_ISDIR(st.st_mode),
                  .perm = uint32_t(st.st_mode & 0777),
                  .size = int64_t(st.st_size),
                  .uid = int64_t(st.st_uid),
                  .gid = int64_t(st.st_gid)};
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

  StatusOr<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
    return InfoOf(st);
  }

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

class PosixFileEnv : public FileEnv {
 public:
  StatusOr<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    // Non-blocking so that a FIFO without a writer does not hold the call;
    // reads block again afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return nullptr;
      return Fail(OsError("open", path, errno));
    }
    auto file = std::make_unique<PosixFile>(fd, path);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return Fail(OsError("open", path, errno));
    }
    return std::unique_ptr<File>(std::move(file));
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
    return InfoOf(st);
  }

  StatusOr<std::optional<std::string>> ResolveLinks(
      const std::string& path) override {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return Fail(OsError("realpath", path, errno));
    }
    return std::optional<std::string>(buf);
  }

  StatusOr<TempFile> CreateTempBeside(const std::string& target,
                                      std::string_view prefix) override {
    std::string name = JoinPath(ParentDir(target), prefix);
    name += "XXXXXX";
    // mkostemp creates with O_EXCL and permission 0600.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open", name, errno));
    return TempFile{name, std::make_unique<PosixFile>(fd, name)};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail("rename " + from + " " + to + ": " + ErrnoText(errno));
    }
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      return Fail(OsError("remove", path, errno));
    }
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open", dir, errno));
    PosixFile f(fd, dir);
    if (auto st = f.Sync(); !st) return st;
    return f.Close();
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

}  // namespace tarvo::runner
