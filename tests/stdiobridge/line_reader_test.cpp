#include "stdiobridge/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "stdiobridge/bridge.h"

namespace halyx::stdiobridge::internal {
namespace {

// Every line of `input` (read from a file), and whether the read ended with an error.
std::vector<std::string> readLines(const std::string& input, bool& failed) {
  const int fd = memfd_create("input", MFD_CLOEXEC);
  int wake[2];
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pipe(wake), 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(fd, 0, SEEK_SET);
  LineReader reader(fd, wake[0]);
  std::vector<std::string> out;
  failed = false;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      failed = true;
      break;
    }
    if (!*line) break;
    out.push_back(**line);
  }
  ::close(fd);
  ::close(wake[0]);
  ::close(wake[1]);
  return out;
}

TEST(LineReader, Lines) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\r\n\nlast", {"a", "b", "", "last"}},
      {"\r\r\n\r", {"\r", ""}},
      {std::string(70000, 'x') + "\ny", {std::string(70000, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    bool failed = true;
    EXPECT_EQ(readLines(c.input, failed), c.want) << c.input.substr(0, 20);
    EXPECT_FALSE(failed);
  }
}

// Megabytes of short lines read in linear time: the returned lines are not shifted out of the
// buffer one at a time.
TEST(LineReader, ManyShortLines) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += "ab\n";
  bool failed = true;
  const auto lines = readLines(input, failed);
  EXPECT_FALSE(failed);
  ASSERT_EQ(lines.size(), 300000u);
  EXPECT_EQ(lines.back(), "ab");
}

TEST(LineReader, LineOverTheLimit) {
  std::string input = "ok\n" + std::string(kMaxMessage, 'x') + "\nnext\n";
  bool failed = false;
  EXPECT_EQ(readLines(input, failed), std::vector<std::string>{"ok"});
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace halyx::stdiobridge::internal
