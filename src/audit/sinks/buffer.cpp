#include "audit/sinks/sink.h"

#include "base/log.h"

namespace halyx::sinks {

base::Status Buffer::Push(const Line& line) {
  auto size = static_cast<int64_t>(line->size());
  std::lock_guard lock(mu_);
  if ((maxLines_ > 0 && static_cast<int64_t>(lines_.size()) >= maxLines_) ||
      (maxBytes_ > 0 && bytes_ + size > maxBytes_)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(base::Error(ErrBufferFull));
  }
  lines_.push_back(line);
  bytes_ += size;
  buffered_.store(lines_.size(), std::memory_order_relaxed);
  return base::Ok();
}

std::vector<Line> Buffer::DrainLines() {
  std::lock_guard lock(mu_);
  std::vector<Line> out;
  out.swap(lines_);
  bytes_ = 0;
  buffered_.store(0, std::memory_order_relaxed);
  return out;
}

size_t Buffer::Requeue(std::string_view sink_name, std::vector<Line> lines) {
  // The drained lines are older than any that arrived during the flush, so they go back in
  // front: a sink delivers its lines in the order the writer produced them. Those that no longer
  // fit are dropped, the newest of them first.
  size_t kept = 0;
  const size_t of = lines.size();
  {
    std::lock_guard lock(mu_);
    int64_t bytes = bytes_;
    int64_t count = static_cast<int64_t>(lines_.size());
    for (const auto& line : lines) {
      auto size = static_cast<int64_t>(line->size());
      if ((maxLines_ > 0 && count >= maxLines_) || (maxBytes_ > 0 && bytes + size > maxBytes_)) {
        break;
      }
      bytes += size;
      ++count;
      ++kept;
    }
    lines.resize(kept);
    lines.insert(lines.end(), std::make_move_iterator(lines_.begin()),
                 std::make_move_iterator(lines_.end()));
    lines_.swap(lines);
    bytes_ = bytes;
    buffered_.store(lines_.size(), std::memory_order_relaxed);
    dropped_.fetch_add(of - kept, std::memory_order_relaxed);
  }
  const size_t dropped = of - kept;
  if (dropped > 0) {
    base::log::Error("audit sink dropped records on requeue (buffer full)",
                     {{"sink", sink_name}, {"dropped", dropped}, {"of", of}});
  }
  return dropped;
}

}  // namespace halyx::sinks
