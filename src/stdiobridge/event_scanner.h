// The stdio bridge's reading of an upstream event stream: the data of each complete frame, from
// bytes as they arrive. Its own header so that it can be driven without a connection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "stdiobridge/bridge.h"

namespace halyx::stdiobridge::internal {

// An event-stream parser: gives the data of each complete frame.
class EventScanner {
 public:
  // Appends bytes; complete frames' data go to `out`.
  template <class F>
  base::Status Feed(std::string_view bytes, F&& out) {
    pending_.append(bytes);
    size_t pos = 0;
    for (;;) {
      const size_t end = pending_.find_first_of("\r\n", pos);
      if (end == std::string::npos) break;
      // A "\r" at the very end may be the first half of "\r\n": wait for the next byte.
      if (pending_[end] == '\r' && end + 1 == pending_.size()) break;
      std::string_view line(pending_.data() + pos, end - pos);
      pos = end + ((pending_[end] == '\r' && pending_[end + 1] == '\n') ? 2 : 1);
      if (line.empty()) {
        if (!data_.empty()) {
          data_.pop_back();  // the "\n" after the last data line
          std::string frame = std::move(data_);
          data_.clear();
          if (auto st = out(std::move(frame)); !st) return st;
        }
        continue;
      }
      if (line.front() == ':') continue;
      std::string_view field = line, value;
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      }
      if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
      }
    }
    pending_.erase(0, pos);
    if (pending_.size() + data_.size() > kMaxMessage) {
      return base::Fail("upstream event exceeds {} byte limit", kMaxMessage);
    }
    return base::Ok();
  }

 private:
  std::string pending_;
  std::string data_;
};

}  // namespace halyx::stdiobridge::internal
