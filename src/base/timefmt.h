#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvo {

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and a bare
// point) dropped, and the suffix "Z": "2026-12-15T02:45:40.12Z".
std::string FormatRFC3339(Clock::time_point t);

// Accepts RFC 3339 with "Z" or a numeric offset and up to nine fraction digits.
StatusOr<Clock::time_point> ParseRFC3339(std::string_view s);

// Local time of day, "HH:MM:SS" (24-hour clock).
std::string LocalTimeOfDay(Clock::time_point t);

}  // namespace tarvo
