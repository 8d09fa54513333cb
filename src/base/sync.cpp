#include "base/sync.h"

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

}  // namespace tarvo
