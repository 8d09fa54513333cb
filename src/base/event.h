#pragma once

#include <functional>

#include "base/context.h"

namespace tarvo {

// A one-shot event: once fired it stays fired. Fire is safe from any thread
// and never blocks: it wakes waiting threads and runs the OnFire callbacks on
// the firing thread, which must not block either. So it may be called under a
// lock or from a Context callback. Coroutines wait with net::WaitFired.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire() { fired_->Cancel(); }
  bool Fired() const { return fired_->Done(); }

  // Blocks the calling thread until the event fires or ctx ends (null: until
  // it fires); true when it fired.
  bool Wait(const ContextPtr& ctx) const {
    if (!ctx) {
      fired_->Wait();
      return true;
    }
    auto [either, end] = Context::WithCancel(ctx);
    auto reg = OnFire(end);
    either->Wait();
    return Fired();
  }

  // Runs fn once when the event fires (at once, on this thread, if it has);
  // undone with the registration.
  [[nodiscard]] Context::Registration OnFire(std::function<void()> fn) const {
    return fired_->OnDone(std::move(fn));
  }

 private:
  // A context that only Fire ends: its callbacks, their undoing and its
  // blocking wait are what an event needs.
  const ContextPtr fired_ = Context::WithCancel(nullptr).first;
};

}  // namespace tarvo
