// Durations as signed 64-bit nanosecond counts, read and written in the unit syntax operators
// know from the configuration file ("0s", "1m30s", "12.5ms", "1.2s", "1µs").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halyx::base {

using Duration = std::chrono::nanoseconds;

// Accepts an optional sign, then one or more decimal numbers (with optional fraction) each
// followed by a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. "0" alone is zero. Errors:
//   time: invalid duration "<q>"          (malformed, or a value beyond the 64-bit range)
//   time: missing unit in duration "<q>"
//   time: unknown unit "<q>" in duration "<q>"
// where <q> is the text in double quotes with \" and \\ escaped and every byte outside printable
// ASCII written as \xNN (the time package's own quoting, not Quote's).
Result<Duration> ParseDuration(std::string_view text);

// The shortest exact form: "0s", "1h0m0s", "1m30s", "1.5s", "12.5ms", "1µs", "-2m3.4s".
std::string FormatDuration(Duration d);

}  // namespace halyx::base
