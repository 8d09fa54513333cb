#include "net/ctx_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A coroutine waiting for an event resumes on its own executor when another
// thread fires it; fired beforehand, the wait ends at once.
TEST(WaitFired, ResumesOnTheWaitersExecutorWhenFiredElsewhere) {
  asio::io_context io;
  Event ev;
  std::thread::id resumed_on;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await WaitFired(ev);
        resumed_on = std::this_thread::get_id();
        co_await WaitFired(ev);
      },
      asio::use_future);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    ev.Fire();
  });
  io.run();
  firer.join();
  done.get();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// "Whichever comes first": the unfired side is cancelled and ends, so the
// wait returns; a later fire finds nobody waiting.
TEST(WaitFired, LosesCleanlyToAnotherOperation) {
  asio::io_context io;
  Event never;
  Event fired;
  fired.Fire();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto first = co_await (WaitFired(never) || Sleep(10ms));
        auto second = co_await (WaitFired(fired) || Sleep(10s));
        co_return static_cast<int>(first.index()) * 10 +
            static_cast<int>(second.index());
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 10);
  never.Fire();
  EXPECT_TRUE(never.Fired());
}

}  // namespace
}  // namespace tarvo::net
