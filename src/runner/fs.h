#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// The operating system's files, behind an interface so that tests can put
// their own in place. Each platform has its file (fs_posix.cpp,
// fs_windows.cpp). Failures carry the system's text, naming the path.
namespace tarvo::runner {

struct FileInfo {
  bool regular = false;
  bool dir = false;
  uint32_t perm = 0;  // the lowest nine mode bits, as 0644
  int64_t size = 0;
  // Owner and group; -1 where the platform has none.
  int64_t uid = -1;
  int64_t gid = -1;
};

// An open file; closed on destruction if Close was not called.
class File {
 public:
  virtual ~File() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual StatusOr<size_t> Read(std::span<char> buf) = 0;
  // All of data, or an error.
  virtual Status Write(std::string_view data) = 0;
  virtual StatusOr<FileInfo> Stat() = 0;
  virtual Status SetPerm(uint32_t perm) = 0;
  // Gives the file the owner and group of `like` as far as the system lets
  // this process: a change it may not make is left out, not an error.
  virtual Status SetOwner(const FileInfo& like) = 0;
  // Flushes the content to stable storage.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

struct TempFile {
  std::string path;
  std::unique_ptr<File> file;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // Opens for reading without waiting for a writer when path is a FIFO.
  // nullptr, and no error, when nothing exists at path or a folder on the
  // way is missing.
  virtual StatusOr<std::unique_ptr<File>> OpenRead(const std::string& path) = 0;
  // Opens for appending, creating the file with perm when missing; an
  // existing file is never truncated.
  virtual StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& path,
                                                     uint32_t perm) = 0;
  // Follows links.
  virtual StatusOr<FileInfo> Stat(const std::string& path) = 0;
  // path with every link on it resolved; nullopt, and no error, when
  // something on the path does not exist.
  virtual StatusOr<std::optional<std::string>> ResolveLinks(
      const std::string& path) = 0;
  // A new file, permission 0600, in target's folder, named prefix and a
  // random suffix; created exclusively, never opening an existing file.
  virtual StatusOr<TempFile> CreateTempBeside(const std::string& target,
                                              std::string_view prefix) = 0;
  // Replaces to with from in one step.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Flushes a folder's entries (a rename in it) to stable storage.
  virtual Status SyncDir(const std::string& dir) = 0;
  // Creates dir and every missing folder above it with perm; existing
  // folders are left as they are.
  virtual Status MakeDirs(const std::string& dir, uint32_t perm) = 0;
  // The platform's files.
  static FileEnv& Default();
};

// The folder holding path ("/" for "/x", "." for a bare name); lexical.
std::string ParentDir(std::string_view path);

}  // namespace tarvo::runner
