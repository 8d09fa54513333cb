#pragma once

// Small awaitable helpers for waiting on a Context or an Event alongside Asio
// operations.
//
// Typical use, "whichever comes first" with awaitable operators:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   co_await (net::WaitFired(ev) || net::WaitDone(ctx));
//
// Operators run both sides on the current executor and wait for the loser to
// finish after cancelling it, so each side must end promptly on cancellation
// (timers and channels do; a raw socket read does too).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/event.h"

namespace tarvo::net {

namespace asio = boost::asio;

namespace detail {

// Completes when `on_done` calls the function it is given, or when the
// awaiting operation is cancelled; resumes on the awaiting coroutine's
// executor whatever thread calls. `on_done` returns the registration that
// undoes it.
inline asio::awaitable<void> WaitCalled(
    std::function<Context::Registration(std::function<void()>)> on_done) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  // The channel posts the wake-up to our executor, so the callback may run on
  // any thread.
  auto reg = on_done([ch] { ch->try_send(boost::system::error_code{}); });
  co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace detail

// Completes when ctx ends (at once if it has ended already), or when the
// awaiting operation is cancelled. Safe whatever thread ends the context.
inline asio::awaitable<void> WaitDone(ContextPtr ctx) {
  if (!ctx) ctx = Context::Background();  // never ends
  if (ctx->Done()) co_return;
  auto wait = detail::WaitCalled(
      [&ctx](std::function<void()> fn) { return ctx->OnDone(std::move(fn)); });
  co_await std::move(wait);
}

// Completes when ev fires (at once if it has fired already), or when the
// awaiting operation is cancelled. Safe whatever thread fires it; ev must
// outlive the wait.
inline asio::awaitable<void> WaitFired(const Event& ev) {
  if (ev.Fired()) co_return;
  auto wait = detail::WaitCalled(
      [&ev](std::function<void()> fn) { return ev.OnFire(std::move(fn)); });
  co_await std::move(wait);
}

// A flag that coroutines on one strand wait for; Set, Reset and Wait all run
// on that strand. Kept apart from tarvo::Event on purpose: a connection sets
// and resets it for every message and write, and on one strand it needs no
// lock, no allocation per wait and no new object per use.
class StrandEvent {
 public:
  explicit StrandEvent(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  bool IsSet() const { return set_; }
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  // Only while nobody waits.
  void Reset() {
    set_ = false;
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Completes when set, or when the wait is cancelled.
  asio::awaitable<void> Wait() {
    if (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Sleeps for d on the current executor; ends early when cancelled.
inline asio::awaitable<void> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sleeps for d unless ctx ends first; true when the whole time passed.
inline asio::awaitable<bool> SleepFor(ContextPtr ctx,
                                      std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Sleep(d) || WaitDone(ctx));
  co_return !(ctx && ctx->Done());
}

// Runs fn on `ex` when ctx ends, unless this guard was destroyed first. Used
// to abort operations that have no per-operation cancellation (closing a
// socket, cancelling a resolver). Construct and destroy it on `ex` (a strand),
// where fn also runs; the guard's owner must check ctx->Done() before starting
// each operation, since fn only reaches operations already started.
class CancelOnDone {
 public:
  CancelOnDone(const ContextPtr& ctx, asio::any_io_executor ex,
               std::function<void()> fn)
      : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    if (!ctx) return;
    reg_ = ctx->OnDone([st = state_, ex] {
      asio::post(ex, [st] {
        if (!st->finished) st->fn();
      });
    });
  }
  ~CancelOnDone() {
    state_->finished = true;
    reg_.Undo();
  }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct State {
    bool finished = false;
    std::function<void()> fn;
  };
  std::shared_ptr<State> state_;
  Context::Registration reg_;
};

}  // namespace tarvo::net
