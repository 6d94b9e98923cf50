/*
 * Limits warnings about failed forwarding by counting failures per upstream and kind. Record
 * either claims the right to write the next line or adds to the pending count; Flush writes counts
 * whose interval has passed. Both claim a line by a compare-and-exchange on nextLine, so
 * concurrent callers do not write the same one twice. No timer is started here: a held-back count
 * waits for a later failure or a call to Flush.
 */
#include "proxy/failure_log.h"

#include <chrono>

#include "base/log.h"
#include "base/url_mask.h"

namespace halyx::proxy {

namespace {

// Indexed by the value of FailureKind, so the order must follow the enum, and a new kind needs its
// word here and a higher kFailureKinds.
constexpr std::string_view kWords[kFailureKinds] = {
    "upstream_unreachable", "upstream_invalid", "upstream_too_large", "upstream_read",
    "sse_truncated"};

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Quotes and angle brackets count as ends because error texts often wrap an address in them.
bool EndsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

}  // namespace

std::string_view FailureKindWord(FailureKind kind) { return kWords[static_cast<size_t>(kind)]; }

std::optional<FailureKind> FailureKindOf(std::string_view word) {
  for (size_t i = 0; i < kFailureKinds; ++i) {
    if (kWords[i] == word) return static_cast<FailureKind>(i);
  }
  return std::nullopt;
}

std::string MaskURLsIn(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    size_t begin = sep;
    while (begin > done && SchemeChar(text[begin - 1])) --begin;
    if (begin == sep) continue;  // no scheme before it
    size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    out.append(text, done, begin - done);
    out += base::MaskURL(text.substr(begin, end - begin));
    done = end;
    // The loop step adds 3, so the next search starts exactly at end.
    sep = end - 3;
  }
  out.append(text, done);
  return out;
}

FailureLog::FailureLog(const std::vector<std::string>& upstreams, base::Duration interval,
                       NowFn now)
    : interval_(interval.count()), now_(std::move(now)) {
  for (const auto& name : upstreams) {
    // A repeated name keeps its first slot, so its failures share one set of counters.
    if (index_.contains(name)) continue;
    index_.emplace(name, table_.size());
    // Held by pointer because the atomics and the mutex inside cannot be moved when the vector
    // grows.
    auto u = std::make_unique<Upstream>();
    u->name = name;
    table_.push_back(std::move(u));
  }
}

// With a 10 s interval, failures at 0, 3, 7 and 12 s give a line at 0 with count 1 and one at 12
// with count 3. Without the failure at 12, a Flush from 10 s on writes count 2 with the text kept
// at 3 s.
void FailureLog::Record(std::string_view upstream, FailureKind kind, std::string_view err) {
  auto it = index_.find(upstream);
  if (it == index_.end()) return;
  Upstream& u = *table_[it->second];
  Entry& e = u.kinds[static_cast<size_t>(kind)];
  const int64_t now = now_ ? now_()
                           : std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t next = e.nextLine.load(std::memory_order_relaxed);
  // nextLine starts at the lowest value, so the first failure is due at once. A thread that loses
  // the exchange falls through and is counted instead.
  if (now >= next && e.nextLine.compare_exchange_strong(next, now + interval_)) {
    const uint64_t count = e.pending.exchange(0, std::memory_order_acquire) + 1;
    e.keepErr.store(true, std::memory_order_relaxed);
    Emit(u.name, kind, count, MaskURLsIn(err));
    return;
  }
  // The plain load spares the usual path a write to shared memory; the exchange then picks one
  // thread to keep its text.
  if (e.keepErr.load(std::memory_order_relaxed) &&
      e.keepErr.exchange(false, std::memory_order_relaxed)) {
    // Masked before the lock is taken, which keeps the locked part short and means the stored text
    // needs no masking in Flush.
    std::string masked = MaskURLsIn(err);
    std::lock_guard lock(e.mu);
    e.err = std::move(masked);
  }
  // Counted only once its text is kept, so a line that Flush writes for it has the text.
  e.pending.fetch_add(1, std::memory_order_release);
}

void FailureLog::Flush() {
  const int64_t now = now_ ? now_()
                           : std::chrono::steady_clock::now().time_since_epoch().count();
  for (auto& u : table_) {
    for (size_t k = 0; k < kFailureKinds; ++k) {
      Entry& e = u->kinds[k];
      if (e.pending.load(std::memory_order_acquire) == 0) continue;
      int64_t next = e.nextLine.load(std::memory_order_relaxed);
      if (now < next || !e.nextLine.compare_exchange_strong(next, now + interval_)) continue;
      const uint64_t count = e.pending.exchange(0, std::memory_order_acquire);
      e.keepErr.store(true, std::memory_order_relaxed);
      // Another thread may have taken the count since the check above, and a line standing for no
      // failures would mislead.
      if (count == 0) continue;
      std::string err;
      {
        // The text is copied out so that the lock is not held while the line is logged.
        std::lock_guard lock(e.mu);
        err = e.err;
      }
      Emit(u->name, static_cast<FailureKind>(k), count, err);
    }
  }
}

void FailureLog::Emit(const std::string& upstream, FailureKind kind, uint64_t count,
                      std::string_view err) {
  base::log::Warn("upstream request failed", {{"upstream", upstream},
                                              {"kind", FailureKindWord(kind)},
                                              {"count", count},
                                              {"err", err}});
}

}  // namespace halyx::proxy
