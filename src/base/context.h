#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tarvo {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// A node of the cancellation tree. A context ends when it is cancelled, when
// its deadline passes, or when its parent ends; once ended it stays ended.
// Every operation is safe from any thread.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Undoes a callback registration on destruction or on Undo().
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, uint64_t id)
        : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Undo(); }
    // Returns true if the callback was removed before it ran. When it is
    // running on another thread, waits until it has finished.
    bool Undo();

   private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // The root: never ends.
  static ContextPtr Background();

  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // Deadlines are steady-clock instants: a step of the wall clock neither
  // fires nor stretches them.
  static std::pair<ContextPtr, CancelFunc> WithDeadline(
      const ContextPtr& parent, SteadyClock::time_point when);
  // A duration too large for the clock gives a deadline that never comes.
  static std::pair<ContextPtr, CancelFunc> WithTimeout(
      const ContextPtr& parent, std::chrono::nanoseconds d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // "" while running; kCanceled or kDeadlineExceeded once ended.
  std::string Err() const;
  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the limit passes; true if it ended.
  bool WaitFor(std::chrono::nanoseconds limit) const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). fn runs without the context's lock held and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Ends the context with the given error text (kCanceled normally).
  void Cancel(const char* reason = kCanceled);

 private:
  struct Token {};

 public:
  explicit Context(Token) {}

 private:
  // What runs when the context ends: a function, or the end of a child.
  struct Callback {
    uint64_t id = 0;  // 0: a free slot
    std::function<void()> fn;
    std::weak_ptr<Context> child;
  };

  static ContextPtr MakeChild(const ContextPtr& parent);
  void StartTimer(SteadyClock::time_point when);
  bool Remove(uint64_t id);
  // The callbacks, under mu_. A context has one or two nearly always, so
  // those need no allocation; they run in the order they came.
  uint64_t AddLocked(Callback cb);
  bool EraseLocked(uint64_t id);
  bool TakeFirstLocked(Callback& out);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const char* err_ = nullptr;
  std::optional<SteadyClock::time_point> deadline_;
  uint64_t next_id_ = 1;
  std::array<Callback, 2> first_;
  std::map<uint64_t, Callback> more_;
  uint64_t running_ = 0;       // the callback Cancel is running now
  std::thread::id canceller_;  // the thread that runs the callbacks
  Registration parent_reg_;
  uint64_t timer_id_ = 0;
};

// Deadlines still waiting on the timer thread (for tests and diagnostics).
size_t PendingDeadlines();

}  // namespace tarvo
