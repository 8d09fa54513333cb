#include "base/clock.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

// Offsets in nanoseconds; zero outside tests.
std::atomic<int64_t> wall_offset{0};
std::atomic<int64_t> steady_offset{0};

std::mutex listeners_mu;
std::vector<std::function<void()>>& Listeners() {
  static auto* l = new std::vector<std::function<void()>>();
  return *l;
}

void Stepped() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(listeners_mu);
    fns = Listeners();
  }
  for (auto& fn : fns) fn();
}

}  // namespace

Clock::time_point WallNow() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::nanoseconds(wall_offset.load()));
}

SteadyClock::time_point SteadyNow() {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(
             std::chrono::nanoseconds(steady_offset.load()));
}

ClockStep::ClockStep() = default;

ClockStep::~ClockStep() {
  wall_offset.store(0);
  steady_offset.store(0);
  Stepped();
}

void ClockStep::Wall(std::chrono::nanoseconds d) {
  wall_offset.fetch_add(d.count());
  Stepped();
}

void ClockStep::Steady(std::chrono::nanoseconds d) {
  if (d.count() > 0) steady_offset.fetch_add(d.count());
  Stepped();
}

void OnClockStep(std::function<void()> fn) {
  std::lock_guard lk(listeners_mu);
  Listeners().push_back(std::move(fn));
}

}  // namespace tarvo
