#include "telemetry/tracer.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"

namespace halyx::telemetry {

namespace {

template <size_t N>
std::array<uint8_t, N> randomID() {
  std::array<uint8_t, N> id{};
  // An all-zero ID is invalid in W3C trace context; draw again in the (astronomically rare) case.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto bytes = base::RandomBytes(N);
    if (bytes && bytes->size() == N) std::memcpy(id.data(), bytes->data(), N);
    if (std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; })) return id;
  }
  id[N - 1] = 1;
  return id;
}

}  // namespace

bool SpanContext::valid() const {
  auto nonzero = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
  };
  return nonzero(traceID) && nonzero(spanID);
}

Span::Span(SpanData data, std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs,
           std::function<base::Time()> now)
    : data_(std::move(data)), procs_(std::move(procs)), now_(std::move(now)) {}

Span::Span(std::string name) : recording_(false) { data_.name = std::move(name); }

Span::~Span() { End(); }

void Span::set(std::string_view key, AttrValue value) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (auto& [k, v] : data_.attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  data_.attributes.emplace_back(std::string(key), std::move(value));
}

// A span that does not record returns before anything is copied or locked.
void Span::SetString(std::string_view key, std::string_view value) {
  if (recording_) set(key, AttrValue(std::string(value)));
}
void Span::SetInt(std::string_view key, int64_t value) {
  if (recording_) set(key, AttrValue(value));
}
void Span::SetBool(std::string_view key, bool value) {
  if (recording_) set(key, AttrValue(value));
}

void Span::End() {
  if (!recording_) return;
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = now_();
    if (!procs_ || procs_->empty()) return;
    done = data_;
  }
  const auto& procs = *procs_;
  for (size_t i = 0; i < procs.size(); ++i) {
    procs[i]->OnEnd(i + 1 == procs.size() ? std::move(done) : done);
  }
}

std::optional<AttrValue> Span::Attr(std::string_view key) const {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : data_.attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<Attribute> Span::Attributes() const {
  std::lock_guard lock(mu_);
  return data_.attributes;
}

Tracer::Tracer(std::string name,
               std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> procs,
               std::function<base::Time()> now)
    : name_(std::move(name)), procs_(std::move(procs)), now_(std::move(now)) {}

std::unique_ptr<Span> Tracer::Start(std::string name, const SpanContext* parent) const {
  // Nobody would receive it: skip the random IDs and the clock.
  if (!procs_ || procs_->empty()) return std::unique_ptr<Span>(new Span(std::move(name)));
  SpanData d;
  d.name = std::move(name);
  d.tracer = name_;
  if (parent != nullptr && parent->valid()) {
    d.context.traceID = parent->traceID;
    d.parentSpanID = parent->spanID;
  } else {
    d.context.traceID = randomID<16>();
  }
  d.context.spanID = randomID<8>();
  d.start = now_();
  return std::unique_ptr<Span>(new Span(std::move(d), procs_, now_));
}

TracerProvider::TracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors,
                               std::function<base::Time()> now)
    : procs_(std::make_shared<const std::vector<std::shared_ptr<SpanProcessor>>>(
          std::move(processors))),
      now_(now ? std::move(now) : std::function<base::Time()>(base::Now)) {}

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string name) const {
  return std::shared_ptr<Tracer>(new Tracer(std::move(name), procs_, now_));
}

void TracerProvider::Shutdown() {
  std::call_once(shutdown_, [this] {
    for (const auto& p : *procs_) p->Shutdown();
  });
}

void InMemoryProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(span));
}

std::vector<SpanData> InMemoryProcessor::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

void InMemoryProcessor::Reset() {
  std::lock_guard lock(mu_);
  spans_.clear();
}

std::optional<AttrValue> FindAttr(const SpanData& span, std::string_view key) {
  for (const auto& [k, v] : span.attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace halyx::telemetry
