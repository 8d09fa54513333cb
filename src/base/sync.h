#pragma once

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

}  // namespace tarvo
