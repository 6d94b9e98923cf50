/*
 * Compares Quote, AppendQuote, TerminalText and ValidUTF8 with exact expected text or verdicts
 * over tables of byte strings. Quote and TerminalText write control characters and undecodable
 * bytes with the same escapes, but Quote also adds the outer quotes and escapes backslash, quote
 * and non-ASCII spaces, which TerminalText leaves as they are. The other two tables use Quote to
 * label a failing row.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The NUL row passes an explicit length because a plain literal would end at the NUL and give an
  // empty string. Splitting "\xfe" "b" keeps the b from being read as a further hex digit.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"\"\\", R"("\"\\")"},
      {"a\tb", R"("a\tb")"},
      {"line\n", R"("line\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b", R"("\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xff\xfe" "b", R"("a\xff\xfeb")"},
      {"\xE2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xC0\x80", R"("\xc0\x80")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // Text already in the buffer has to survive the append.
  std::string out = "x=";
  AppendQuote(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(TerminalText, ControlsEscapedTextKept) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Rows sit on the edges of the escaped ranges: U+0080 and U+009F are escaped but U+00A0 is not,
  // U+202E but not U+202F, U+2066 to U+2069 but neither U+2065 nor U+206A.
  const Case cases[] = {
      {"", ""},
      {"search_docs", "search_docs"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 a\\b \"q\"", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 a\\b \"q\""},
      // C0 controls and DEL: clear screen, retitle window, carriage return, bell.
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;pwned\x07", R"(\x1b]0;pwned\a)"},
      {"ok\rdeny", R"(ok\rdeny)"},
      {"a\tb\nc", R"(a\tb\nc)"},
      {std::string("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      // C1 controls, CSI among them, as characters and as stray bytes.
      {"\xC2\x80\xC2\x9B" "2J\xC2\x9F\xC2\xA0", "\\u0080\\u009b2J\\u009f\xC2\xA0"},
      {"\x9b" "2J\xff", R"(\x9b2J\xff)"},
      // Bidirectional controls, at both ends of each block.
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", R"(\u061c\u200e\u200f)"},
      {"a\xE2\x80\xAA\xE2\x80\xAE" "b\xE2\x80\xAF", "a\\u202a\\u202eb\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "\xE2\x81\xA5\\u2066\\u2069\xE2\x81\xAA"},
  };
  // Labelled through Quote, since printing the raw input would send its control sequences to the
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(TerminalText(c.in), c.want) << Quote(c.in);
  // With true, newline and tab stay; carriage return and escape are still written out.
  EXPECT_EQ(TerminalText("line one\n\tline two\r\x1b", true), "line one\n\tline two\\r\\x1b");
}

TEST(ValidUTF8, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  // Covers both ends of the surrogate range, U+D800 and U+DFFF, and overlong forms of two, three
  // and four bytes.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xE2\x82", false},
      {"\x80", false},
      {"\xff", false},
      {"ok\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace halyx::base
