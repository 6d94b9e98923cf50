/*
 * Escapes text for logs and terminals, and holds the UTF-8 and character-class helpers this rests
 * on. The escaping and trimming loops handle ASCII bytes directly and pass other bytes to
 * DecodeRune, which yields a rune and its width, or a negative rune for invalid input. IsPrint,
 * IsSpace or the terminal control test then decides what happens to that rune. The functions share
 * no mutable state, so they may run on several threads as long as each has its own output string.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/internal.h"

namespace halyx::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros; higher bits of v are dropped.
// For 0x1b and 2 digits the shifts are 4 and 0, giving "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// Appends after whatever out already holds. The reserve covers the text and its two quotes;
// escapes may still make the string grow.
void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\v': out += "\\v"; break;
          default:
            out += "\\x";
            AppendHex(out, c, 2);
        }
      }
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    // Only the first byte is escaped and skipped, so decoding resumes at the very next one and
    // valid text after a broken sequence survives: FF 41 gives "\xffA".
    if (rune < 0) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrint(static_cast<uint32_t>(rune))) {
      out.append(s.substr(i, width));
    } else if (rune < 0x10000) {
      // The width is fixed at four digits here and eight below, so a hex digit that follows in the
      // text can't be read as part of the escape.
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(rune), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(rune), 8);
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

namespace {

// Every range lies below 0x10000, so the four-digit escape in TerminalText is enough. A range
// added above that would need the eight-digit form.
bool isTerminalControl(uint32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

void appendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
      out += "\\x";
      AppendHex(out, c, 2);
  }
}

}  // namespace

std::string TerminalText(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if ((c >= 0x20 && c < 0x7f) || (keep_line_breaks && (c == '\n' || c == '\t'))) {
        out += static_cast<char>(c);
      } else {
        appendByteEscape(out, c);
      }
      continue;
    }
    const auto [rune, width] = DecodeRune(s.substr(i));
    if (rune < 0) {
      appendByteEscape(out, c);
      ++i;
      continue;
    }
    if (isTerminalControl(static_cast<uint32_t>(rune))) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(rune), 4);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

// Stops at the first bad sequence. Empty text counts as valid.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune < 0) return false;
    i += width;
  }
  return true;
}

// Decodes the first rune of s. Empty input gives width 0, which a loop must rule out itself or it
// would not advance; an invalid or cut-off sequence gives rune -1 and width 1. E2 80 AE shows the
// normal path: the lead byte leaves 2, the next makes it 0x80, the last 0x202E, with width 3.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  uint32_t r;
  uint32_t min;
  // Lead bytes C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF,
  // so they fall to the final branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches the overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  // The other tests reject F4 90 80 80 (0x110000) and the surrogates, such as ED A0 80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {static_cast<int32_t>(r), need + 1};
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so what is appended is always valid
// UTF-8. For 0xE9 the two-byte branch gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Ranges that are not graphic: controls, format characters, separators and spaces other than
  // U+0020, surrogates, private use, noncharacters and the unassigned high planes.
  struct Range {
    uint32_t lo, hi;
  };
  // Must stay sorted and free of overlaps, because the loop below stops at the first range that
  // starts above r.
  static constexpr Range kNotPrint[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383},
      {0x038B, 0x038B}, {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0600, 0x0605},
      {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
      {0x3FFFE, 0x3FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r < range.lo) break;
    if (r <= range.hi) return false;
  }
  if (r >= 0x40000) return r >= 0xE0100 && r <= 0xE01EF;  // only the variation selectors
  return true;
}

// Takes in the non-ASCII spaces, such as U+00A0 and U+3000. U+200B, just past the last range, is
// not a space here.
bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the caller's text, without copying; text made only of spaces gives an empty
// view. Invalid UTF-8 at either end stops the trimming there.
std::string_view TrimSpace(std::string_view s) {
  auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.rune < 0 || !IsSpace(static_cast<uint32_t>(d.rune))) break;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Step back to the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const DecodedRune d = DecodeRune(s.substr(i));
    // The decoded rune must end exactly at the end of s. In C3 A9 80 the step back reaches C3,
    // whose rune is 2 bytes wide and leaves the stray 80 over, so trimming stops.
    if (d.rune < 0 || i + static_cast<size_t>(d.width) != s.size() ||
        !IsSpace(static_cast<uint32_t>(d.rune))) {
      break;
    }
    s.remove_suffix(static_cast<size_t>(d.width));
  }
  return s;
}

}  // namespace halyx::base
