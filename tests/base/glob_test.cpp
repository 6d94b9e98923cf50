/*
 * Checks which names a glob pattern matches and which patterns are malformed. One test runs
 * GlobMatch over pattern and name pairs, where a malformed pattern simply does not match; the
 * other calls Glob::Compile, where it comes back as an error. Wildcards stop at a slash, and
 * characters are counted as UTF-8 runes rather than bytes.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(GlobTest, Table) {
  // A star may have to give up its first fit: for a*b*c on abcbc the second star must take "cb",
  // because the c at index 2 is not the end of the name.
  const GlobCase cases[] = {
      {"fs_*", "fs_read", true},
      {"fs_*", "fs_dir/read", false},
      {"fs_*", "fs_", true},
      {"fs_*", "xfs_read", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"*/b", "a/b", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axx/b", false},
      {"a*b*c", "abbc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "abcbd", false},
      {"**x", "abx", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "é", true},   // one rune, two bytes
      {"??", "é", false},
      {"?", "\xff", true},  // an invalid byte is one character
      {"[^a]", "\xff", true},
      {"[^a]", "\xc3", true},  // truncated sequence
      {"??", "\xe2\x82", true},
      {"[a-z]", "\xff", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[^a]", "/", true},  // classes may match "/"
      {"[é-ë]", "ê", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\a", "a", true},
      {"x[*]y", "x*y", true},
      {"", "", true},
      {"", "a", false},
      {"read_file", "read_file", true},
      {"read_file", "read_files", false},
      // Malformed patterns match nothing, even where a prefix would have decided.
      {"[", "[", false},
      {"[]", "]", false},
      {"[]a]", "]", false},
      {"[a", "a", false},
      {"[a-", "a", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"a\\", "a", false},
      {"x[", "y", false},
      {"*[", "abc", false},
      {"[^]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobTest, CompileReportsMalformedPatterns) {
  // A stray \xff inside a class makes the pattern malformed, although ? accepts that byte in a
  // name. In ok*[x the fault comes after a valid start and must still be found.
  for (const char* bad : {"[", "[]", "a\\", "[a-", "[z-", "[\xff]", "ok*[x"}) {
    auto g = Glob::Compile(bad);
    ASSERT_FALSE(g) << bad;
    EXPECT_EQ(g.error().message(), "syntax error in pattern");
    // The error also matches ErrBadPattern, so callers can test for the cause without comparing
    // text.
    EXPECT_TRUE(Is(g.error(), ErrBadPattern)) << bad;
  }
  for (const char* good : {"", "*", "a?b", "[a-z]*", "[^\\]]", "\\*"}) {
    EXPECT_TRUE(Glob::Compile(good)) << good;
  }
}

}  // namespace
}  // namespace halyx::base
