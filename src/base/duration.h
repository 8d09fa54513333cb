#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

using Duration = std::chrono::nanoseconds;

// Parses "90s", "1h30m", "2.5h", "-1s", "0", "1.5µs": decimal numbers with an
// optional fraction and a unit (ns us µs ms s m h), optionally signed.
StatusOr<Duration> ParseDuration(std::string_view s);

// "0s", "15ms", "1.234s", "2m3.5s", "30m0s", "1h0m0s", "1.5µs", "-1s".
std::string FormatDuration(Duration d);

// Rounds to the nearest multiple of m, halves away from zero.
Duration RoundDuration(Duration d, Duration m);

}  // namespace tarvo
