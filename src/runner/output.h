#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

// Where a command's output goes: exec keeps its beginning and end, a job
// keeps its most recent megabyte numbered by offset.
namespace tarvo::runner {

// The first and the last 16 KiB of a stream, and its exact length.
class HeadTail {
 public:
  static constexpr size_t kKeep = 16384;

  void Write(std::string_view p);
  // Head and tail; between them a marker with the count of bytes left out
  // when they do not meet.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string head_;   // guarded by mu_
  std::string tail_;   // guarded by mu_
  int64_t total_ = 0;  // guarded by mu_
};

// A job's output: the last 1 MiB of it, each byte numbered by its offset in
// the whole stream, plus whether the job has ended. Waiters sleep until a
// write, the end, their deadline or their context.
class OutputBuffer {
 public:
  static constexpr size_t kRetain = 1 << 20;

  struct Chunk {
    std::string bytes;
    int64_t next = 0;  // offset just after bytes
    int64_t base = 0;  // oldest offset still held
  };

  void Write(std::string_view p);
  // At most `max` bytes from `offset` (from the oldest byte held when
  // `offset` lies before it). An offset past the end fails.
  StatusOr<Chunk> Read(int64_t offset, size_t max) const;
  int64_t End() const;

  // Marks the end of the output; wakes every waiter.
  void Close();
  bool Closed() const;

  // Sleeps until the stream has grown past `end`, it is closed, `until`
  // passes or ctx ends; false only when ctx ended.
  bool WaitBeyond(int64_t end, SteadyClock::time_point until,
                  const ContextPtr& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Bytes [start_, start_ + size_) of ring_, wrapping at its end; a full
  // window costs a write only the bytes written.
  void CopyOut(size_t pos, size_t n, char* out) const;  // under mu_
  std::string ring_;     // guarded by mu_; at most kRetain bytes
  size_t start_ = 0;     // guarded by mu_
  size_t size_ = 0;      // guarded by mu_
  int64_t base_ = 0;     // guarded by mu_; offset of the byte at start_
  bool closed_ = false;  // guarded by mu_
};

class Session;

// A running command's output as the console echoes it: at most kBurst bytes
// at once, then kRate bytes a second, so that one noisy command cannot bury
// everything else on the screen, a notice of a new AI client above all.
// What is left out is counted and said; the AI gets all of it regardless.
// One per command, written by its reader alone.
class EchoLimiter {
 public:
  static constexpr size_t kBurst = 64 << 10;
  static constexpr size_t kRate = 8 << 10;  // bytes a second

  using Show = std::function<void(std::string_view)>;
  using Note = std::function<void(const std::string&)>;
  using Now = std::function<SteadyClock::time_point()>;

  // To the session's console.
  explicit EchoLimiter(const Session& session);
  EchoLimiter(Show show, Note note, Now now = SteadyNow);

  void Write(std::string_view chunk);
  // Says how much was left out since the last note; at the command's end.
  void Flush();

 private:
  Show show_;
  Note note_;
  Now now_;
  double allowance_ = kBurst;  // bytes that may be shown now
  SteadyClock::time_point last_;
  int64_t left_out_ = 0;
};

}  // namespace tarvo::runner
