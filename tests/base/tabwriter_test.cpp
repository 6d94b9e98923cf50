/*
 * Feeds tab-separated text to TabWriter and compares what Flush returns byte for byte. A tab ends
 * a cell, and text after a line's last tab gets no padding. Write gathers text, and Flush returns
 * it aligned and leaves the writer empty.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

TEST(TabWriter, Layouts) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // A column is as wide as its widest cell plus two spaces: aaa makes the first column 5 wide, so
  // a gets four spaces after it.
  const Case cases[] = {
      {"empty", "", ""},
      {"no tabs", "just text\nmore\n", "just text\nmore\n"},
      {"two columns", "a\tb\tc\naaa\tbbbb\tc\n", "a    b     c\naaa  bbbb  c\n"},
      {"header and rows", "ID\tSCOPES\tEXPIRES\nk1\t*\tnever\nlonger-id\tread,write\t2026\n",
       "ID         SCOPES      EXPIRES\nk1         *           never\nlonger-id  read,write  2026\n"},
      // A line without a cell in a column ends that column's block: the rows after it are
      // aligned on their own.
      {"unequal columns", "NAME\tSTATUS\nx\ty\tz\nlonger\np\tq\n",
       "NAME  STATUS\nx     y  z\nlonger\np  q\n"},
      {"block of second column only", "a\tb\tc\nddddd\te\nf\tgg\th\n",
       "a      b  c\nddddd  e\nf      gg  h\n"},
      {"runes count once", "\xC3\xA9\tx\nab\ty\n", "\xC3\xA9   x\nab  y\n"},
      {"terminated last cell is padded", "a\t\nbb\t\n", "a   \nbb  \n"},
      {"empty first cell", "\tx\nabc\ty\n", "     x\nabc  y\n"},
      {"no final newline", "a\tb", "a  b"},
      {"partial last line", "a\tb\nccc\td", "a    b\nccc  d"},
  };
  for (const auto& c : cases) {
    TabWriter tw;
    tw.Write(c.in);
    EXPECT_EQ(tw.Flush(), c.want) << c.name;
  }
}

// A line may arrive in pieces, and a later row still widens earlier ones: cc makes the first
// column 4 wide.
TEST(TabWriter, WritesAccumulateAndFlushClears) {
  TabWriter tw;
  tw.Write("a\t");
  tw.Write("b\n");
  tw.Write("cc\td\n");
  EXPECT_EQ(tw.Flush(), "a   b\ncc  d\n");
  EXPECT_EQ(tw.Flush(), "");
}

}  // namespace
}  // namespace halyx::base
