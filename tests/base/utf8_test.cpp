#include "base/utf8.h"

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

TEST(TrimSpace, UnicodeSpacesAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // U+00A0 and U+3000
      {"\xE2\x80\x83", ""},                      // U+2003 alone
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {"\xFF \xFF", "\xFF \xFF"},                 // invalid bytes are not space
      {" \xE2\x80", "\xE2\x80"},                  // a cut-off rune stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halyx::base
