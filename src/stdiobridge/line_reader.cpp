/*
 * Splits blocking input into lines over one buffer kept between calls: Next serves buffered lines
 * first, and polls the input and the wake pipe together only when no full line is left.
 */
#include "stdiobridge/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stdiobridge/bridge.h"

namespace halyx::stdiobridge::internal {

base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    // The search resumes after the bytes already ruled out, so a long line arriving in pieces is
    // not rescanned.
    if (auto nl = buf_.find('\n', start_ + scanned_); nl != std::string::npos) {
      if (nl + 1 - start_ > kMaxMessage) return base::Fail(base::Error(ErrLineTooLong));
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ >= kMaxMessage) return base::Fail(base::Error(ErrLineTooLong));
    if (eof_) {
      if (scanned_ == 0) return std::optional<std::string>();
      // A last line without a line feed still counts.
      std::string line = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The lines already returned go once per read, not once per line.
    buf_.erase(0, start_);
    start_ = 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read input: {}", std::strerror(errno));
    }
    // The wake byte is left unread, so later waits end at once too.
    if (fds[1].revents != 0) return base::Fail(base::Error(ErrCancelled));
    char chunk[64 * 1024];
    // Fewer than kMaxMessage bytes are buffered here, so want is at least 2 and a zero result
    // means end of input.
    const size_t want = std::min(sizeof chunk, kMaxMessage + 1 - buf_.size());
    const ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail("read input: {}", std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
}

}  // namespace halyx::stdiobridge::internal
