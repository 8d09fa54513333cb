// ReadOnlyFile on POSIX descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "net/http.h"

namespace tarvo::net {

StatusOr<std::shared_ptr<ReadOnlyFile>> ReadOnlyFile::Open(
    const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is
  // refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::shared_ptr<ReadOnlyFile> f(new ReadOnlyFile);
  f->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail("open " + path + ": not a regular file");
  f->size_ = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  const auto& mt = st.st_mtimespec;
#else
  const auto& mt = st.st_mtim;
#endif
  f->modified_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(mt.tv_sec) +
          std::chrono::nanoseconds(mt.tv_nsec)));
  return f;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

StatusOr<size_t> ReadOnlyFile::ReadAt(uint64_t offset,
                                      std::span<char> out) const {
  for (;;) {
    const ssize_t n =
        ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoText(errno));
  }
}

}  // namespace tarvo::net
