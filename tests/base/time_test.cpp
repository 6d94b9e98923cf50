/*
 * Pins the calendar arithmetic, formatting and parsing of Time, which pairs a nanosecond count
 * from the Unix epoch with a zone offset in seconds. The offset changes the wall time that is
 * printed, not the instant. The zero time, year 1, stands apart from that count and has its own
 * rules in arithmetic. Formatted values are parsed back to show that instant and offset both
 * survive, and parse failures are compared with their full message.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

// Nanoseconds per second, to build nanosecond counts from whole seconds.
constexpr int64_t kSec = 1000000000;

TEST(Time, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_TRUE(Time::Zero().IsZero());
  EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());
  EXPECT_EQ(FormatRFC3339(Time::Zero()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  // Year 1 lies about 6.2e19 ns before the epoch, beyond int64_t, so unix_nanos cannot hold the
  // true distance. UnixSeconds still has to give the real number of seconds.
  EXPECT_EQ(Time::Zero().UnixSeconds(), -62135596800);
  // The zero time sorts before the first instant of 1678, the earliest year the parser supports.
  EXPECT_TRUE(Time::Zero().Before(Time::FromUnixNanos(-9214560000 * kSec)));
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnixNanos(10 * kSec);
  EXPECT_EQ(t.Add(std::chrono::seconds(5)).unix_nanos, 15 * kSec);
  EXPECT_EQ(t.Sub(Time::FromUnixNanos(4 * kSec)), std::chrono::seconds(6));
  // The zero time absorbs additions, and a difference that involves it saturates to the largest or
  // smallest Duration.
  EXPECT_TRUE(Time::Zero().Add(std::chrono::hours(1)).IsZero());
  EXPECT_EQ(t.Sub(Time::Zero()), Duration::max());
  EXPECT_EQ(Time::Zero().Sub(t), Duration::min());
  Time late = Time::FromUnixNanos(std::numeric_limits<int64_t>::max() - 1);
  // Overflow clamps to the largest count instead of wrapping round to a negative one.
  EXPECT_EQ(late.Add(std::chrono::hours(1)).unix_nanos, std::numeric_limits<int64_t>::max());
  Time early = Time::FromUnixNanos(std::numeric_limits<int64_t>::min() + 2);
  // Clamping at the low end must stop short of the value reserved for the zero time, or a very
  // early time would turn into "not set".
  EXPECT_FALSE(early.Add(-std::chrono::hours(1)).IsZero());
  EXPECT_EQ(late.Sub(early), Duration::max());
  // Seconds round down, not toward zero: -1.5 s gives -2.
  EXPECT_EQ(Time::FromUnixNanos(-1500000000).UnixSeconds(), -2);
}

TEST(Time, Format) {
  struct Case {
    Time in;
    const char* seconds;
    const char* nano;
  };
  // The seconds form drops the fraction, so one nanosecond before the epoch reads 23:59:59. The
  // nano form cuts trailing zeros: 500000000 ns prints as .5 and 100 ns as .0000001. With offset
  // +05:30, 1136239445 s, which is 22:04:05 UTC on January 2, prints as 03:34:05 on January 3.
  const Case cases[] = {
      {Time::FromUnixNanos(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnixNanos(1500000000), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.5Z"},
      {Time::FromUnixNanos(123456789), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.123456789Z"},
      {Time::FromUnixNanos(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnixNanos(1797298848 * kSec), "2026-12-15T01:40:48Z", "2026-12-15T01:40:48Z"},
      {Time{1136239445 * kSec, -7 * 3600}, "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00"},
      {Time{1136239445 * kSec + 100, 5 * 3600 + 1800}, "2006-01-03T03:34:05+05:30",
       "2006-01-03T03:34:05.0000001+05:30"},
      {Time::FromUnixNanos(951782400 * kSec), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnixNanos(std::numeric_limits<int64_t>::max()), "2262-04-11T23:47:16Z",
       "2262-04-11T23:47:16.854775807Z"},
      {Time::FromUnixNanos(-9214560000 * kSec), "1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.in), c.seconds) << c.in.unix_nanos;
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.nano) << c.in.unix_nanos;
    // Only the nano form is parsed back, because the seconds form has lost the fraction.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().message();
    EXPECT_EQ(back->unix_nanos, c.in.unix_nanos) << c.nano;
    EXPECT_EQ(back->offset_seconds, c.in.offset_seconds) << c.nano;
  }
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    int64_t nanos;
    int32_t offset;
  };
  // Accepted beyond the strict layout: a lower-case z, a comma before the fraction, a one-digit
  // hour, and digits past the ninth, which are cut off without rounding. A negative offset moves
  // the instant later: 15:04:05-07:00 is 25200 s after 15:04:05Z.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245 * kSec, 0},
      {"2006-01-02T15:04:05z", 1136214245 * kSec, 0},
      {"2006-01-02T15:04:05+00:00", 1136214245 * kSec, 0},
      {"2006-01-02T15:04:05-07:00", 1136239445 * kSec, -25200},
      {"2006-01-02T15:04:05.999999999-07:00", 1136239445 * kSec + 999999999, -25200},
      {"2006-01-02T15:04:05.5Z", 1136214245 * kSec + 500000000, 0},
      {"2006-01-02T15:04:05,5Z", 1136214245 * kSec + 500000000, 0},
      {"2006-01-02T15:04:05.1234567891Z", 1136214245 * kSec + 123456789, 0},
      {"2006-01-02T5:04:05Z", 1136178245 * kSec, 0},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->unix_nanos, c.nanos) << c.in;
    EXPECT_EQ(got->offset_seconds, c.offset) << c.in;
  }
}

TEST(Time, ParseRFC3339Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A mismatch names the unread rest of the input and the layout element it failed on. Trailing
  // text and fields out of range have shorter messages without the layout. The month needs two
  // digits although the hour does not.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"junk", R"(parsing time "junk" as "2006-01-02T15:04:05Z07:00": cannot parse "junk" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"3000-01-01T00:00:00Z",
       R"(parsing time "3000-01-01T00:00:00Z": year outside the supported range 1678-2262)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(Time, ParseYAMLTimestamp) {
  struct Case {
    const char* in;
    int64_t nanos;
    int32_t offset;
  };
  // The date may stand alone, month and day may have one digit, and T, t or a space may come
  // before the time. An offset may be just hours, and a missing one means UTC: 21:59:43.10 -5 and
  // 02:59:43.1Z on the next day are the same instant.
  const Case cases[] = {
      {"2001-12-14", 1008288000 * kSec, 0},
      {"2001-12-14T21:59:43.10-05:00", 1008385183 * kSec + 100000000, -18000},
      {"2001-12-14t21:59:43.10-05:00", 1008385183 * kSec + 100000000, -18000},
      {"2001-12-14 21:59:43.10 -5", 1008385183 * kSec + 100000000, -18000},
      {"2001-12-14 21:59:43.10 -05:00", 1008385183 * kSec + 100000000, -18000},
      {"2001-12-15 2:59:43.10", 1008385183 * kSec + 100000000, 0},
      {"2001-12-15T02:59:43.1Z", 1008385183 * kSec + 100000000, 0},
      {"2001-12-15T02:59:43Z", 1008385183 * kSec, 0},
      {"2002-1-2", 1009929600 * kSec, 0},
      {"0001-01-01", Time::kZeroUnixNanos, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseYAMLTimestamp(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->unix_nanos, c.nanos) << c.in;
    EXPECT_EQ(got->offset_seconds, c.offset) << c.in;
  }
  // 2001 is not a leap year, so February 29 fails, and a T with no time after it is refused.
  for (const char* bad : {"", "hello", "2001-13-01", "2001-02-29", "2001-12-14T", "2001-12-14 25:00:00",
                          "2001-12-14T21:59:43Q", "20011214"}) {
    EXPECT_FALSE(ParseYAMLTimestamp(bad).has_value()) << bad;
  }
  // The message quotes the RFC 3339 layout even though this parser takes more forms.
  EXPECT_EQ(ParseYAMLTimestamp("hello").error().message(),
            R"(parsing time "hello" as "2006-01-02T15:04:05Z07:00": cannot parse "hello" as "2006")");
}

}  // namespace
}  // namespace halyx::base
