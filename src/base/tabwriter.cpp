/*
 * Turns buffered text into aligned columns. Flush cuts the buffer into lines of cells that are
 * views into it. Formatter then recurses one column at a time, keeping the widths of the columns
 * to the left on a stack that WriteLines reads for padding. The buffer must stay untouched until
 * the layout is written, because the cells own no text.
 */
#include "base/tabwriter.h"

#include <algorithm>
#include <vector>

namespace halyx::base {

namespace {

constexpr size_t kPadding = 2;

// Counts characters, not bytes, so "é" takes one place. A bad lead byte, or a sequence that is cut
// short, counts as one and the scan moves on by a single byte.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

struct Cell {
  std::string_view text;
  size_t width;
};
using Line = std::vector<Cell>;

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, std::string& out) : lines_(lines), out_(out) {}

  // Lays out lines [line0, line1) given the widths of the columns to the left; a column block is
  // a maximal run of lines that have a tab-terminated cell in the current column.
  void Format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // The last cell of a line has no tab after it, so a line of two cells takes part in column 0
      // only.
      if (column + 1 >= lines_[cur].size()) continue;
      WriteLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1; ++cur) {
        const Line& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + kPadding);
      }
      // The recursion lays out the next column for just this block; the pop then restores the
      // widths for the lines that follow it. With cells "a" and "ccc" the width is 3 + 2 = 5, so
      // "a" gets four blanks.
      widths_.push_back(width);
      Format(line0, cur);
      widths_.pop_back();
      line0 = cur;
    }
    WriteLines(line0, line1);
  }

 private:
  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        // The subtraction can't wrap: each width on the stack is the maximum over a block that
        // holds this line, plus the padding.
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  std::string& out_;
  std::vector<size_t> widths_;
};

}  // namespace

std::string TabWriter::Flush() {
  std::vector<Line> lines(1);
  size_t start = 0;
  for (size_t i = 0; i < buf_.size(); ++i) {
    char c = buf_[i];
    if (c != '\t' && c != '\v' && c != '\n') continue;
    std::string_view text(buf_.data() + start, i - start);
    lines.back().push_back(Cell{text, RuneCount(text)});
    start = i + 1;
    if (c == '\n') lines.emplace_back();
  }
  std::string_view rest(buf_.data() + start, buf_.size() - start);
  // The text after the last separator is a cell even when empty. After a final '\n' it forms an
  // extra line, which is what makes WriteLines put that newline back.
  lines.back().push_back(Cell{rest, RuneCount(rest)});

  std::string out;
  out.reserve(buf_.size() + buf_.size() / 2);
  Formatter(lines, out).Format(0, lines.size());
  buf_.clear();
  return out;
}

}  // namespace halyx::base
