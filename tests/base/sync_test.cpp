#include "base/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth, each sleeping on its own doorbell
// until the other rings: a lost wake-up leaves one asleep until its timeout,
// far longer than the whole exchange takes.
TEST(Doorbell, HandsTurnsBackAndForthWithoutLosingAWake) {
  std::mutex mu;
  Doorbell bell[2];
  int turn = 0;  // whose turn, under mu
  int passes = 0;
  constexpr int kPasses = 20000;
  bool slept_out = false;
  auto player = [&](int me) {
    std::unique_lock lk(mu);
    for (;;) {
      while (turn != me && passes < kPasses && !slept_out) {
        const auto t0 = std::chrono::steady_clock::now();
        bell[me].WaitFor(lk, 5s);
        if (std::chrono::steady_clock::now() - t0 >= 5s) slept_out = true;
      }
      if (passes >= kPasses || slept_out) break;
      ++passes;
      turn = 1 - me;
      lk.unlock();
      bell[1 - me].Ring();
      lk.lock();
    }
    lk.unlock();
    bell[1 - me].Ring();  // lets the other see the end
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(passes, kPasses);
  EXPECT_FALSE(slept_out);
}

// Without a ring the wait ends at its timeout, with the lock held again; a
// ring with nobody waiting is kept for nobody.
TEST(Doorbell, WaitEndsAtItsTimeoutHoldingTheLock) {
  std::mutex mu;
  Doorbell bell;
  bell.Ring();
  std::unique_lock lk(mu);
  const auto t0 = std::chrono::steady_clock::now();
  bell.WaitFor(lk, 30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  bool free = true;
  std::thread([&] {
    free = mu.try_lock();
    if (free) mu.unlock();
  }).join();
  EXPECT_FALSE(free);
}

}  // namespace
}  // namespace tarvo
