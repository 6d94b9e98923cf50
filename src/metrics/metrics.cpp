/*
 * Counts gateway events in memory and renders them as Prometheus text on demand. A recording call
 * reduces its arguments to label values, and Slot turns those into a cell number through a
 * per-thread cache, falling back to Intern under the mutex. The call then adds to that cell in its
 * own thread's shard without a lock. Scrape has Collect sum the shards for each series and append
 * the audit sinks' figures, the build data and values read from /proc. Cell numbers are handed out
 * once and never reused, which is what lets threads cache them.
 */
#include "metrics/metrics.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "base/build_info.h"

namespace halyx::metrics {

namespace {

using prometheus::MetricType;

// Cells of every series, one copy per shard; a thread always adds to its own shard, so threads
// seldom share a cache line, and a scrape sums the shards.
constexpr size_t kShards = 8;
// Cells per shard, shared by the families. With the capacities in Defs() used up, 3553 of the 4095
// usable cells are taken (kUpstreamDuration alone takes 64 * 17 = 1088), so 542 remain for a
// larger max_tools or a new family before Intern returns kSpill.
constexpr uint32_t kSlots = 4096;
// Slot 0 takes what finds no room; it is never reported.
constexpr uint32_t kSpill = 0;

// Latency buckets in seconds, from a fast local tool call to the upstream exchange timeout.
constexpr std::array<double, 15> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,      2.5,    5,    10,    30,    60};
// A histogram's cells: one per bucket, one for +Inf, then the sum in nanoseconds.
constexpr uint32_t kHistogramCells = kBuckets.size() + 2;

// The value indexes Defs() and perFamily and is the first byte of an interning key, so the order
// here must match the entries of Defs(). kFamilies stays last because it sizes those arrays.
enum Fam : uint8_t {
  kRequests,
  kRequestDuration,
  kUpstreamDuration,
  kInFlight,
  kUpstreamErrors,
  kRateLimited,
  kAuth,
  kAuditLines,
  kAuditFailures,
  kReloads,
  kReloadFailures,
  kStreamsOpen,
  kTools,
  kStoreUnavailable,
  kFamilies,
};

// Label names are paired by position with the values given to Slot. The capacity counts the
// overflow series: with 4, three sets of values get a series of their own and the fourth place is
// "other".
struct FamilyDef {
  const char* name;
  const char* help;
  MetricType type;
  std::vector<std::string> labels;
  size_t capacity;  // series before values become "other"
};

// Built on the first call and constant afterwards, so it is read without a lock. The 101 of kTools
// does not bound that family; Intern uses maxTools + 1 there.
const std::array<FamilyDef, kFamilies>& Defs() {
  static const std::array<FamilyDef, kFamilies> defs = {{
      {"halyx_requests_total", "Requests to /mcp by method, recorded action, HTTP status and upstream.",
       MetricType::Counter, {"method", "action", "status", "upstream"}, 2048},
      {"halyx_request_duration_seconds", "Time from a request's arrival to its reply's end.",
       MetricType::Histogram, {}, 1},
      {"halyx_upstream_duration_seconds", "Time from sending a message upstream to its reply headers.",
       MetricType::Histogram, {"upstream"}, 64},
      {"halyx_requests_in_flight", "Requests to /mcp being served now.", MetricType::Gauge, {}, 1},
      {"halyx_upstream_errors_total", "Failed upstream exchanges by upstream and error kind.",
       MetricType::Counter, {"upstream", "kind"}, 256},
      {"halyx_rate_limited_total", "Requests refused by a rate limit (input or policy).",
       MetricType::Counter, {"limit"}, 4},
      {"halyx_authentications_total", "Authentication results by result word.",
       MetricType::Counter, {"result"}, 32},
      {"halyx_audit_lines_total", "Audit lines written to the audit file.", MetricType::Counter, {}, 1},
      {"halyx_audit_write_failures_total", "Audit records lost (not serialisable or not written).",
       MetricType::Counter, {}, 1},
      {"halyx_reloads_total", "Configuration reloads attempted.", MetricType::Counter, {}, 1},
      {"halyx_reload_failures_total", "Configuration reloads that failed and changed nothing.",
       MetricType::Counter, {}, 1},
      {"halyx_event_streams_open", "Upstream event streams being relayed now.", MetricType::Gauge,
       {}, 1},
      {"halyx_tool_calls_total", "Tool calls by tool name (the first names seen; later ones as other).",
       MetricType::Counter, {"tool"}, 101},
      {"halyx_rate_limit_store_unavailable_total",
       "Rate-limit decisions made without the store (it failed or timed out): allowed or refused "
       "as fail_open says.",
       MetricType::Counter, {}, 1},
  }};
  return defs;
}

// Names that keep their own label. A name added here can add one kRequests series for each
// combination of action, status and upstream it is seen with.
constexpr std::array<std::string_view, 24> kMethods = {
    "initialize",
    "ping",
    "tools/list",
    "tools/call",
    "resources/list",
    "resources/read",
    "resources/templates/list",
    "resources/subscribe",
    "resources/unsubscribe",
    "prompts/list",
    "prompts/get",
    "completion/complete",
    "logging/setLevel",
    "roots/list",
    "sampling/createMessage",
    "elicitation/create",
    "notifications/initialized",
    "notifications/cancelled",
    "notifications/progress",
    "notifications/roots/list_changed",
    "notifications/message",
    "tasks/get",
    "tasks/list",
    "response",
};

// A word missing here is still counted, but under "other".
constexpr std::array<std::string_view, 11> kActions = {
    "allow",     "deny",        "redact",       "strip_app", "rate_limit_blocked", "deny_frame",
    "redact_frame", "reject", "forward_response", "synthesized", "log",
};

// The alignment starts each shard on its own cache line, so the last cells of one and the first of
// the next do not share one. A shard is 4096 * 8 bytes; the eight take 256 KiB per registry.
struct alignas(64) Shard {
  std::array<std::atomic<uint64_t>, kSlots> cells{};
};

// One catalog entry: the label values in the order of the family's label names, and the first of
// the series' cells.
struct Series {
  Fam fam;
  std::vector<std::string> values;
  uint32_t slot;
};

// is_transparent lets the maps be searched with a string_view, so a lookup builds no temporary
// string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Starts at 1 because an owner of 0 marks a ThreadCache not yet used. A fresh number per registry
// keeps a cache filled for a destroyed one from passing as that of a new one at the same address.
std::atomic<uint64_t> nextRegistryID{1};
std::atomic<uint32_t> nextShard{0};

// Threads take shards in turn on their first call and keep them; the ninth shares shard 0 with the
// first. Sharing costs speed, not counts, as the cells are atomic.
uint32_t ThreadShard() {
  thread_local const uint32_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Each thread's view of the interned series of the registry it last recorded into.
struct ThreadCache {
  uint64_t owner = 0;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> slots;
  // Scratch space for Slot, kept between calls so that building a key seldom allocates.
  std::string key;
};
// Keys past this are dropped wholesale: a flood of new tool names must not grow every thread.
constexpr size_t kThreadCacheMax = 4096;

// The count is already in nanoseconds; the work here is the clamp. A negative duration cast to
// unsigned would add nearly 2^64 to the histogram's sum.
uint64_t SecondsToNanos(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

// The status label; a code outside HTTP's range cannot come from us, but stays bounded anyway.
std::string_view StatusLabel(int status, std::array<char, 4>& buf) {
  if (status < 100 || status > 599) return "other";
  buf[0] = static_cast<char>('0' + status / 100);
  buf[1] = static_cast<char>('0' + status / 10 % 10);
  buf[2] = static_cast<char>('0' + status % 10);
  // The view points into the caller's buffer, which must live until Slot has copied the label into
  // its key.
  return {buf.data(), 3};
}

// Returns the number after "<field>:", or 0 when the file cannot be read or has no such line.
uint64_t ReadProcStatus(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow at once, so a field whose name merely begins with the one sought does
    // not match.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      // strtoull skips the blanks after the colon and stops at a unit such as "kB".
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

uint64_t CountOpenFiles() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries; the others are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the directory stream's own descriptor
}

prometheus::ClientMetric Labelled(const std::vector<std::string>& names,
                                  const std::vector<std::string>& values) {
  prometheus::ClientMetric m;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    m.label.push_back({names[i], values[i]});
  }
  return m;
}

prometheus::MetricFamily Family(std::string name, std::string help, MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

}  // namespace

// Clients choose the method, so an unknown one must not create a series of its own. The result
// points to static text, not into the argument.
std::string_view MethodLabel(std::string_view method) {
  if (method.empty()) return "none";
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "other";
}

std::string_view ActionLabel(std::string_view action) {
  if (action.empty()) return "none";
  for (std::string_view a : kActions) {
    if (a == action) return a;
  }
  return "other";
}

// The id, switches and shards are used without the lock; the members after mu are read and written
// only under it.
struct Registry::Impl {
  const uint64_t id = nextRegistryID.fetch_add(1, std::memory_order_relaxed);
  std::atomic<bool> toolLabels{false};
  std::atomic<size_t> maxTools{100};
  std::unique_ptr<std::array<Shard, kShards>> shards = std::make_unique<std::array<Shard, kShards>>();

  mutable std::mutex mu;  // the catalog and the sink source; never taken on a cache hit
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> interned;
  std::vector<Series> series;
  std::array<size_t, kFamilies> perFamily{};
  // Cell 0 is kSpill, so real series start at 1.
  uint32_t nextSlot = 1;
  std::function<std::vector<SinkStats>()> sinkSource;

  // Relaxed order is enough: no other data is published through a cell, and the addition itself is
  // atomic.
  void Add(uint32_t slot, uint64_t n) {
    (*shards)[ThreadShard()].cells[slot].fetch_add(n, std::memory_order_relaxed);
  }

  // Not a snapshot: additions made while the shards are read may or may not be included. The sum
  // wraps modulo 2^64, which the gauges rely on.
  uint64_t Sum(uint32_t slot) const {
    uint64_t n = 0;
    for (const Shard& s : *shards) n += s.cells[slot].load(std::memory_order_relaxed);
    return n;
  }

  // The first cell of a series, interning it on first sight.
  uint32_t Slot(Fam fam, std::initializer_list<std::string_view> values) {
    // One cache per thread, shared by the registries that thread records into. Switching to
    // another registry empties it, since the same key may have a different cell there.
    thread_local ThreadCache cache;
    if (cache.owner != id) {
      cache.slots.clear();
      cache.owner = id;
    }
    std::string& key = cache.key;
    key.assign(1, static_cast<char>(fam));
    for (std::string_view v : values) {
      key += v;
      // The separator keeps {"ab", "c"} apart from {"a", "bc"}, which would otherwise give the
      // same key.
      key += '\x1f';
    }
    if (auto it = cache.slots.find(std::string_view(key)); it != cache.slots.end()) return it->second;
    const uint32_t slot = Intern(fam, key, values);
    // Only the shortcut is lost: the next use of a dropped key finds its cell again through
    // Intern.
    if (cache.slots.size() >= kThreadCacheMax) cache.slots.clear();
    cache.slots.emplace(key, slot);
    return slot;
  }

  // Finds or creates the series for a key under the lock. The returned cell may be the family's
  // overflow series or kSpill, and Slot caches either like any other.
  uint32_t Intern(Fam fam, std::string_view key, std::initializer_list<std::string_view> values) {
    std::lock_guard lock(mu);
    // A miss in the thread's cache often means only that another thread interned the key first;
    // creating it again would report the series twice.
    if (auto it = interned.find(key); it != interned.end()) return it->second;
    const FamilyDef& def = Defs()[fam];
    const size_t cap = fam == kTools ? maxTools.load(std::memory_order_relaxed) + 1 : def.capacity;
    std::vector<std::string> vals(values.begin(), values.end());
    std::string own(key);
    // With cap 101, the 100th name still gets its own series (99 + 1 < 101); after that the test
    // holds and new names share "other". Families with cap 1 have no labels to replace.
    if (perFamily[fam] + 1 >= cap && cap > 1) {
      // The last place of a full family is its overflow series: every value "other".
      std::string other(1, static_cast<char>(fam));
      // Same layout as the keys Slot builds, so values that really are "other" land in this series
      // too.
      for (size_t i = 0; i < vals.size(); ++i) other += "other\x1f";
      // Values past the capacity are not remembered: a flood of them must not grow the map.
      if (auto it = interned.find(other); it != interned.end()) return it->second;
      std::fill(vals.begin(), vals.end(), std::string("other"));
      own = std::move(other);
    }
    const uint32_t width = def.type == MetricType::Histogram ? kHistogramCells : 1;
    // No room is left, so nothing is entered in the catalog and the counts go to the unreported
    // cell.
    if (nextSlot + width > kSlots) return kSpill;
    const uint32_t slot = nextSlot;
    // A histogram takes 17 consecutive cells, which Observe and Collect address as offsets from
    // the first.
    nextSlot += width;
    ++perFamily[fam];
    series.push_back({fam, std::move(vals), slot});
    interned.emplace(std::move(own), slot);
    return slot;
  }

  void Observe(uint32_t slot, std::chrono::nanoseconds took) {
    // Without this return, a histogram that found no room would add to cells 0 to 16, most of
    // which belong to other series.
    if (slot == kSpill) return;
    const double secs = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the value, matching Prometheus' inclusive upper bounds:
    // 0.005 s and 0.003 s both go to index 2. Above 60 s the result is end(), index 15, the +Inf
    // cell.
    const auto* at = std::lower_bound(kBuckets.begin(), kBuckets.end(), secs);
    Add(slot + static_cast<uint32_t>(at - kBuckets.begin()), 1);
    Add(slot + kHistogramCells - 1, SecondsToNanos(took));
  }

  void Collect(std::vector<prometheus::MetricFamily>& out) const;
};

Registry::Registry(Options opts) : impl_(std::make_unique<Impl>()) {
  SetOptions(opts);
  // Series without labels exist from the start, so a scrape shows them at zero.
  for (Fam f : {kRequestDuration, kInFlight, kAuditLines, kAuditFailures, kReloads, kReloadFailures,
                kStreamsOpen}) {
    impl_->Slot(f, {});
  }
}

Registry::~Registry() = default;

void Registry::SetOptions(Options opts) {
  impl_->toolLabels.store(opts.tool_labels, std::memory_order_relaxed);
  // At least 1 keeps the limit in Intern at 2 or more. At 1 its overflow test would be switched
  // off and tool names would have no bound but the cells.
  impl_->maxTools.store(std::max<size_t>(opts.max_tools, 1), std::memory_order_relaxed);
}

void Registry::RecordRequest(std::string_view method, std::string_view action, int status,
                             std::string_view upstream, std::string_view tool,
                             std::chrono::nanoseconds took) {
  std::array<char, 4> buf{};
  const uint32_t slot = impl_->Slot(kRequests, {MethodLabel(method), ActionLabel(action),
                                                StatusLabel(status, buf),
                                                upstream.empty() ? "none" : upstream});
  impl_->Add(slot, 1);
  impl_->Observe(impl_->Slot(kRequestDuration, {}), took);
  // While tool labels are off no tool series is created, so names seen then do not use up places.
  if (!tool.empty() && impl_->toolLabels.load(std::memory_order_relaxed)) {
    impl_->Add(impl_->Slot(kTools, {tool}), 1);
  }
}

void Registry::RecordUpstream(std::string_view upstream, std::chrono::nanoseconds took) {
  impl_->Observe(impl_->Slot(kUpstreamDuration, {upstream.empty() ? "none" : upstream}), took);
}

void Registry::RecordUpstreamError(std::string_view upstream, std::string_view kind) {
  impl_->Add(impl_->Slot(kUpstreamErrors, {upstream.empty() ? "none" : upstream, kind}), 1);
}

void Registry::RecordRateLimited(std::string_view limit) {
  impl_->Add(impl_->Slot(kRateLimited, {limit}), 1);
}

void Registry::RecordStoreUnavailable() { impl_->Add(impl_->Slot(kStoreUnavailable, {}), 1); }

void Registry::RecordAuth(std::string_view result) { impl_->Add(impl_->Slot(kAuth, {result}), 1); }
void Registry::RecordAuditLine() { impl_->Add(impl_->Slot(kAuditLines, {}), 1); }
void Registry::RecordAuditFailure() { impl_->Add(impl_->Slot(kAuditFailures, {}), 1); }

// A failed reload counts in both families, so successes are the difference.
void Registry::RecordReload(bool ok) {
  impl_->Add(impl_->Slot(kReloads, {}), 1);
  if (!ok) impl_->Add(impl_->Slot(kReloadFailures, {}), 1);
}

// A negative delta wraps to a large unsigned number, and the sum wraps back: +1 in one shard and
// -1 (2^64 - 1) in another add up to 0. Arrival and end may thus be recorded by different threads.
void Registry::AddInFlight(int64_t delta) {
  impl_->Add(impl_->Slot(kInFlight, {}), static_cast<uint64_t>(delta));
}

void Registry::AddStreamsOpen(int64_t delta) {
  impl_->Add(impl_->Slot(kStreamsOpen, {}), static_cast<uint64_t>(delta));
}

// A scrape under way may still call the source it copied before the swap, so whatever the old one
// refers to must outlive that scrape.
void Registry::SetSinkSource(std::function<std::vector<SinkStats>()> source) {
  std::lock_guard lock(impl_->mu);
  impl_->sinkSource = std::move(source);
}

void Registry::Impl::Collect(std::vector<prometheus::MetricFamily>& out) const {
  const auto& defs = Defs();
  std::array<prometheus::MetricFamily, kFamilies> fams;
  for (size_t f = 0; f < kFamilies; ++f) fams[f] = Family(defs[f].name, defs[f].help, defs[f].type);
  std::function<std::vector<SinkStats>()> sinks;
  {
    // Holds back Intern, which may grow the series vector, but not threads whose series are
    // already cached.
    std::lock_guard lock(mu);
    sinks = sinkSource;
    for (const Series& s : series) {
      const FamilyDef& def = defs[s.fam];
      prometheus::ClientMetric m = Labelled(def.labels, s.values);
      switch (def.type) {
        case MetricType::Counter:
          m.counter.value = static_cast<double>(Sum(s.slot));
          break;
        case MetricType::Gauge:
          // The signed cast undoes the wrap-around of negative deltas, so a sum caught between a
          // -1 and its +1 shows as -1 and not as a huge number.
          m.gauge.value = static_cast<double>(static_cast<int64_t>(Sum(s.slot)));
          break;
        case MetricType::Histogram: {
          uint64_t cumulative = 0;
          for (uint32_t b = 0; b <= kBuckets.size(); ++b) {
            // The cells hold separate counts while Prometheus wants running totals: cells of 2, 1,
            // 0 are reported as 2, 3, 3.
            cumulative += Sum(s.slot + b);
            m.histogram.bucket.push_back(
                {cumulative, b < kBuckets.size() ? kBuckets[b] : std::numeric_limits<double>::infinity()});
          }
          // Taken from the same reads as the buckets, so the count equals the +Inf bucket even
          // while others record. The sum is read later and may be slightly ahead.
          m.histogram.sample_count = cumulative;
          m.histogram.sample_sum = static_cast<double>(Sum(s.slot + kHistogramCells - 1)) / 1e9;
          break;
        }
        default:
          break;
      }
      fams[s.fam].metric.push_back(std::move(m));
    }
  }
  for (auto& f : fams) {
    // Hides the family only; its counts stay and reappear when the option is turned on again.
    if (f.name == "halyx_tool_calls_total" && !toolLabels.load(std::memory_order_relaxed)) continue;
    out.push_back(std::move(f));
  }

  // Outside the lock: the source reads the sinks' own counters.
  auto buffered = Family("halyx_audit_sink_buffered_lines", "Lines a remote audit sink holds now.",
                         MetricType::Gauge);
  auto delivered = Family("halyx_audit_sink_delivered_total",
                          "Lines a remote audit sink delivered.", MetricType::Counter);
  auto dropped = Family("halyx_audit_sink_dropped_total", "Lines a remote audit sink dropped.",
                        MetricType::Counter);
  auto failures = Family("halyx_audit_sink_flush_failures_total",
                         "Flushes of a remote audit sink that failed.", MetricType::Counter);
  if (sinks) {
    for (const SinkStats& s : sinks()) {
      const std::vector<std::string> names = {"type", "index"};
      const std::vector<std::string> values = {s.type, std::to_string(s.index)};
      auto m = Labelled(names, values);
      m.gauge.value = static_cast<double>(s.buffered);
      buffered.metric.push_back(m);
      // A fresh metric for each family, so the gauge value set above is not carried into a
      // counter.
      m = Labelled(names, values);
      m.counter.value = static_cast<double>(s.delivered);
      delivered.metric.push_back(m);
      m = Labelled(names, values);
      m.counter.value = static_cast<double>(s.dropped);
      dropped.metric.push_back(m);
      m = Labelled(names, values);
      m.counter.value = static_cast<double>(s.flush_failures);
      failures.metric.push_back(std::move(m));
    }
  }
  // Added even without a source, then with no series in them.
  for (auto* f : {&buffered, &delivered, &dropped, &failures}) out.push_back(std::move(*f));

  auto build = Family("halyx_build_info", "The running build; always 1.", MetricType::Gauge);
  auto m = Labelled({"version", "commit"}, {base::build::kVersion, base::build::kVcsCommit});
  m.gauge.value = 1;
  build.metric.push_back(std::move(m));
  out.push_back(std::move(build));

  auto gauge = [&out](const char* name, const char* help, double v) {
    auto f = Family(name, help, MetricType::Gauge);
    prometheus::ClientMetric g;
    g.gauge.value = v;
    f.metric.push_back(std::move(g));
    out.push_back(std::move(f));
  };
  // The kernel gives VmRSS in units of 1024 bytes, hence the factor: 2048 becomes 2097152.
  gauge("halyx_process_resident_memory_bytes", "Resident memory of the process.",
        static_cast<double>(ReadProcStatus("VmRSS") * 1024));
  gauge("halyx_process_open_fds", "Open file descriptors of the process.",
        static_cast<double>(CountOpenFiles()));
  gauge("halyx_process_threads", "Threads of the process.",
        static_cast<double>(ReadProcStatus("Threads")));
}

// May run while other threads record; the text is built from Collect's copies, after the lock is
// released.
std::string Registry::Scrape() const {
  std::vector<prometheus::MetricFamily> fams;
  impl_->Collect(fams);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, fams);
  return std::move(out).str();
}

// Built on first use, with thread-safe initialisation guaranteed by the language, and destroyed at
// exit, so recording must have ended by then.
Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace halyx::metrics
