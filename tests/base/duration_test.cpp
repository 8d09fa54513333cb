#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, Valid) {
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0s", 1s},
      {"1.00s", 1s},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"90s", 90s},
      {"1h30m", 90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"2.5h", 150min},
      {"1.5µs", 1500ns},
      // Fractions of hours stay exact to the nanosecond.
      {"0.3333333333333333333h", 20min},
      // Extra fraction digits are ignored, not an error.
      {"1.00000000000000000000000000000000000000001s", 1s},
      {"52763797000ns", 52763797000ns},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036.854775807s", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036.854775808s", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& [in, want] : cases) {
    auto d = ParseDuration(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().message;
    EXPECT_EQ(d->count(), want.count()) << in;
  }
}

TEST(ParseDuration, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"s", R"(time: invalid duration "s")"},
      {"h", R"(time: invalid duration "h")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1hh", R"(time: unknown unit "hh" in duration "1hh")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1.5\xc2", R"(time: unknown unit "\xc2" in duration "1.5\xc2")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns",
       R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036.854775808s",
       R"(time: invalid duration "9223372036.854775808s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
      {"2000000h2000000h", R"(time: invalid duration "2000000h2000000h")"},
  };
  for (const auto& [in, want] : cases) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.has_value()) << in << " parsed as " << d->count();
    EXPECT_EQ(d.error().message, want) << in;
  }
  // NUL inside the text is part of it, not its end.
  auto d = ParseDuration(std::string("3\0h", 3));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message,
            R"(time: unknown unit "\x00h" in duration "3\x00h")");
}

TEST(FormatDuration, Table) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5µs"},
      {1000ns, "1µs"},
      {2200us, "2.2ms"},
      {15ms, "15ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1234ms, "1.234s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {2min + 3500ms, "2m3.5s"},
      {30min, "30m0s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {3h + 15min + 7200ms, "3h15m7.2s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1100ns, "-1.1µs"},
      {-1s, "-1s"},
      {-(2min + 3500ms), "-2m3.5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
    // Every formatted duration parses back to itself.
    auto back = ParseDuration(want);
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(back->count(), d.count()) << want;
  }
}

TEST(RoundDuration, Table) {
  struct Case {
    Duration d, m, want;
  };
  const std::vector<Case> cases = {
      {1234567ns, 1ms, 1ms},
      {1500us, 1ms, 2ms},  // half goes away from zero
      {1499us, 1ms, 1ms},
      {-1500us, 1ms, -2ms},
      {-1499us, 1ms, -1ms},
      {2500ms, 1s, 3s},
      {15ms, 1ms, 15ms},
      {1234ms, 0ns, 1234ms},  // non-positive multiple: unchanged
      {1234ms, -1ms, 1234ms},
      {Duration(kMax), 1s, Duration(kMax)},  // would overflow: clamps
      {Duration(kMin), 1s, Duration(kMin)},
      {Duration(kMax), 2ns, Duration(kMax)},
      {Duration(kMax - 1), 2ns, Duration(kMax - 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundDuration(c.d, c.m).count(), c.want.count())
        << c.d.count() << " to " << c.m.count();
  }
}

}  // namespace
}  // namespace tarvo
