// Rune decoding with Go's rules (invalid input yields U+FFFD and a width of one byte), so that
// pattern matching steps through text exactly as the reference behaviour does.
#pragma once

#include <cstddef>
#include <string_view>

namespace halyx::policy::internal {

struct Rune {
  char32_t r;
  size_t width;  // 0 only for empty input
};

inline Rune DecodeRune(std::string_view s) {
  constexpr Rune kError{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kError;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kError;
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kError;
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kError;
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kError;
    return {r, 4};
  }
  return kError;
}

}  // namespace halyx::policy::internal
