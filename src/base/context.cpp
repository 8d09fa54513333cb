#include "base/context.h"

#include <algorithm>
#include <string_view>
#include <thread>

namespace tarvo {
namespace {

// The timer sleeps at most this long at a time, so a far-off deadline never
// turns into an overflowing wake-up time.
constexpr SteadyClock::duration kLongestSleep = std::chrono::hours(1);

// One process-wide thread that ends contexts whose deadline has passed.
//
// Most deadlines are cancelled long before they pass (a call's 15 minutes, a
// write's 10 seconds), and contexts come and go by the thousand per second.
// So the thread is only woken when a deadline arrives that is earlier than
// the time it sleeps until; a cancelled deadline leaves its wake-up time in
// place, and the thread that wakes for nothing just sleeps on.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* t =
        new DeadlineTimers();  // never destroyed: the thread outlives statics
    return *t;
  }

  uint64_t Add(SteadyClock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    queue_.emplace(Key{when, id}, std::move(ctx));
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
    return id;
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

  // Dropped at once: a cancelled 15-minute deadline must not hold memory
  // until it would have expired.
  void Remove(SteadyClock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyClock::time_point, uint64_t>;

  DeadlineTimers() {
    OnClockStep([this] {
      std::lock_guard lk(mu_);
      cv_.notify_one();
    });
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = SteadyNow();
      if (!queue_.empty() && !(now < queue_.begin()->first.first)) {
        auto ctx = queue_.begin()->second.lock();
        queue_.erase(queue_.begin());
        lk.unlock();
        if (ctx) ctx->Cancel(kDeadlineExceeded);
        ctx.reset();
        lk.lock();
        continue;
      }
      // Never later than the earliest deadline; an earlier, stale wake-up
      // time is kept so that new deadlines behind it need no wake-up.
      if (!queue_.empty() && queue_.begin()->first.first < wake_at_)
        wake_at_ = queue_.begin()->first.first;
      if (!(now < wake_at_))
        wake_at_ = queue_.empty() ? SteadyClock::time_point::max()
                                  : queue_.begin()->first.first;
      if (wake_at_ == SteadyClock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_for(lk, std::min(wake_at_ - now, kLongestSleep));
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<Key, std::weak_ptr<Context>> queue_;
  // The thread wakes by itself at this time or earlier.
  SteadyClock::time_point wake_at_ = SteadyClock::time_point::max();
};

// What a child ends with when its parent ends for `reason`. Texts are
// compared, not pointers: each translation unit may hold its own copy.
const char* ForChildren(const char* reason) {
  return std::string_view(reason) == kDeadlineExceeded ? kDeadlineExceeded
                                                       : kCanceled;
}

}  // namespace

size_t PendingDeadlines() { return DeadlineTimers::Get().Pending(); }

Context::Registration& Context::Registration::operator=(
    Registration&& o) noexcept {
  if (this != &o) {
    Undo();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
    o.ctx_.reset();
  }
  return *this;
}

bool Context::Registration::Undo() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  auto ctx = ctx_.lock();
  ctx_.reset();
  return ctx && ctx->Remove(id);
}

ContextPtr Context::Background() {
  static ContextPtr root = std::make_shared<Context>(Token{});
  return root;
}

Context::~Context() {
  if (timer_id_ != 0) DeadlineTimers::Get().Remove(*deadline_, timer_id_);
}

ContextPtr Context::MakeChild(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Token{});
  if (!parent) return child;
  child->deadline_ = parent->Deadline();
  const char* ended = nullptr;
  Registration reg;
  {
    std::lock_guard lk(parent->mu_);
    ended = parent->err_;
    // The link is kept in the child, so a child that goes away no longer
    // costs the parent anything.
    if (!ended)
      reg = Registration(parent, parent->AddLocked(Callback{.child = child}));
  }
  if (ended) {
    child->Cancel(ForChildren(ended));
    return child;
  }
  std::lock_guard lk(child->mu_);
  child->parent_reg_ = std::move(reg);
  return child;
}

uint64_t Context::AddLocked(Callback cb) {
  cb.id = next_id_++;
  const uint64_t id = cb.id;
  for (auto& slot : first_) {
    if (slot.id == 0) {
      slot = std::move(cb);
      return id;
    }
  }
  more_.emplace(id, std::move(cb));
  return id;
}

bool Context::EraseLocked(uint64_t id) {
  for (auto& slot : first_) {
    if (slot.id == id) {
      slot = Callback{};
      return true;
    }
  }
  return more_.erase(id) > 0;
}

bool Context::TakeFirstLocked(Callback& out) {
  Callback* first = nullptr;
  for (auto& slot : first_)
    if (slot.id != 0 && (!first || slot.id < first->id)) first = &slot;
  if (!more_.empty() && (!first || more_.begin()->first < first->id)) {
    out = std::move(more_.begin()->second);
    more_.erase(more_.begin());
    return true;
  }
  if (!first) return false;
  out = std::move(*first);
  *first = Callback{};
  return true;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(
    const ContextPtr& parent) {
  auto child = MakeChild(parent);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(
    const ContextPtr& parent, SteadyClock::time_point when) {
  auto ended = WithCancel(parent);
  Context& child = *ended.first;
  {
    std::lock_guard lk(child.mu_);
    if (child.err_ || (child.deadline_ && *child.deadline_ <= when))
      return ended;
    child.deadline_ = when;
  }
  if (SteadyNow() >= when) {
    child.Cancel(kDeadlineExceeded);
  } else {
    child.StartTimer(when);
  }
  return ended;
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(
    const ContextPtr& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, AddDurationSaturated(SteadyNow(), d));
}

void Context::StartTimer(SteadyClock::time_point when) {
  uint64_t id = DeadlineTimers::Get().Add(when, weak_from_this());
  std::lock_guard lk(mu_);
  if (err_) {
    DeadlineTimers::Get().Remove(when, id);
    return;
  }
  timer_id_ = id;
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return err_ != nullptr;
}

std::string Context::Err() const {
  std::lock_guard lk(mu_);
  return err_ ? err_ : "";
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return err_ != nullptr; });
}

bool Context::WaitFor(std::chrono::nanoseconds limit) const {
  // A limit past the clock's range waits without end instead of overflowing.
  auto until = AddDurationSaturated(SteadyClock::now(), limit);
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [this] { return err_ != nullptr; });
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_)
      return Registration(weak_from_this(),
                          AddLocked(Callback{.fn = std::move(fn)}));
  }
  fn();
  return {};
}

