#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(Event, FireFromAnotherThreadWakesABlockedWait) {
  Event ev;
  std::atomic<int> calls{0};
  auto reg = ev.OnFire([&] { ++calls; });
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    ev.Fire();
    ev.Fire();  // a second fire changes nothing
  });
  EXPECT_TRUE(ev.Wait(Context::Background()));
  firer.join();
  EXPECT_TRUE(ev.Fired());
  EXPECT_EQ(calls, 1);
  // Once fired it stays fired: waits end at once, callbacks run at once.
  EXPECT_TRUE(ev.Wait(nullptr));
  auto late = ev.OnFire([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Event, WaitEndsWithItsContextWithoutFiring) {
  Event ev;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ev.Wait(ctx));
  EXPECT_FALSE(ev.Fired());
  // An undone callback does not run.
  bool ran = false;
  auto reg = ev.OnFire([&] { ran = true; });
  EXPECT_TRUE(reg.Undo());
  ev.Fire();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvo
