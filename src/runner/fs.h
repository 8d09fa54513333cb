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

// What tells one file or folder from another while it exists: device and
// inode on POSIX systems, volume serial number and file index on Windows.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  bool regular = false;
  bool dir = false;
  bool link = false;  // only where a link is described, not followed
  // On a file system of the kernel's own (proc, sys, debug, cgroup …): its
  // files pass for regular ones, but reading one may consume what it returns
  // or wait for an event. Known on Linux only.
  bool pseudo = false;
  uint32_t perm = 0;  // the lowest nine mode bits, as 0644
  int64_t size = 0;
  // Owner and group; -1 where the platform has none.
  int64_t uid = -1;
  int64_t gid = -1;
  FileId id;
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
  std::string name;  // its entry in the folder that made it
  std::unique_ptr<File> file;
};

// A folder held open, so that a change acts in this very folder even when
// its path is changed meanwhile; the holder compares the folder's identity
// with what its path leads to now. Names are single entries of the folder,
// and a link among them is never followed.
class Dir {
 public:
  virtual ~Dir() = default;
  // The path it was opened by; for messages.
  virtual const std::string& path() const = 0;
  virtual StatusOr<FileInfo> Stat() = 0;
  // The entry itself, a link described and not followed; nullopt when
  // nothing is there.
  virtual StatusOr<std::optional<FileInfo>> StatAt(std::string_view name) = 0;
  // Opens an entry for reading, without waiting for a writer when it is a
  // FIFO; nullptr when nothing is there, an error when it is a link.
  virtual StatusOr<std::unique_ptr<File>> OpenReadAt(std::string_view name) = 0;
  // Creates the folder `name` with perm unless a folder is there already,
  // and opens it; a link there is an error, not followed.
  virtual StatusOr<std::unique_ptr<Dir>> MakeDirAt(std::string_view name,
                                                   uint32_t perm) = 0;
  // A new file, permission 0600, named prefix and a random suffix; created
  // exclusively, never opening an existing file.
  virtual StatusOr<TempFile> CreateTemp(std::string_view prefix) = 0;
  // Replaces the entry `to` with the entry `from` in one step.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  virtual Status Remove(std::string_view name) = 0;
  // Flushes the folder's entries (a rename in it) to stable storage.
  virtual Status Sync() = 0;
};

// The operating system's files. A read left behind by a call that stopped
// waiting for it still runs on the FileEnv and the File it was given: a
// FileEnv outlives the reads it started.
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
  // Opens the folder at path, following links; nullptr, and no error, when
  // nothing exists there or a folder on the way is missing.
  virtual StatusOr<std::unique_ptr<Dir>> OpenDir(const std::string& path) = 0;
  // Creates dir and every missing folder above it with perm; existing
  // folders are left as they are.
  virtual Status MakeDirs(const std::string& dir, uint32_t perm) = 0;
  // The platform's files.
  static FileEnv& Default();
};

// The folder holding path ("/" for "/x", "." for a bare name); lexical.
std::string ParentDir(std::string_view path);

// The last element of path ("x" for "/a/x", "" for "/"); lexical.
std::string BaseName(std::string_view path);

}  // namespace tarvo::runner
