/*
 * Drives ParseDuration and FormatDuration through tables that pair literal text with nanosecond
 * counts. Parsing is checked on its own first, both for the values it accepts and for the exact
 * message of each text it refuses. Formatting is then checked together with parsing: the expected
 * text of each case is parsed again and must give back the count it came from. Counts are compared
 * rather than durations, so a failure prints plain numbers.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace halyx::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The limits of a signed 64-bit nanosecond count. The negative side reaches one further, so a
// magnitude of 9223372036854775808 is valid with a minus sign and an overflow without one.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    Duration want;
  };
  // 9007199254740993 is 2^53+1, which a double cannot hold, so whole numbers need integer
  // arithmetic. Nineteen threes of an hour are 1199999999999.99999988 ns, yet the case wants
  // exactly 20 minutes, so the fraction is not simply cut off there. The last case adds up to
  // kMin: 9223369200s + 2820s + 16.854775808s.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"50ms", milliseconds(50)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.5h", minutes(90)},
      {"-1.5h", minutes(-90)},
      {"1h30m", minutes(90)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) +
                              Duration(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + seconds(14) + milliseconds(425)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},  // micro sign
      {"10\xCE\xBCs", microseconds(10)},  // Greek mu
      {"12.5ms", microseconds(12500)},
      {"1.0000000001s", seconds(1)},  // below a nanosecond is dropped
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Reading the count needs a value, so a refused input ends the whole test here; a wrong count
    // is only recorded and the loop goes on.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The message quotes the whole input, with non-ASCII bytes as \x escapes. Overflow counts as an
  // invalid duration, wherever it arises: 3000000h is 1.08e19 ns, over the limit of about 9.22e18,
  // while in 9223372036854775807ns1ns each term fits and only the sum does not.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(FormatDuration, GoForms) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Below a second one unit is used, as in 2.2ms. From a second up the text is split into hours,
  // minutes and seconds: leading zero units are left out, later ones are kept, so one hour is
  // 1h0m0s. Duration(kMin) has no positive counterpart in int64_t, so its sign cannot be split off
  // by plain negation.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(-1), "-1ns"},
      {Duration(1100), "1.1\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {microseconds(12500), "12.5ms"},
      {milliseconds(1200), "1.2s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1), "1h0m0s"},
      {hours(-1), "-1h0m0s"},
      {hours(24), "24h0m0s"},
      {-(minutes(2) + milliseconds(3400)), "-2m3.4s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + Duration(1), "8m0.000000001s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
}  // namespace halyx::base
