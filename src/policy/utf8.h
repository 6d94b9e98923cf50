// Rune stepping for the policy's matchers, in the shape they use: an invalid byte reads as U+FFFD
// one byte wide, as Go's decoder yields it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace halyx::policy::internal {

struct Rune {
  char32_t r;
  size_t width;  // 0 only for empty input
};

inline Rune DecodeRune(std::string_view s) {
  const base::DecodedRune d = base::DecodeRune(s);
  return {d.rune < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(d.rune), static_cast<size_t>(d.width)};
}

}  // namespace halyx::policy::internal
