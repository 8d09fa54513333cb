#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ratio>

namespace tarvo {

// The wall clock: only for instants that cross the wire or reach the console
// (a session's end, audit and log times).
using Clock = std::chrono::system_clock;
// Every relative limit (time-outs, idle time, back-off) runs on this clock:
// NTP steps and a resumed virtual machine do not move it.
using SteadyClock = std::chrono::steady_clock;

// The clocks as the program reads them (see ClockStep).
Clock::time_point WallNow();
SteadyClock::time_point SteadyNow();

// t + d, or nullopt when the sum lies outside what the clock can hold.
template <class TimePoint>
std::optional<TimePoint> AddDuration(TimePoint t, std::chrono::nanoseconds d) {
  using Dur = typename TimePoint::duration;
  // Casting to a clock at least as coarse as nanoseconds cannot overflow.
  static_assert(std::ratio_greater_equal_v<typename Dur::period, std::nano>);
  const Dur step = std::chrono::duration_cast<Dur>(d);
  const Dur since = t.time_since_epoch();
  if (step > Dur::zero() && since > Dur::max() - step) return std::nullopt;
  if (step < Dur::zero() && since < Dur::min() - step) return std::nullopt;
  return t + step;
}

// t + d, held at the clock's ends instead of overflowing.
template <class TimePoint>
TimePoint AddDurationSaturated(TimePoint t, std::chrono::nanoseconds d) {
  return AddDuration(t, d).value_or(d > std::chrono::nanoseconds::zero()
                                        ? TimePoint::max()
                                        : TimePoint::min());
}

// Moves the clocks that WallNow and SteadyNow read, the way an NTP step or a
// resumed virtual machine moves them, for tests. Undone when it goes away.
// One at a time.
class ClockStep {
 public:
  ClockStep();
  ~ClockStep();
  ClockStep(const ClockStep&) = delete;
  ClockStep& operator=(const ClockStep&) = delete;

  void Wall(std::chrono::nanoseconds d);    // either way
  void Steady(std::chrono::nanoseconds d);  // forward only
};

// Runs fn after every step of a ClockStep, so that whoever sleeps until a
// time point looks at the clock again. Registered once, for the process.
void OnClockStep(std::function<void()> fn);

}  // namespace tarvo
