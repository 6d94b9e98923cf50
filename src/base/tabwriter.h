// A column-aligning table writer: cells end with '\t', rows with '\n'. Each column is as wide as
// its widest cell plus two blanks; the text after a row's last tab is not padded. Like Go's
// text/tabwriter with minwidth 0, padding 2, padchar ' ': a column block spans consecutive rows
// that have a cell in that column.
#pragma once

#include <string>
#include <string_view>

namespace halyx::base {

class TabWriter {
 public:
  void Write(std::string_view text) { buf_.append(text); }
  // Returns the aligned text of everything written so far and clears the buffer.
  std::string Flush();

 private:
  std::string buf_;
};

}  // namespace halyx::base
