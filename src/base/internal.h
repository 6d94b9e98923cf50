// Helpers shared by the base package's writers; not for use outside src/base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halyx::base::internal {

struct DecodedRune {
  int32_t rune;  // -1 for an invalid sequence, which then counts as one byte
  int width;
};
// Decodes the rune at the start of s (which must not be empty).
DecodedRune DecodeRune(std::string_view s);
// Appends r as UTF-8; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, uint32_t r);
// Whether r is printable the way Go's unicode.IsPrint sees it (approximated outside ASCII).
bool IsPrint(uint32_t r);
// Go's unicode.IsSpace.
bool IsSpace(uint32_t r);

// Go's strconv.FormatFloat(v, 'g', -1, 64): shortest round-trip digits, in exponent form
// ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6.
void AppendFloatG(std::string& out, double v);

}  // namespace halyx::base::internal
