/*
 * Plays a trace collector on top of the scripted HTTP server. Each request is unzipped if need be,
 * parsed as protobuf and flattened into spans that carry their own copy of scope and resource;
 * then, under one lock, the answer is chosen and the request recorded. Requests are handled on the
 * server's side while the test reads from its own thread, so the shared state is guarded by the
 * mutex and the getters return copies.
 */
#include "support/otlp_receiver.h"

#include <zlib.h>

#include <stdexcept>
#include <thread>

#include "telemetry/otlp_trace.pb.h"

namespace halyx::testsupport {

namespace {

// Window bits 15 + 16 make zlib accept the gzip format and nothing else. Cut or empty input ends
// the loop with a code other than Z_STREAM_END, and so throws.
std::string gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gunzip failed");
  return out;
}

OTLPValue valueOf(const halyx::otlp::AnyValue& v) {
  switch (v.value_case()) {
    case halyx::otlp::AnyValue::kStringValue:
      return v.string_value();
    case halyx::otlp::AnyValue::kIntValue:
      return v.int_value();
    case halyx::otlp::AnyValue::kBoolValue:
      return v.bool_value();
    case halyx::otlp::AnyValue::kDoubleValue:
      return v.double_value();
    default:
      return std::string("<unsupported>");
  }
}

template <class Field>
std::map<std::string, OTLPValue> attrsOf(const Field& kvs) {
  std::map<std::string, OTLPValue> out;
  // A key that occurs twice keeps its last value.
  for (const auto& kv : kvs) out[kv.key()] = valueOf(kv.value());
  return out;
}

}  // namespace

std::string HexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f too: 0xaf becomes
  // "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

OTLPReceiver::OTLPReceiver() {
  upstream_.SetScript([this](const RecordedRequest& r) { return answer(r); });
}

void OTLPReceiver::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void OTLPReceiver::FailNext(size_t n, Mode mode, std::string retryAfter) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier call; the counts do not add up.
  failNext_ = n;
  failMode_ = mode;
  retryAfter_ = std::move(retryAfter);
}

MockReply OTLPReceiver::answer(const RecordedRequest& r) {
  ReceivedExport ex;
  ex.path = r.target;
  ex.contentType = r.Header("Content-Type");
  ex.contentEncoding = r.Header("Content-Encoding");
  ex.headers = r.headers;
  halyx::otlp::ExportTraceServiceRequest req;
  std::vector<ReceivedSpan> got;
  try {
    const std::string body = ex.contentEncoding == "gzip" ? gunzip(r.body) : r.body;
    ex.decoded = req.ParseFromString(body);
  } catch (const std::exception&) {
    ex.decoded = false;
  }
  for (const auto& rs : req.resource_spans()) {
    const auto resource = attrsOf(rs.resource().attributes());
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        ReceivedSpan out;
        out.name = s.name();
        out.scope = ss.scope().name();
        out.traceID = HexOf(s.trace_id());
        out.spanID = HexOf(s.span_id());
        out.parentSpanID = HexOf(s.parent_span_id());
        out.traceState = s.trace_state();
        out.kind = s.kind();
        out.statusCode = s.status().code();
        out.statusMessage = s.status().message();
        out.flags = s.flags();
        out.startNanos = s.start_time_unix_nano();
        out.endNanos = s.end_time_unix_nano();
        out.attributes = attrsOf(s.attributes());
        out.resource = resource;
        out.resourceSchemaURL = rs.schema_url();
        got.push_back(std::move(out));
      }
    }
  }
  // Taken before the record is moved away below, and kept for refused requests too.
  ex.spans = got.size();
  Mode mode;
  std::string retryAfter;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    // After FailNext(2, Mode::kUnavailable) the first two requests get 503 and the third falls
    // back to the set mode.
    if (failNext_ > 0) {
      --failNext_;
      mode = failMode_;
      retryAfter = retryAfter_;
    }
    exports_.push_back(std::move(ex));
    // Spans of a refused request are not kept, so a sender that retries it after a 503 does not
    // make them show up twice.
    if (mode == Mode::kAccept) {
      for (auto& s : got) spans_.push_back(std::move(s));
    }
  }
  MockReply reply;
  reply.headers = {{"Content-Type", "application/x-protobuf"}};
  if (!retryAfter.empty()) reply.headers.emplace_back("Retry-After", retryAfter);
  switch (mode) {
    case Mode::kAccept:
      reply.body = halyx::otlp::ExportTraceServiceResponse().SerializeAsString();
      break;
    case Mode::kBadRequest:
      reply.status = 400;
      break;
    case Mode::kUnavailable:
      reply.status = 503;
      break;
    case Mode::kNeverAnswer:
      reply.head_delay = std::chrono::hours(1);
      break;
  }
  return reply;
}

std::vector<ReceivedSpan> OTLPReceiver::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

std::vector<ReceivedExport> OTLPReceiver::Exports() const {
  std::lock_guard lock(mu_);
  return exports_;
}

// Looks every 5 ms, letting go of the lock between looks so that requests can be recorded. The
// first look comes before the deadline check, so a zero timeout still sees spans already there.
bool OTLPReceiver::WaitSpans(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (spans_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace halyx::testsupport
