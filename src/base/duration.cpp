/*
 * Parses duration text to nanoseconds and formats them back. Parsing adds up number and unit pairs
 * as an unsigned magnitude and applies the sign only at the end, because the negative range
 * reaches one further than the positive. Formatting also works on the magnitude, but fills a
 * buffer from its end towards its start, so the smallest parts are written first and the sign
 * last.
 */
#include "base/duration.h"

#include <cstdint>

namespace halyx::base {

namespace {

// The quoting of the time package's own messages: printable ASCII as is (with \" and \\), every
// other byte as \xNN, even within valid UTF-8.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The magnitude of the most negative duration, one more than the largest positive one.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which the parser must test before it divides by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes the fraction of v / 10^prec into the tail ending at w, without trailing zeros (and
// without the point when the fraction is zero); returns the new start and v / 10^prec.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, so zeros are skipped until the first nonzero one. With v =
  // 1500000000 and prec = 9, eight zeros are dropped, ".5" is written and v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration {}", TimeQuote(text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" are zero too; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part; an overflow here is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap 64 bits; the check after it
      // catches the last few values above the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits beyond the 64-bit range only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed, otherwise they would be read as the start of the
        // unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point, as in ".s", has no digits on either side.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h-2m" fails with the unknown unit "h-": a
    // sign is accepted only at the very start.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) return Fail("time: missing unit in duration {}", TimeQuote(text));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit {} in duration {}", TimeQuote(unit_text), TimeQuote(text));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, which adds 5 * (3600e9 / 10) = 1800e9 nanoseconds, half
    // an hour.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));  // -d, and -2^63 stays representable
  // Exactly 2^63 fits only with a minus sign, so it is refused here.
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  bool neg = d < 0;
  uint64_t u = static_cast<uint64_t>(d);
  // Negating in unsigned arithmetic also works for the minimum value, whose magnitude has no
  // signed counterpart.
  if (neg) u = ~u + 1;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign go in reversed, since the buffer is filled
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // prec matches the unit chosen above: 12500000 with prec 6 leaves u at 12 and gives "12.5ms".
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // Once a larger unit is present the smaller ones are written even when zero: 3600 seconds give
    // "0s", then "0m", then "1h", which reads "1h0m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace halyx::base
