// The gateway's spans: W3C trace and span IDs, typed attributes kept in memory, and an ending
// that hands the finished span to the provider's processors. Export arrives with the processors;
// without one nobody would see a span, so spans do not record: no IDs, no clock, no attributes.
#pragma once

#include <array>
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

struct SpanContext {
  TraceID traceID{};
  SpanID spanID{};
  bool valid() const;
};

// A finished span as processors see it.
struct SpanData {
  std::string name;
  std::string tracer;
  SpanContext context;
  SpanID parentSpanID{};  // all zero for a root span
  base::Time start;
  base::Time end;
  std::vector<Attribute> attributes;  // in the order first set; a repeated key keeps its place
};

// Receives every span when it ends, from whichever thread ends it.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Delivers what is queued and stops taking spans.
  virtual void Shutdown() {}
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
  // A span that records nothing.
  explicit Span(std::string name);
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
  // A root span (parent absent or invalid) gets a fresh trace ID. Without processors the span
  // does not record.
  std::unique_ptr<Span> Start(std::string name, const SpanContext* parent = nullptr) const;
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
  // Shuts every processor down, in order; idempotent.
  void Shutdown();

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