bool Context::Remove(uint64_t id) {
  std::unique_lock lk(mu_);
  if (EraseLocked(id)) return true;
  // Running on the cancelling thread: waiting would wait for ourselves.
  if (canceller_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return running_ != id; });
  }
  return false;
}

void Context::Cancel(const char* reason) {
  Registration parent;
  uint64_t timer = 0;
  SteadyClock::time_point when;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = reason;
    canceller_ = std::this_thread::get_id();
    parent = std::move(parent_reg_);
    timer = timer_id_;
    timer_id_ = 0;
    if (timer) when = *deadline_;
  }
  cv_.notify_all();
  if (timer) DeadlineTimers::Get().Remove(when, timer);
  parent.Undo();
  const char* for_children = ForChildren(reason);
  // One at a time, each taken out under the lock, so that an Undo either
  // removes a callback before it runs or waits until it has run and its
  // captures are gone.
  for (bool ran = false;; ran = true) {
    Callback cb;
    {
      std::lock_guard lk(mu_);
      running_ = 0;
      if (!TakeFirstLocked(cb)) break;
      running_ = cb.id;
    }
    if (ran) cv_.notify_all();  // the one before has finished
    if (cb.fn) {
      cb.fn();
    } else if (auto child = cb.child.lock()) {
      child->Cancel(for_children);
    }
  }
  cv_.notify_all();
}

}  // namespace tarvo
