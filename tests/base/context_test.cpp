#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err(), kCanceled);
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(parent->Err(), "");
  cancel_parent();
  EXPECT_TRUE(parent->Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err(), kCanceled);
}

TEST(Context, DeadlineEndsWithDeadlineText) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(ctx->Err(), kDeadlineExceeded);
  EXPECT_EQ(child->Err(), kDeadlineExceeded);
  cancel();  // later cancel keeps the first reason
  EXPECT_EQ(ctx->Err(), kDeadlineExceeded);
}

TEST(Context, PastDeadlineEndsAtOnceAndChildKeepsEarlierDeadline) {
  auto [past, c1] =
      Context::WithDeadline(Context::Background(), SteadyNow() - 1s);
  EXPECT_EQ(past->Err(), kDeadlineExceeded);
  auto [outer, c2] = Context::WithTimeout(Context::Background(), 1h);
  auto [inner, c3] = Context::WithTimeout(outer, 10h);
  ASSERT_TRUE(inner->Deadline());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
}

TEST(Context, CancelledDeadlinesHoldNoTimer) {
  size_t before = PendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15min);
    cancel();
  }
  EXPECT_LE(PendingDeadlines(), before);
}

// The timer thread sleeps towards the earliest deadline it knows of: one that
// comes in earlier must wake it, and one whose earlier neighbour was cancelled
// must still fire.
TEST(Context, DeadlinesFireWhateverTheOrderTheyCameIn) {
  struct Case {
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<bool> cancelled;
  };
  const Case cases[] = {
      {{10min, 40ms}, {true, false}},  // earlier after a far one
      {{20ms, 60ms}, {true, false}},   // the earliest cancelled
      {{30ms, 30ms, 80ms}, {false, true, false}},
      {{1h, 90ms, 20ms, 50ms}, {false, false, true, false}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<ContextPtr, CancelFunc>> ctxs;
    for (auto t : c.timeouts)
      ctxs.push_back(Context::WithTimeout(Context::Background(), t));
    for (size_t i = 0; i < ctxs.size(); ++i)
      if (c.cancelled[i]) ctxs[i].second();
    for (size_t i = 0; i < ctxs.size(); ++i) {
      if (c.cancelled[i] || c.timeouts[i] > 1s) continue;
      EXPECT_TRUE(ctxs[i].first->WaitFor(c.timeouts[i] + 5s)) << i;
      EXPECT_EQ(ctxs[i].first->Err(), kDeadlineExceeded) << i;
    }
    for (auto& [ctx, cancel] : ctxs) cancel();
  }
}

// Time-outs are relative: a step of the wall clock (NTP, a resumed virtual
// machine) neither fires nor stretches them; only the steady clock moves them.
TEST(Context, DeadlinesFollowTheSteadyClockOnly) {
  ClockStep step;
  auto [hour, c1] = Context::WithTimeout(Context::Background(), 1h);
  step.Wall(3h);
  EXPECT_FALSE(hour->WaitFor(50ms));
  auto [soon, c2] = Context::WithTimeout(Context::Background(), 100ms);
  step.Wall(-6h);
  EXPECT_TRUE(soon->WaitFor(5s));
  EXPECT_FALSE(hour->Done());
  step.Steady(1h);
  EXPECT_TRUE(hour->WaitFor(5s));
  EXPECT_EQ(hour->Err(), kDeadlineExceeded);
}

TEST(Context, HugeTimeoutsSaturate) {
  auto [never, cancel] = Context::WithTimeout(Context::Background(),
                                              std::chrono::nanoseconds::max());
  EXPECT_FALSE(never->Done());
  EXPECT_FALSE(never->WaitFor(20ms));
  auto [ended, c2] = Context::WithTimeout(Context::Background(),
                                          std::chrono::nanoseconds::min());
  EXPECT_EQ(ended->Err(), kDeadlineExceeded);

  // An endless wait still wakes when the context ends.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(never->WaitFor(std::chrono::nanoseconds::max()));
  canceller.join();
  EXPECT_EQ(never->Err(), kCanceled);
}

TEST(Context, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(20ms));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(0ms));
}

TEST(Context, CallbacksRunOnceAndCanBeUndone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int ran = 0, undone = 0;
  auto r1 = ctx->OnDone([&] { ++ran; });
  auto r2 = ctx->OnDone([&] { ++undone; });
  EXPECT_TRUE(r2.Undo());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(undone, 0);
  EXPECT_FALSE(r1.Undo());  // already ran
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto r3 = ctx->OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Callbacks run in the order they came, whichever were undone before, and a
// child ends with its parent's reason like any other callback.
TEST(Context, CallbacksRunInTheOrderTheyCame) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  std::vector<int> ran;
  std::vector<Context::Registration> regs;
  for (int i = 1; i <= 5; ++i)
    regs.push_back(ctx->OnDone([&, i] { ran.push_back(i); }));
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(regs[0].Undo());
  EXPECT_TRUE(regs[3].Undo());
  regs.push_back(ctx->OnDone([&] {
    ran.push_back(6);
    EXPECT_TRUE(child->Done());  // the child came before this one
  }));
  EXPECT_TRUE(regs[4].Undo());
  regs.push_back(ctx->OnDone([&] { ran.push_back(7); }));
  ctx->Cancel(kDeadlineExceeded);
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 6, 7}));
  EXPECT_EQ(child->Err(), kDeadlineExceeded);
}

// What a callback uses may go away as soon as its registration is undone,
// so undoing one whose callback runs on another thread waits for it.
TEST(Context, UndoWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, left{false};
  auto reg = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    left = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(reg.Undo());
  EXPECT_TRUE(left);
  canceller.join();
}

// On the cancelling thread itself nothing waits: a callback may undo its own
// registration, and one undone by an earlier callback never runs.
TEST(Context, UndoFromACallbackOfTheSameContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Context::Registration self, later;
  int ran = 0;
  self = ctx->OnDone([&] {
    EXPECT_FALSE(self.Undo());
    EXPECT_TRUE(later.Undo());
  });
  later = ctx->OnDone([&] { ++ran; });
  cancel();
  EXPECT_EQ(ran, 0);
}

TEST(Context, RegistrationUndoneByDestructor) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int ran = 0;
  {
    auto r = ctx->OnDone([&] { ++ran; });
  }
  cancel();
  EXPECT_EQ(ran, 0);
}

TEST(Context, ConcurrentCancelWaitAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = Context::WithCancel(Context::Background());
    std::vector<ContextPtr> kids;
    for (int i = 0; i < 16; ++i)
      kids.push_back(Context::WithCancel(root).first);
    std::atomic<int> woke{0}, called{0};
    std::vector<std::thread> ts;
    std::vector<Context::Registration> regs(16);
    for (int i = 0; i < 16; ++i) {
      ts.emplace_back([&, i] {
        regs[i] = kids[i]->OnDone([&] { called++; });
        kids[i]->Wait();
        woke++;
      });
    }
    for (int i = 0; i < 4; ++i) ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 16);
    EXPECT_EQ(called.load(), 16);
    for (auto& k : kids) EXPECT_EQ(k->Err(), kCanceled);
  }
}

TEST(Context, ManyTimeoutsRaceWithCancel) {
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 100; ++j) {
        auto [ctx, cancel] = Context::WithTimeout(
            Context::Background(), std::chrono::microseconds(j % 7));
        if ((i + j) % 2) cancel();
        if (ctx->WaitFor(5s)) ended++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended.load(), 800);
}

}  // namespace
}  // namespace tarvo
