#include "base/timefmt.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace tarvo {
namespace {

using Nanos = std::chrono::nanoseconds;

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms; valid for any int64 range used
// here).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void Pad(std::string& out, int64_t v, int width) {
  if (v < 0) out += '-';
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (end - p < width) out.append(static_cast<size_t>(width - (end - p)), '0');
  out.append(p, end);
}

// hh:mm:ss of the seconds since midnight.
void AppendClock(std::string& out, int64_t secs) {
  Pad(out, secs / 3600, 2);
  out += ':';
  Pad(out, secs / 60 % 60, 2);
  out += ':';
  Pad(out, secs % 60, 2);
}

}  // namespace

std::string FormatRFC3339(Clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
  constexpr int64_t kPerDay = 86400LL * 1000000000LL;
  int64_t days = ns / kPerDay;
  int64_t rest = ns % kPerDay;
  if (rest < 0) {
    rest += kPerDay;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  const int64_t secs = rest / 1000000000;
  int64_t frac = rest % 1000000000;

  std::string out;
  out.reserve(32);
  Pad(out, y, 4);
  out += '-';
  Pad(out, mo, 2);
  out += '-';
  Pad(out, d, 2);
  out += 'T';
  AppendClock(out, secs);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    Pad(out, frac, width);
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly n digits at pos into v and moves pos past them.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int64_t& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

StatusOr<Clock::time_point> ParseRFC3339(std::string_view s) {
  const auto fail = [&](const char* why) {
    return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: " + why);
  };
  size_t pos = 0;
  const auto num = [&](size_t n, int64_t& v) {
    return ReadDigits(s, pos, n, v);
  };
  const auto lit = [&](char a, char b = 0) {
    if (pos < s.size() && (s[pos] == a || (b != 0 && s[pos] == b))) {
      ++pos;
      return true;
    }
    return false;
  };

  int64_t year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') ||
      !num(2, day) || !lit('T', 't') || !num(2, hour) || !lit(':') ||
      !num(2, minute) || !lit(':') || !num(2, second)) {
    return fail("expected the form 2006-01-02T15:04:05Z");
  }
  int64_t nanos = 0;
  if (lit('.')) {
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail("more than nine fraction digits");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail("missing fraction digits");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (lit('Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om))
      return fail("bad time zone offset");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 60 + om) * 60 * (west ? -1 : 1);
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail("extra text after the time zone");

  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)))
    return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day));
  const int64_t secs =
      days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds in an int64 cover the years 1678 to 2262; refuse the rest
  // rather than wrap around.
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return fail("time out of range");
  }
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(Nanos(ns)));
}

namespace {

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
constexpr std::string_view kLongWeekdays[] = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHttpDate(Clock::time_point t) {
  const int64_t secs =
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  if (y < 0 || y > 9999) return "";
  std::string out(kWeekdays[((days % 7) + 11) % 7]);  // 1970-01-01: Thursday
  out += ", ";
  Pad(out, d, 2);
  out += ' ';
  out += kMonths[mo - 1];
  out += ' ';
  Pad(out, y, 4);
  out += ' ';
  AppendClock(out, rest);
  out += " GMT";
  return out;
}

std::optional<Clock::time_point> ParseHttpDate(std::string_view s) {
  size_t pos = 0;
  const auto num = [&](size_t n, int64_t& v) {
    return ReadDigits(s, pos, n, v);
  };
  const auto lit = [&](std::string_view w) {
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  };
  const auto one_of = [&](const auto& words, int64_t* index = nullptr) {
    for (size_t i = 0; i < std::size(words); ++i) {
      if (lit(words[i])) {
        if (index) *index = static_cast<int64_t>(i) + 1;
        return true;
      }
    }
    return false;
  };
  const auto clock = [&](int64_t& h, int64_t& m, int64_t& sec) {
    return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec);
  };

  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok;
  if (one_of(kLongWeekdays)) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    ok = lit(", ") && num(2, day) && lit("-") && one_of(kMonths, &month) &&
         lit("-") && num(2, year) && lit(" ") && clock(hour, minute, second) &&
         lit(" GMT");
    year += year < 70 ? 2000 : 1900;
  } else if (one_of(kWeekdays)) {
    if (lit(", ")) {
      // Sun, 06 Nov 1994 08:49:37 GMT
      ok = num(2, day) && lit(" ") && one_of(kMonths, &month) && lit(" ") &&
           num(4, year) && lit(" ") && clock(hour, minute, second) &&
           lit(" GMT");
    } else {
      // Sun Nov  6 08:49:37 1994
      ok = lit(" ") && one_of(kMonths, &month) && lit(" ") &&
           (lit(" ") ? num(1, day) : num(2, day)) && lit(" ") &&
           clock(hour, minute, second) && lit(" ") && num(4, year);
    }
  } else {
    return std::nullopt;
  }
  if (!ok || pos != s.size() || day < 1 ||
      day > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day)) *
                           86400 +
                       hour * 3600 + minute * 60 +
                       std::min<int64_t>(second, 59);
  int64_t ns;  // the clock holds the years 1678 to 2262
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns))
    return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(Nanos(ns)));
}

std::string LocalTimeOfDay(Clock::time_point t) {
  const std::time_t tt =
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "00:00:00";
  std::string out;
  Pad(out, tm.tm_hour, 2);
  out += ':';
  Pad(out, tm.tm_min, 2);
  out += ':';
  Pad(out, tm.tm_sec, 2);
  return out;
}

}  // namespace tarvo
