// Helpers the sinks share inside the package.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "audit/sinks/sink.h"
#include "base/error.h"

namespace halyx::sinks {

// The lines one flush drained. Those not marked delivered (or dropped) go back into the buffer
// when it is destroyed, however the flush ends: an error, a cancellation, an exception.
class Pending {
 public:
  Pending(Buffer& buffer, std::string_view sink_name)
      : buffer_(buffer), name_(sink_name), lines(buffer.DrainLines()) {}
  ~Pending() {
    if (done >= lines.size()) return;
    std::vector<Line> rest(std::make_move_iterator(lines.begin() + done),
                           std::make_move_iterator(lines.end()));
    buffer_.Requeue(name_, std::move(rest));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // lines[from, to) concatenated.
  std::string Join(size_t from, size_t to) const {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += lines[i]->size();
    std::string out;
    out.reserve(n);
    for (size_t i = from; i < to; ++i) out += *lines[i];
    return out;
  }

 private:
  Buffer& buffer_;
  std::string_view name_;

 public:
  std::vector<Line> lines;
  size_t done = 0;  // lines[0, done) need no requeue
};

// Go's context errors, which the sinks' flush errors carry.
inline const base::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const base::Sentinel ErrCanceled{"context canceled"};

// Waits until `until` or the deadline, whichever is first; the deadline or a cancellation of the
// calling coroutine ends the wait with the matching error.
boost::asio::awaitable<base::Status> WaitUntil(std::chrono::steady_clock::time_point until,
                                               Deadline deadline);

// The reason phrase of an HTTP status ("Service Unavailable"), empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace halyx::sinks
