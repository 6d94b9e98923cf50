// UTF-8 stepping with Go's rules: an invalid sequence counts as one byte and decodes as an error,
// so text is walked the same way wherever we match, quote or escape it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halyx::base {

struct DecodedRune {
  int32_t rune;  // -1 for an invalid sequence, which then counts as one byte
  int width;     // 0 only for empty input
};
// Decodes the rune at the start of s.
DecodedRune DecodeRune(std::string_view s);
// Appends r as UTF-8; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, uint32_t r);
// Whether r is printable the way Go's unicode.IsPrint sees it (approximated outside ASCII).
bool IsPrint(uint32_t r);
// Go's unicode.IsSpace.
bool IsSpace(uint32_t r);
// White space (IsSpace, so Unicode spaces too) trimmed at both ends, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);

}  // namespace halyx::base
