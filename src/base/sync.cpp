#include "base/sync.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tarvo {

Status Gate::Acquire(const ContextPtr& ctx) {
  if (ctx->Done()) return Fail(ctx->Err());
  // Wakes the waiter below when the context ends; taking mu_ first means the
  // notification cannot slip in between the waiter's test and its sleep.
  auto reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx->Done(); });
  if (ctx->Done()) return Fail(ctx->Err());
  held_ = true;
  return {};
}

void Gate::Release() {
  std::lock_guard lk(mu_);
  held_ = false;
  // All waiters: one woken waiter may be giving up on its context.
  cv_.notify_all();
}

void WaitGroup::Add() {
  std::lock_guard lk(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ <= 0; });
}

#ifdef __linux__

void Doorbell::WaitFor(std::unique_lock<std::mutex>& lk,
                       std::chrono::nanoseconds timeout) {
  // Counted and read under the lock: a Ring after the unlock changes rings_,
  // so the sleep below either sees the change or is woken by it.
  sleepers_.fetch_add(1);
  const uint32_t seen = rings_.load();
  lk.unlock();
  if (timeout.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>((timeout - secs).count())};
    ::syscall(SYS_futex, &rings_, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }
  lk.lock();
  sleepers_.fetch_sub(1);
}

void Doorbell::Ring() {
  rings_.fetch_add(1);
  if (sleepers_.load() > 0)
    ::syscall(SYS_futex, &rings_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#else

void Doorbell::WaitFor(std::unique_lock<std::mutex>& lk,
                       std::chrono::nanoseconds timeout) {
  cv_.wait_for(lk, timeout);
}

void Doorbell::Ring() { cv_.notify_one(); }

#endif

}  // namespace tarvo
