#pragma once

#include <optional>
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

// HTTP's date form in UTC, whole seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
// Empty outside the years 0 to 9999.
std::string FormatHttpDate(Clock::time_point t);

// The three date forms HTTP recipients accept: the one above, the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (years 70 to 99 in the 1900s, the rest in
// the 2000s) and the C library's "Sun Nov  6 08:49:37 1994". Nothing for any
// other text.
std::optional<Clock::time_point> ParseHttpDate(std::string_view s);

// Local time of day, "HH:MM:SS" (24-hour clock).
std::string LocalTimeOfDay(Clock::time_point t);

}  // namespace tarvo
