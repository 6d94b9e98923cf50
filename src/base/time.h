// Instants with nanosecond precision, formatted and parsed as RFC 3339.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace halyx::base {

// An instant: nanoseconds since the Unix epoch, plus the UTC offset (seconds east) it was written
// with, so a time read from a file is written back the way it came. Equality compares instants.
// A default-constructed Time is the zero time, as an absent timestamp should be; it is kept as the
// lowest count and compares before every other instant. Representable instants span 1678-2262.
struct Time {
  static constexpr int64_t kZeroUnixNanos = std::numeric_limits<int64_t>::min();
  int64_t unix_nanos = kZeroUnixNanos;
  int32_t offset_seconds = 0;

  static Time FromUnixNanos(int64_t ns) { return Time{ns, 0}; }
  int64_t UnixSeconds() const;
  Time UTC() const { return Time{unix_nanos, 0}; }
  bool IsZero() const;  // the zero instant "0001-01-01T00:00:00Z"
  static Time Zero();
  // Saturates at the ends of the range; the zero time stays zero.
  Time Add(Duration d) const;
  // Saturates to the extreme durations, as the zero time is far outside the range.
  Duration Sub(Time other) const;
  bool Before(Time o) const { return unix_nanos < o.unix_nanos; }
  bool After(Time o) const { return unix_nanos > o.unix_nanos; }
  friend bool operator==(const Time& a, const Time& b) { return a.unix_nanos == b.unix_nanos; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.unix_nanos <=> b.unix_nanos; }
};

// The wall clock.
Time Now();

// "2006-01-02T15:04:05Z07:00": seconds only; "Z" for offset zero, otherwise "+hh:mm".
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros dropped (none when zero).
std::string FormatRFC3339Nano(Time t);

// Parses RFC 3339 with an optional fraction ("." or ","; digits past the ninth are dropped), "Z" or
// "z" or "±hh:mm". Instants outside 1678-2262 (except the zero time) are refused.
// Error text: parsing time "<q>" as "2006-01-02T15:04:05Z07:00": cannot parse ...  (Go's shape);
// callers wrap it.
Result<Time> ParseRFC3339(std::string_view text);

// YAML timestamps: RFC 3339, "2006-01-02 15:04:05" style with optional zone, or a plain date
// "2006-01-02" (midnight UTC).
Result<Time> ParseYAMLTimestamp(std::string_view text);

}  // namespace halyx::base
