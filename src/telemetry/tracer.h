// The gateway's spans: W3C trace and span IDs, typed attributes kept in memory, and an ending
// that hands the finished span to the provider's processors (which batch and export them).
// Without a processor nobody would see a span, so spans do not record: no IDs, no clock, no
// attributes; such a span carries its parent's context on, so a trace passes through unbroken.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace halyx::telemetry {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

using AttrValue = std::variant<std::string, int64_t, bool>;
using Attribute = std::pair<std::string, AttrValue>;

// W3C trace flags: the one defined bit.
inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID traceID{};
  SpanID spanID{};
  uint8_t flags = 0;       // W3C trace flags
  std::string traceState;  // W3C tracestate, carried on unchanged
  bool remote = false;     // taken from another process's headers
  bool valid() const;
  bool sampled() const { return (flags & kFlagSampled) != 0; }
};

// A W3C traceparent header ("00-<trace>-<span>-<flags>") with its tracestate, or absent when the
// traceparent is missing or malformed. A tracestate that is too long or holds anything but
// printable ASCII is dropped, the traceparent kept.
std::optional<SpanContext> ParseTraceParent(std::string_view traceparent,
                                            std::string_view tracestate);
// The traceparent header value of a valid context; empty for an invalid one.
std::string FormatTraceParent(const SpanContext& ctx);

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3 };

// A finished span as processors see it.
struct SpanData {
  std::string name;
  std::string tracer;
  SpanContext context;
  SpanID parentSpanID{};  // all zero for a root span
  bool parentRemote = false;
  SpanKind kind = SpanKind::kInternal;
  base::Time start;
  base::Time end;
  std::vector<Attribute> attributes;  // in the order first set; a repeated key keeps its place
};

// Receives every span when it ends, from whichever thread ends it.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Delivers what is queued, until the deadline at the latest, and stops taking spans. Fails when
  // spans were lost on the way (an export failed or the deadline cut it short).
  virtual base::Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return base::Ok();
  }
  // Spans received but never delivered (queue full, export failed or cut short).
  virtual uint64_t Dropped() const { return 0; }
};

// One span. Setting attributes is safe from any thread; the span ends once (End, or when it is
// destroyed) and later changes are ignored. A span that does not record (its provider has no
// processor) ignores every change, has an invalid context and no attributes.
class Span {
 public:
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void SetString(std::string_view key, std::string_view value);
  void SetInt(std::string_view key, int64_t value);
  void SetBool(std::string_view key, bool value);
  void End();

  bool IsRecording() const { return recording_; }
  const SpanContext& Context() const { return data_.context; }
  const std::string& Name() const { return data_.name; }
  // The current value of an attribute (tests and logging).
  std::optional<AttrValue> Attr(std::string_view key) const;
  std::vector<Attribute> Attributes() const;

 private:
  friend class Tracer;
  Span(SpanData data, std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs,
       std::function<base::Time()> now);
  // A span that records nothing, with the given context (possibly invalid).
  Span(std::string name, SpanContext context);
  void set(std::string_view key, AttrValue value);

  const bool recording_ = true;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
  std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs_;
  std::function<base::Time()> now_;
};

class TracerProvider;

// Starts spans; cheap to copy, safe to share.
class Tracer {
 public:
  // A root span (parent absent or invalid) gets a fresh trace ID and is sampled; a child follows
  // its parent's sampling decision, and an unsampled one does not record but has its own ID.
  // Without processors the span does not record and carries the parent's context.
  std::unique_ptr<Span> Start(std::string name, const SpanContext* parent = nullptr,
                              SpanKind kind = SpanKind::kInternal) const;
  const std::string& Name() const { return name_; }

 private:
  friend class TracerProvider;
  Tracer(std::string name, std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs,
         std::function<base::Time()> now);
  std::string name_;
  std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs_;
  std::function<base::Time()> now_;
};

class TracerProvider {
 public:
  explicit TracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors = {},
                          std::function<base::Time()> now = {});
  std::shared_ptr<Tracer> GetTracer(std::string name) const;
  // Shuts every processor down, in order, each delivering what it holds until the deadline;
  // returns the first processor's failure. Only the first call does anything.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline =
                    std::chrono::steady_clock::time_point::max());
  // Spans lost by all processors together.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs_;
  std::function<base::Time()> now_;
  std::once_flag shutdown_;
};

// Keeps every ended span in memory, for tests.
class InMemoryProcessor : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override;
  std::vector<SpanData> Spans() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

// The value of an attribute in a finished span, or absent.
std::optional<AttrValue> FindAttr(const SpanData& span, std::string_view key);

}  // namespace halyx::telemetry
