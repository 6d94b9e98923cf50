#include "audit/sinks/sink.h"

#include "base/log.h"

namespace halyx::sinks {

base::Status Buffer::Push(std::string_view line) {
  std::lock_guard lock(mu_);
  return pushLocked(line);
}

base::Status Buffer::pushLocked(std::string_view line) {
  auto size = static_cast<int64_t>(line.size());
  if ((maxLines_ > 0 && static_cast<int64_t>(lines_.size()) >= maxLines_) ||
      (maxBytes_ > 0 && bytes_ + size > maxBytes_)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(base::Error(ErrBufferFull));
  }
  lines_.emplace_back(line);
  bytes_ += size;
  return base::Ok();
}

std::vector<std::string> Buffer::DrainLines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(lines_);
  bytes_ = 0;
  return out;
}

size_t Buffer::Requeue(std::string_view sink_name, std::vector<std::string> lines) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& line : lines) {
      auto size = static_cast<int64_t>(line.size());
      if ((maxLines_ > 0 && static_cast<int64_t>(lines_.size()) >= maxLines_) ||
          (maxBytes_ > 0 && bytes_ + size > maxBytes_)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        ++dropped;
        continue;
      }
      bytes_ += size;
      lines_.push_back(std::move(line));
    }
  }
  if (dropped > 0) {
    base::log::Error("audit sink dropped records on requeue (buffer full)",
                     {{"sink", sink_name}, {"dropped", dropped}, {"of", lines.size()}});
  }
  return dropped;
}

}  // namespace halyx::sinks
