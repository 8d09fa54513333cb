#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

Clock::time_point At(int64_t unix_nanos) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(unix_nanos)));
}

constexpr int64_t kSec = 1000000000;
constexpr int64_t k2026 = 1797302740;  // 2026-12-15T02:45:40Z

TEST(FormatRFC3339, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {k2026 * kSec, "2026-12-15T02:45:40Z"},
      {k2026 * kSec + 120000000, "2026-12-15T02:45:40.12Z"},
      {k2026 * kSec + 100000000, "2026-12-15T02:45:40.1Z"},
      {k2026 * kSec + 1, "2026-12-15T02:45:40.000000001Z"},
      {k2026 * kSec + 123456789, "2026-12-15T02:45:40.123456789Z"},
      {k2026 * kSec + 10, "2026-12-15T02:45:40.00000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-kSec, "1969-12-31T23:59:59Z"},
      {1709164800LL * kSec, "2024-02-29T00:00:00Z"},
      {951782400LL * kSec, "2000-02-29T00:00:00Z"},
      {946684799LL * kSec + 500000000, "1999-12-31T23:59:59.5Z"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(FormatRFC3339(At(ns)), want) << ns;
    auto back = ParseRFC3339(want);
    ASSERT_TRUE(back.has_value()) << want << ": " << back.error().message;
    EXPECT_EQ(*back, At(ns)) << want;
  }
}

TEST(ParseRFC3339, AcceptsOffsetsAndFractions) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2026-12-15T02:45:40Z", k2026 * kSec},
      {"2026-12-15t02:45:40z", k2026 * kSec},
      {"2026-12-15T10:45:40+08:00", k2026 * kSec},
      {"2026-12-14T21:15:40-05:30", k2026 * kSec},
      {"2026-12-15T02:45:40+00:00", k2026 * kSec},
      {"2026-12-15T02:45:40-00:00", k2026 * kSec},
      {"2026-12-15T02:45:40.5Z", k2026 * kSec + 500000000},
      {"2026-12-15T02:45:40.120Z", k2026 * kSec + 120000000},
      {"2026-12-15T02:45:40.000000001Z", k2026 * kSec + 1},
      {"2026-12-15T11:45:40.999999999+09:00", k2026 * kSec + 999999999},
      {"1970-01-01T00:59:59+01:00", -kSec},
      {"2024-02-29T00:00:00Z", 1709164800LL * kSec},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().message;
    EXPECT_EQ(*t, At(want)) << in;
  }
}

TEST(ParseRFC3339, RejectsGarbage) {
  const std::vector<std::string> bad = {
      "",
      "garbage",
      "2026-12-15",
      "2026-12-15T02:45:40",   // no zone
      "2026-12-15 02:45:40Z",  // space instead of T
      "2026-12-15T02:45Z",     // no seconds
      "26-12-15T02:45:40Z",
      "2026-1-15T02:45:40Z",
      "2026-12-15T02:45:40.Z",            // point without digits
      "2026-12-15T02:45:40.1234567890Z",  // ten fraction digits
      "2026-12-15T02:45:40+0800",
      "2026-12-15T02:45:40+08",
      "2026-12-15T02:45:40+24:00",
      "2026-12-15T02:45:40+08:60",
      "2026-12-15T02:45:40ZZ",
      "2026-12-15T02:45:40Z ",
      " 2026-12-15T02:45:40Z",
      "2026-13-15T02:45:40Z",
      "2026-00-15T02:45:40Z",
      "2026-02-29T02:45:40Z",  // not a leap year
      "2026-04-31T02:45:40Z",
      "2026-12-00T02:45:40Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T02:60:00Z",
      "2026-12-15T02:45:60Z",
      "2026-12-15T02:45:4aZ",
      "+026-12-15T02:45:40Z",
      "9999-12-31T23:59:59Z",  // beyond what the clock can hold
  };
  for (const auto& in : bad) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in << " parsed as " << FormatRFC3339(*t);
    EXPECT_NE(t.error().message.find("\"" + in + "\""), std::string::npos)
        << t.error().message;
  }
}

// Sets TZ for the scope of one test.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(HttpDate, FormatsAndReadsEveryForm) {
  constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::vector<std::pair<int64_t, std::string>> formatted = {
      {k1994 * kSec + 999999999, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709164800LL * kSec, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {k2026 * kSec, "Tue, 15 Dec 2026 02:45:40 GMT"},
  };
  for (const auto& [ns, want] : formatted) {
    EXPECT_EQ(FormatHttpDate(At(ns)), want) << ns;
    EXPECT_EQ(ParseHttpDate(want),
              std::chrono::floor<std::chrono::seconds>(At(ns)))
        << want;
  }
  const std::vector<std::pair<std::string, std::optional<int64_t>>> parsed = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 16 08:49:37 1994", k1994 + 10 * 86400},
      {"Monday, 01-Jan-01 00:00:00 GMT", 978307200},
      {"Thu, 31 Dec 2026 23:59:60 GMT", 1798761599},  // leap second kept in
      // Anything else is not a date.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:61:00 GMT", std::nullopt},
      {"Sun, 06 Nov 9999 08:49:37 GMT", std::nullopt},  // beyond the clock
      {"Sun, 06 Nov -994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
      {std::string(10000, 'S'), std::nullopt},
  };
  for (const auto& [text, secs] : parsed) {
    auto got = ParseHttpDate(text);
    if (!secs) {
      EXPECT_FALSE(got.has_value()) << text;
    } else {
      EXPECT_EQ(got, Clock::time_point(std::chrono::seconds(*secs))) << text;
    }
  }
}

TEST(LocalTimeOfDay, UsesLocalZone) {
  const Clock::time_point t = At(k2026 * kSec + 999000000);
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(LocalTimeOfDay(t), "02:45:40");
    EXPECT_EQ(LocalTimeOfDay(At(-1)), "23:59:59");
  }
  {
    ScopedTz tz("XXX-8");  // eight hours east of UTC
    EXPECT_EQ(LocalTimeOfDay(t), "10:45:40");
  }
  {
    ScopedTz tz("XXX+5");
    EXPECT_EQ(LocalTimeOfDay(t), "21:45:40");
  }
}

}  // namespace
}  // namespace tarvo
