/*
 * Pins down a regex layer that behaves like Go's regexp package on top of RE2. Tool patterns are
 * first anchored and then compiled, and compile errors are compared word for word. Replacement
 * goes through a template parsed against the compiled pattern, so that group names and numbers can
 * be resolved before the text is rewritten.
 */
#include "policy/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace halyx::policy {
namespace {

// A pattern with neither anchor is wrapped in a group, so that "a|b" is anchored as a whole. If it
// already has one anchor, only the missing one is added and there is no group, so "^read|write"
// becomes "^read|write$", meaning "starts with read" or "ends with write".
TEST(RegexTest, AnchorToolRegex) {
  const std::pair<const char*, const char*> cases[] = {
      {"read_.*", "^(?:read_.*)$"},
      {"^read", "^read$"},
      {"read$", "^read$"},
      {"^read|write", "^read|write$"},
      {"a|b", "^(?:a|b)$"},
      {"^x$", "^x$"},
      {"", "^(?:)$"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(AnchorToolRegex(in), want) << in;
}

bool toolMatch(const char* pattern, const char* name) {
  auto re = CompileRegex(AnchorToolRegex(pattern));
  EXPECT_TRUE(re) << pattern;
  // PartialMatch searches anywhere in the name, so whole-name matching rests entirely on the
  // anchors in the pattern.
  return re && RE2::PartialMatch(name, **re);
}

TEST(RegexTest, AnchoredMatching) {
  EXPECT_TRUE(toolMatch("read_.*", "read_file"));
  EXPECT_FALSE(toolMatch("read_.*", "xread_file"));
  EXPECT_TRUE(toolMatch("^read", "read"));
  EXPECT_FALSE(toolMatch("^read", "read_file"));
  EXPECT_TRUE(toolMatch("^read|write", "read_all"));
  // Accepted through the second branch alone, which only requires "write" at the end; "write_all"
  // below satisfies neither branch.
  EXPECT_TRUE(toolMatch("^read|write", "overwrite"));
  EXPECT_FALSE(toolMatch("^read|write", "write_all"));
  EXPECT_TRUE(toolMatch("a|b", "b"));
  EXPECT_FALSE(toolMatch("a|b", "ab"));
}

// The quoted part is the offending fragment, not necessarily the whole pattern: "a**" reports only
// "**", and a trailing backslash reports an empty fragment.
TEST(RegexTest, CompileErrorsReadLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"(ab", "error parsing regexp: missing closing ): `(ab`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"(?<=a)b", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
  };
  for (auto [pattern, want] : cases) {
    auto re = CompileRegex(pattern);
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error().message(), want) << pattern;
  }
}

std::string replace(const char* pattern, const char* repl, std::string_view src) {
  auto re = CompileRegex(pattern);
  EXPECT_TRUE(re) << pattern;
  // Differs from every expected result, so a pattern that fails to compile also fails its row.
  if (!re) return "<compile error>";
  return ReplaceAll(**re, src, Template(**re, repl));
}

struct ReplaceCase {
  const char* pattern;
  const char* repl;
  const char* src;
  const char* want;
};

// An unbraced name runs as far as it can, so "$1x" asks for a group "1x" and inserts nothing,
// while "${1}x" gives "bobx". For "a*" on "baaac", the empty match at 0 gives "-", "aaa" gives
// "-", the empty match straight after it is dropped, and the one at the end gives the last "-":
// "-b-c-".
TEST(RegexTest, ReplaceAllTable) {
  const ReplaceCase cases[] = {
      // Literal replacements, everywhere in the text.
      {"[0-9]{4}-[0-9]{4}", "####", R"({"card":"1234-5678","1111-2222":1})",
       R"({"card":"####","####":1})"},
      {"x", "y", "", ""},
      {"nomatch", "y", "abc", "abc"},
      // Group references.
      {"(\\w+)@(\\w+)", "$2 at $1", "bob@host", "host at bob"},
      {"(\\w+)@(\\w+)", "${1}x", "bob@host", "bobx"},
      {"(\\w+)@(\\w+)", "$1x", "bob@host", ""},  // the group "1x" does not exist
      {"(\\w+)@(\\w+)", "$0!", "bob@host", "bob@host!"},
      {"(\\w+)@(\\w+)", "$3", "bob@host", ""},
      {"(\\w+)@(\\w+)", "$01", "bob@host", ""},  // leading zero: a name, not a number
      {"(?P<user>\\w+)@(?P<dom>\\w+)", "${dom}/$user", "bob@host", "host/bob"},
      {"(?P<user>\\w+)@(?P<dom>\\w+)", "$user_x", "bob@host", ""},
      {"(a)|(b)", "[$2]", "ab", "[][b]"},  // a group that did not take part inserts nothing
      // Dollars.
      {"a", "$$", "xax", "x$x"},
      {"a", "$$1", "a", "$1"},
      {"a", "$", "a", "$"},
      {"a", "${", "a", "${"},
      {"a", "${}", "a", "${}"},
      {"a", "${1", "a", "${1"},
      {"a", "$-", "a", "$-"},
      {"a", "cost: $ 5", "a", "cost: $ 5"},
      {"(a)", "$1é", "a", ""},   // "1é" is one name: letters of any script count
      {"(a)", "${1}é", "a", "aé"},
      // Empty matches: none right after a match, and stepping by one rune.
      {"a*", "-", "baaac", "-b-c-"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"x*", "-", "é", "-é-"},
      {"", "-", "", "-"},
      {"a|", "-", "ab", "-b-"},
      // Anchors see the whole text, not the search position.
      {"^a", "-", "aaa", "-aa"},
      {"\\ba", "-", "a aa", "- -a"},
      // Successive non-overlapping matches.
      {"aa", "b", "aaaaa", "bba"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace(c.pattern, c.repl, c.src), c.want)
        << "pattern " << c.pattern << " repl " << c.repl << " src " << c.src;
  }
}

}  // namespace
}  // namespace halyx::policy
