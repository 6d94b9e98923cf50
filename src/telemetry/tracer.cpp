/*
 * Implements the life of a span, from Tracer::Start to the processors, and the reading and writing
 * of the traceparent header. The provider makes one immutable processor list and shares it with
 * its tracers, which pass it on to recording spans, so a span can end after the provider is gone.
 * Start decides once whether a span records; if it does, attributes gather under the span's mutex
 * until End hands the data to each processor. A context from ParseTraceParent can serve as the
 * parent in Start, and FormatTraceParent writes a span's context for the next hop.
 */
#include "telemetry/tracer.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "base/utf8.h"

namespace halyx::telemetry {

namespace {

template <size_t N>
std::array<uint8_t, N> randomID() {
  std::array<uint8_t, N> id{};
  // An all-zero ID is invalid in W3C trace context; draw again in the (astronomically rare) case.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto bytes = base::RandomBytes(N);
    // A failed draw leaves the ID all zero, so it counts as an attempt like an all-zero draw does.
    if (bytes && bytes->size() == N) std::memcpy(id.data(), bytes->data(), N);
    if (std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; })) return id;
  }
  // After four fruitless attempts the last byte is set to 1, so that valid() still holds for the
  // context.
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

// procs_ and now_ stay empty here; End and the setters test recording_ before they would use them.
Span::Span(std::string name, SpanContext context) : recording_(false) {
  data_.name = std::move(name);
  data_.context = std::move(context);
}

Span::~Span() { End(); }

// The ended_ test shares the lock with End, so a change lands either wholly before the span's data
// is copied out or not at all.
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

// The first caller sets ended_ under the lock and delivers the span; a later or concurrent call,
// the destructor's included, returns early.
void Span::End() {
  if (!recording_) return;
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = now_();
    if (!procs_ || procs_->empty()) return;
    // Copied, not moved: Name, Context and Attr must keep working on an ended span.
    done = data_;
  }
  const auto& procs = *procs_;
  for (size_t i = 0; i < procs.size(); ++i) {
    // Runs outside the lock, so a slow processor does not block readers of the span. Each
    // processor gets its own copy except the last, which takes the original: three processors cost
    // two copies and a move.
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

std::unique_ptr<Span> Tracer::Start(std::string name, const SpanContext* parent,
                                    SpanKind kind) const {
  const bool hasParent = parent != nullptr && parent->valid();
  // Nobody would receive it: skip the random IDs and the clock, and pass the parent on as is.
  if (!procs_ || procs_->empty()) {
    // Plain new is used because the constructor is private to Span and its friend Tracer, out of
    // reach of std::make_unique.
    return std::unique_ptr<Span>(new Span(std::move(name), hasParent ? *parent : SpanContext{}));
  }
  SpanData d;
  d.name = std::move(name);
  d.tracer = name_;
  d.kind = kind;
  if (hasParent) {
    d.context.traceID = parent->traceID;
    d.context.flags = parent->flags;
    d.context.traceState = parent->traceState;
    // The remote mark goes to parentRemote; the new span's own context keeps remote false, since
    // it was made here.
    d.parentSpanID = parent->spanID;
    d.parentRemote = parent->remote;
  } else {
    d.context.traceID = randomID<16>();
    d.context.flags = kFlagSampled;
  }
  d.context.spanID = randomID<8>();
  // The parent decided not to sample: downstream still sees this span's ID and the decision.
  if (!d.context.sampled()) return std::unique_ptr<Span>(new Span(d.name, d.context));
  d.start = now_();
  return std::unique_ptr<Span>(new Span(std::move(d), procs_, now_));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// Turns two digits into each byte, high half first: "4b" gives 4 and 11, hence 0x4b. On failure
// out may be partly written, so callers must discard it.
template <size_t N>
bool parseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
void appendHex(std::string& out, const std::array<uint8_t, N>& in) {
  static constexpr char digits[] = "0123456789abcdef";
  for (uint8_t b : in) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
}

// Long enough for the 32 members a tracestate may hold in practice; anything else is refused
// rather than relayed, since it goes on to the upstream as a header.
constexpr size_t kMaxTraceState = 512;

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7f). An empty
// string passes.
bool acceptableTraceState(std::string_view s) {
  if (s.size() > kMaxTraceState) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view tp, std::string_view ts) {
  // version "-" trace-id "-" parent-id "-" flags; a later version may append "-" and more.
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  if (!parseHex(tp.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 long; a later version may be longer if a dash follows at 55, so
  // "01-...-01-extra" is accepted and the tail ignored.
  if (version[0] == 0 ? tp.size() != 55 : tp.size() > 55 && tp[55] != '-') return std::nullopt;
  SpanContext ctx;
  if (!parseHex(tp.substr(3, 32), ctx.traceID) || !parseHex(tp.substr(36, 16), ctx.spanID) ||
      !parseHex(tp.substr(53, 2), flags) || !ctx.valid()) {
    return std::nullopt;
  }
  // Other flag bits are cleared, so incoming flags 03 become 01 and are passed on as such in the
  // version 00 header that FormatTraceParent writes.
  ctx.flags = flags[0] & kFlagSampled;
  ctx.remote = true;
  ts = base::TrimSpace(ts);
  if (acceptableTraceState(ts)) ctx.traceState = std::string(ts);
  return ctx;
}

std::string FormatTraceParent(const SpanContext& ctx) {
  if (!ctx.valid()) return {};
  std::string out = "00-";
  out.reserve(55);
  appendHex(out, ctx.traceID);
  out += '-';
  appendHex(out, ctx.spanID);
  out += '-';
  appendHex(out, std::array<uint8_t, 1>{ctx.flags});
  return out;
}

TracerProvider::TracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors,
                               std::function<base::Time()> now)
    : procs_(std::make_shared<const std::vector<std::shared_ptr<SpanProcessor>>>(
          std::move(processors))),
      now_(now ? std::move(now) : std::function<base::Time()>(base::Now)) {}

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string name) const {
  return std::shared_ptr<Tracer>(new Tracer(std::move(name), procs_, now_));
}

base::Status TracerProvider::Shutdown(std::chrono::steady_clock::time_point deadline) {
  base::Status result = base::Ok();
  // call_once makes concurrent callers wait for the first one to finish; those calls, and later
  // ones, return Ok even if the first reported a failure.
  std::call_once(shutdown_, [this, deadline, &result] {
    for (const auto& p : *procs_) {
      // A failure does not stop the loop, so the remaining processors are still shut down, all
      // against the same deadline.
      if (auto st = p->Shutdown(deadline); !st && result) result = std::move(st);
    }
  });
  return result;
}

// A span lost by two processors counts twice.
uint64_t TracerProvider::Dropped() const {
  uint64_t n = 0;
  for (const auto& p : *procs_) n += p->Dropped();
  return n;
}

void InMemoryProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(span));
}

// Returns a copy, so the caller can read it while other threads go on ending spans.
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
