#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

// Waiting primitives that count. Unlike a one-shot event, which fires once
// and stays fired, a gate's permit is taken and given back again and again,
// and a wait group goes up and down until its count is back at zero.
namespace tarvo {

// A semaphore with one permit. Acquire gives up with the context's error when
// the caller's context ends first.
class Gate {
 public:
  Status Acquire(const ContextPtr& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Counts work still running so that its owner can wait for all of it.
class WaitGroup {
 public:
  void Add();
  void Done();
  // Blocks until every Add has had its Done.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Wakes a thread that waits for work kept under its owner's lock, like a
// condition variable with one waiter. The difference: a woken thread takes
// the lock back the ordinary way. After a condition variable's wait the C
// library marks the lock as contended, so the next unlock always asks the
// kernel to wake somebody; for a thread woken once per call, that was one
// system call per call for nothing.
class Doorbell {
 public:
  // Lets go of `lk` and sleeps until a Ring, or for at most `timeout`; holds
  // `lk` again on return. May return without a Ring: check the condition.
  void WaitFor(std::unique_lock<std::mutex>& lk,
               std::chrono::nanoseconds timeout);
  // Wakes the waiting thread, if any; the lock need not be held.
  void Ring();

 private:
#ifdef __linux__
  std::atomic<uint32_t> rings_{0};
  std::atomic<uint32_t> sleepers_{0};
#else
  std::condition_variable cv_;
#endif
};

}  // namespace tarvo
