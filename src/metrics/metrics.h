// The gateway's Prometheus metrics. Recording is lock-free: every series is a set of relaxed
// atomic cells, one per thread shard, summed at scrape time. A label combination is interned
// once (under a lock, the first time any thread sees it) and then found through a per-thread
// cache. Label values are bounded so that clients cannot grow the series without limit: unknown
// methods and actions become "other", and so does any value past a family's capacity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::metrics {

// What one remote audit sink reports at scrape time.
struct SinkStats {
  std::string type;  // "webhook", "kafka", ...
  size_t index = 0;  // its place in audit.sinks
  uint64_t buffered = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  uint64_t flush_failures = 0;
};

struct Options {
  // Tool names as labels (halyx_tool_calls_total); off by default, they come from clients.
  bool tool_labels = false;
  // Distinct tool names that get their own label value; later ones count as "other".
  size_t max_tools = 100;
};

class Registry {
 public:
  explicit Registry(Options opts = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void SetOptions(Options opts);

  // One finished POST /mcp: method ("" before the message was parsed), the recorded action,
  // the HTTP status, the upstream it went to ("" when none) and the tool of a tools/call.
  void RecordRequest(std::string_view method, std::string_view action, int status,
                     std::string_view upstream, std::string_view tool,
                     std::chrono::nanoseconds took);
  // The upstream exchange up to its reply headers.
  void RecordUpstream(std::string_view upstream, std::chrono::nanoseconds took);
  void RecordUpstreamError(std::string_view upstream, std::string_view kind);
  // "input" (the per-address limit) or "policy" (a rate_limit rule).
  void RecordRateLimited(std::string_view limit);
  // A rate-limit decision the store could not make.
  void RecordStoreUnavailable();
  void RecordAuth(std::string_view result);
  void RecordAuditLine();
  void RecordAuditFailure();
  void RecordReload(bool ok);
  void AddInFlight(int64_t delta);
  void AddStreamsOpen(int64_t delta);

  // Read at every scrape; replaced whenever the sink manager changes.
  void SetSinkSource(std::function<std::vector<SinkStats>()> source);

  // The whole exposition in the text format (version 0.0.4).
  std::string Scrape() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's registry, which the gateway's packages record into.
Registry& Default();

// The label value a method gets: itself when MCP defines it (or it is the gateway's "response"),
// "none" when empty, "other" otherwise.
std::string_view MethodLabel(std::string_view method);
// Likewise for the audit action words.
std::string_view ActionLabel(std::string_view action);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Holds a gauge up by one for its lifetime.
class GaugeHold {
 public:
  GaugeHold(Registry& r, void (Registry::*add)(int64_t)) : r_(r), add_(add) { (r_.*add_)(1); }
  ~GaugeHold() { (r_.*add_)(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Registry& r_;
  void (Registry::*add_)(int64_t);
};

}  // namespace halyx::metrics
