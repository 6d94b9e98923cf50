// The stdio bridge's input: lines read with blocking calls, bounded by the message limit.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace halyx::stdiobridge::internal {

// Reads lines from the input with blocking calls (run off the loop); a byte on the wake pipe
// ends a wait for input at once.
class LineReader {
 public:
  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // The next line without its line end (a final "\r" removed), nullopt at the end of input.
  base::Result<std::optional<std::string>> Next();

 private:
  int fd_;
  int wake_fd_;
  std::string buf_;
  size_t start_ = 0;    // first byte of buf_ not yet returned
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace halyx::stdiobridge::internal
