// Warnings about forwarding that failed, without one line per request: at most one line per
// upstream and error kind per interval, carrying how many failures it stands for. The table is
// fixed when built (the configured upstreams times the kinds), so a failure costs one atomic
// increment and no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace halyx::proxy {

enum class FailureKind : uint8_t {
  kUpstreamUnreachable,
  kUpstreamInvalid,
  kUpstreamTooLarge,
  kUpstreamRead,
  kSSETruncated,
};
inline constexpr size_t kFailureKinds = 5;

// The error-kind word of a kind, as the audit record writes it.
std::string_view FailureKindWord(FailureKind kind);
// The kind of an error-kind word; nullopt for words that are not forwarding failures.
std::optional<FailureKind> FailureKindOf(std::string_view word);

// `text` with every URL in it masked (base::MaskURL): errors may quote the address they failed on.
std::string MaskURLsIn(std::string_view text);

class FailureLog {
 public:
  // Monotonic nanoseconds; the steady clock unless a test injects one.
  using NowFn = std::function<int64_t()>;
  static constexpr base::Duration kDefaultInterval = std::chrono::seconds(10);

  explicit FailureLog(const std::vector<std::string>& upstreams,
                      base::Duration interval = kDefaultInterval, NowFn now = {});

  // One failed exchange. The first failure of an upstream and kind is logged at once, later ones
  // once the interval since the previous line has passed, with the count since that line.
  // Upstreams that are not in the table are ignored.
  void Record(std::string_view upstream, FailureKind kind, std::string_view err);
  // Logs the counts that were held back when no later failure came to log them.
  void Flush();

 private:
  struct Entry {
    std::atomic<uint64_t> pending{0};
    std::atomic<int64_t> nextLine{INT64_MIN};
    // Set by each line: the next failure keeps its text for a line that Flush may write.
    std::atomic<bool> keepErr{false};
    std::mutex mu;  // taken at most once per line: keeping the text and writing it
    std::string err;
  };
  struct Upstream {
    std::string name;
    std::array<Entry, kFailureKinds> kinds;
  };

  void Emit(const std::string& upstream, FailureKind kind, uint64_t count, std::string_view err);

  const int64_t interval_;
  const NowFn now_;
  std::vector<std::unique_ptr<Upstream>> table_;
  std::map<std::string, size_t, std::less<>> index_;
};

}  // namespace halyx::proxy
