/*
 * Converts between nanosecond counts and calendar text by integer arithmetic alone, with no use of
 * the C library's time zone functions. Formatting floors the count to seconds, shifts it by the
 * stored offset and splits it into calendar fields. Parsing goes the other way: both parsers fill
 * a Fields, and Assemble turns that into a checked count. The lowest 64-bit count is reserved for
 * the zero time, so arithmetic and parsing must never yield it for an ordinary instant.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/quote.h"

namespace halyx::base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kZeroNanos = std::numeric_limits<int64_t>::min();
// Quoted in parse errors only; no code interprets it as a pattern.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// C++ division truncates toward zero, which would give instants before 1970 a negative remainder.
// Rounding down keeps it non-negative: -1 ns becomes second -1 with 999999999 ns.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February are counted with the year before, so the leap day falls at the end of the
  // shifted year and needs no special case.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Months run from March = 0 here, and the formula gives the days before each. For 1970-01-01 the
  // shifted year is 1969 and the month 10, so doy is 306; with era 4 and yoe 369 the sum is
  // 719468, and the result is day 0.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

// The inverse of DaysFromCivil, with the time of day taken from the remainder. The caller passes
// seconds already shifted to local time, and nanos is only carried through.
Civil CivilFromSeconds(int64_t secs, int64_t nanos) {
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, so the last day of a leap year doesn't spill
  // into the next one. For day 0, doe is 135080 and this gives (135080 - 92 + 3) / 365 = 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February go back to the following calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; both parsers check it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

void AppendNum(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic is defined even for the lowest int64_t, where a signed
  // negation would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

std::string Format(Time t, bool nano) {
  // The reserved count is a marker and not a real distance from 1970, so it can't go through the
  // calendar arithmetic.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  int64_t secs = FloorDiv(t.unix_nanos, kNanosPerSecond);
  int64_t nanos = t.unix_nanos - secs * kNanosPerSecond;
  Civil c = CivilFromSeconds(secs + t.offset_seconds, nanos);
  std::string out;
  out.reserve(35);
  AppendNum(out, c.year, 4);
  out += '-';
  AppendNum(out, c.month, 2);
  out += '-';
  AppendNum(out, c.day, 2);
  out += 'T';
  AppendNum(out, c.hour, 2);
  out += ':';
  AppendNum(out, c.minute, 2);
  out += ':';
  AppendNum(out, c.second, 2);
  if (nano && c.nanos != 0) {
    std::string frac;
    // Leading zeros carry the place value, so the fraction is padded to nine digits before the
    // trailing zeros go: 5000 ns becomes "000005000", then "000005". The loop stops because nanos
    // isn't zero.
    AppendNum(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int zone = t.offset_seconds / 60;
  if (zone == 0) {
    out += 'Z';
  } else {
    // The sign is written first and the rest worked out on the positive value, since / and % would
    // both give negative parts. An offset of -19800 is -330 minutes and prints as "-05:30".
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    AppendNum(out, zone / 60, 2);
    out += ':';
    AppendNum(out, zone % 60, 2);
  }
  return out;
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A one- or two-digit number (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out changes, so a caller can still quote the text that didn't parse.
  // When not fixed, "7:" gives 7 and leaves ":".
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
};

// Parses the fraction that starts at s[0] ('.' or ','), consuming every digit but keeping nine.
int64_t TakeFraction(std::string_view& s) {
  size_t n = 1;
  while (IsDigitAt(s, n)) ++n;
  int64_t ns = 0;
  // Missing digits count as zeros, so ".25" gives 250000000. All digits are removed from s,
  // including those past the ninth.
  for (size_t i = 1; i < 10; ++i) ns = ns * 10 + (i < n ? s[i] - '0' : 0);
  s.remove_prefix(n);
  return ns;
}

Result<Time> Assemble(const Fields& f, std::string_view text) {
  int64_t days = DaysFromCivil(f.year, f.month, f.day);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00
  // UTC.
  int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  // This is the second count of 0001-01-01T00:00:00Z, far below what 64-bit nanoseconds can hold,
  // so it must be caught before the multiplication. The offset it was written with is dropped.
  if (secs == -62135596800 && f.nanos == 0) return Time::Zero();
  int64_t ns;
  // A result equal to the reserved count is refused as well, or a real instant would read back as
  // the zero time.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, f.nanos, &ns) ||
      ns == kZeroNanos) {
    return Fail("parsing time {}: year outside the supported range 1678-2262", Quote(text));
  }
  return Time{ns, f.offset};
}

Error ParseError(std::string_view text, std::string_view value_elem, std::string_view layout_elem) {
  return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(text), Quote(kLayout),
                Quote(value_elem), Quote(layout_elem));
}

Error RangeError(std::string_view text, std::string_view what) {
  return Errorf("parsing time {}: {} out of range", Quote(text), what);
}

}  // namespace

int64_t Time::UnixSeconds() const {
  // Gives the true second count of year 1 and not the floor of the marker value.
  if (IsZero()) return -62135596800;
  return FloorDiv(unix_nanos, kNanosPerSecond);
}

bool Time::IsZero() const { return unix_nanos == kZeroNanos; }

Time Time::Zero() { return Time{kZeroNanos, 0}; }

Time Time::Add(Duration d) const {
  if (IsZero()) return *this;
  int64_t ns;
  if (__builtin_add_overflow(unix_nanos, d.count(), &ns)) {
    // The low end stops one above the reserved count, so a large negative duration can't turn a
    // real instant into the zero time. The branch below covers a sum that lands on that count
    // without overflowing.
    ns = d.count() > 0 ? std::numeric_limits<int64_t>::max() : kZeroNanos + 1;
  } else if (ns == kZeroNanos) {
    ns = kZeroNanos + 1;
  }
  return Time{ns, offset_seconds};
}

Duration Time::Sub(Time other) const {
  // The zero time lies far before any representable instant, so differences saturate.
  if (IsZero() && other.IsZero()) return Duration(0);
  if (IsZero()) return Duration::min();
  if (other.IsZero()) return Duration::max();
  int64_t d;
  // The subtraction overflows only for operands of opposite sign, so comparing them tells which
  // extreme to return.
  if (__builtin_sub_overflow(unix_nanos, other.unix_nanos, &d)) {
    return unix_nanos < other.unix_nanos ? Duration::min() : Duration::max();
  }
  return Duration(d);
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnixNanos(static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec);
}

std::string FormatRFC3339(Time t) { return Format(t, false); }
std::string FormatRFC3339Nano(Time t) { return Format(t, true); }

// Consumes s from the front, field by field, while text stays whole for the messages. The first
// field that fails decides the error, so the order of the checks is part of what callers see.
Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  Fields f;
  auto literal = [&](char c) -> bool {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  // Year.
  if (s.size() < 4 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1) || !IsDigitAt(s, 2) || !IsDigitAt(s, 3)) {
    return std::unexpected(ParseError(text, s, "2006"));
  }
  f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!literal('-')) return std::unexpected(ParseError(text, s, "-"));
  std::string_view hold = s;
  if (!GetNum(s, true, f.month)) return std::unexpected(ParseError(text, hold, "01"));
  if (f.month < 1 || f.month > 12) return std::unexpected(RangeError(text, "month"));
  if (!literal('-')) return std::unexpected(ParseError(text, s, "-"));
  hold = s;
  if (!GetNum(s, true, f.day)) return std::unexpected(ParseError(text, hold, "02"));
  if (!literal('T')) return std::unexpected(ParseError(text, s, "T"));
  hold = s;
  if (!GetNum(s, false, f.hour)) return std::unexpected(ParseError(text, hold, "15"));
  if (f.hour >= 24) return std::unexpected(RangeError(text, "hour"));
  if (!literal(':')) return std::unexpected(ParseError(text, s, ":"));
  hold = s;
  if (!GetNum(s, true, f.minute)) return std::unexpected(ParseError(text, hold, "04"));
  if (f.minute >= 60) return std::unexpected(RangeError(text, "minute"));
  if (!literal(':')) return std::unexpected(ParseError(text, s, ":"));
  hold = s;
  if (!GetNum(s, true, f.second)) return std::unexpected(ParseError(text, hold, "05"));
  if (f.second >= 60) return std::unexpected(RangeError(text, "second"));
  // Without a digit after it, the "." or "," stays in s and is reported as a bad zone.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigitAt(s, 1)) f.nanos = TakeFraction(s);
  hold = s;
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    int hh = 0, mm = 0;
    std::string_view h, m;
    // The zone needs all six characters, with the colon at index 3. Checking the length first
    // makes the indexing and both substr calls valid.
    if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) {
      return std::unexpected(ParseError(text, hold, "Z07:00"));
    }
    h = s.substr(1, 2);
    m = s.substr(4, 2);
    if (!GetNum(h, true, hh) || !GetNum(m, true, mm)) {
      return std::unexpected(ParseError(text, hold, "Z07:00"));
    }
    if (hh > 24) return std::unexpected(RangeError(text, "time zone offset hour"));
    if (mm > 60) return std::unexpected(RangeError(text, "time zone offset minute"));
    // For "-05:30" this is (5 * 60 + 30) * 60 * -1 = -19800 seconds.
    f.offset = (hh * 60 + mm) * 60 * (s[0] == '-' ? -1 : 1);
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    return Fail("parsing time {}: extra text: {}", Quote(text), Quote(s));
  }
  // The day's limit depends on month and year, so 2023-02-29 is refused while 2024-02-29 passes.
  // As this comes last, a bad zone or extra text is reported ahead of a bad day.
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return std::unexpected(RangeError(text, "day"));
  return Assemble(f, text);
}

Result<Time> ParseYAMLTimestamp(std::string_view text) {
  // YAML's timestamp grammar: a date with one- or two-digit month and day, optionally followed
  // (after "T", "t" or blanks) by a time with an optional fraction and an optional zone that
  // blanks may precede; a missing zone means UTC.
  std::string_view s = text;
  Fields f;
  // Hands the whole text to the strict parser, mainly for its error message. That parser may still
  // accept it: a fraction after "," isn't taken here but parses there.
  auto fail = [&] { return ParseRFC3339(text); };
  auto skip_blanks = [&] {
    size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    s.remove_prefix(n);
    return n;
  };
  if (s.size() < 4 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1) || !IsDigitAt(s, 2) || !IsDigitAt(s, 3)) {
    return fail();
  }
  f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (s.empty() || s[0] != '-') return fail();
  s.remove_prefix(1);
  if (!GetNum(s, false, f.month) || s.empty() || s[0] != '-') return fail();
  s.remove_prefix(1);
  if (!GetNum(s, false, f.day)) return fail();
  // The month is tested first, since DaysIn would otherwise index outside its table.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysIn(f.month, f.year)) return fail();
  if (!s.empty()) {
    if (s[0] == 'T' || s[0] == 't') {
      s.remove_prefix(1);
    } else if (skip_blanks() == 0) {
      return fail();
    }
    if (!GetNum(s, false, f.hour) || s.empty() || s[0] != ':') return fail();
    s.remove_prefix(1);
    if (!GetNum(s, true, f.minute) || s.empty() || s[0] != ':') return fail();
    s.remove_prefix(1);
    if (!GetNum(s, true, f.second)) return fail();
    if (f.hour >= 24 || f.minute >= 60 || f.second >= 60) return fail();
    if (s.size() >= 2 && s[0] == '.' && IsDigitAt(s, 1)) f.nanos = TakeFraction(s);
    // Removes blanks before a zone and also those at the end of the text; if nothing is left, the
    // offset stays 0.
    skip_blanks();
    if (!s.empty()) {
      if (s[0] == 'Z' || s[0] == 'z') {
        s.remove_prefix(1);
      } else if (s[0] == '+' || s[0] == '-') {
        int sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
        int hh = 0, mm = 0;
        // Accepts "+5", "+05" and "+05:30". For "+0530" only "05" is taken, and the "30" left over
        // fails the test for an empty rest.
        if (!GetNum(s, false, hh)) return fail();
        if (!s.empty() && s[0] == ':') {
          s.remove_prefix(1);
          if (!GetNum(s, true, mm)) return fail();
        }
        if (hh > 24 || mm > 60) return fail();
        f.offset = sign * (hh * 60 + mm) * 60;
      } else {
        return fail();
      }
    }
    if (!s.empty()) return fail();
  }
  return Assemble(f, text);
}

}  // namespace halyx::base
