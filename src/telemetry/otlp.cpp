/*
 * Encodes batches of spans as OTLP trace requests and posts them to a collector, retrying while it
 * reports that it is busy. Export encodes the body once, compresses it if asked, and sends copies
 * of that request until one is accepted, one fails for good or the time is spent.
 * EncodeExportRequest needs no connection, and MergeResources is a separate helper that lays one
 * set of resource attributes over another.
 */
#include "telemetry/otlp.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <map>

#include "net/http_client.h"
#include "telemetry/otlp_trace.pb.h"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::telemetry {

namespace {

// What a collector's reply may hold beyond a status; it is not needed to judge the export.
constexpr size_t kMaxReplyBytes = 64 * 1024;

void setValue(otlp::AnyValue* out, const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else {
    out->set_bool_value(std::get<bool>(v));
  }
}

void addAttrs(google::protobuf::RepeatedPtrField<otlp::KeyValue>* out,
              const std::vector<Attribute>& attrs) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& [k, v] : attrs) {
    otlp::KeyValue* kv = out->Add();
    kv->set_key(k);
    setValue(kv->mutable_value(), v);
  }
}

// Without a default label a compiler can warn about a kind that is not handled; such a kind would
// go out as internal.
otlp::Span::SpanKind kindOf(SpanKind k) {
  switch (k) {
    case SpanKind::kServer:
      return otlp::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return otlp::Span::SPAN_KIND_CLIENT;
    case SpanKind::kInternal:
      break;
  }
  return otlp::Span::SPAN_KIND_INTERNAL;
}

uint64_t unixNanos(base::Time t) { return static_cast<uint64_t>(t.unix_nanos); }

bool nonzero(const SpanID& id) {
  for (uint8_t b : id) {
    if (b != 0) return true;
  }
  return false;
}

base::Result<std::string> gzipBytes(std::string_view in) {
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
  // zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("gzip: init failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream and no output loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Judged only after deflateEnd, so zlib's state is freed on failure as well.
  if (rc != Z_STREAM_END) return base::Fail("gzip: deflate failed");
  return out;
}

// The statuses that OTLP over HTTP marks as temporary. Others outside 2xx, 500 included, end the
// export at once.
bool retryable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// A Retry-After given in seconds; a date is not worth the parsing here.
std::optional<std::chrono::milliseconds> retryAfter(std::string_view v) {
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The number must fill the whole text: "120" passes, while "120s", a date or a negative value
  // gives nullopt and the caller uses its own backoff.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || secs < 0) return std::nullopt;
  // Capped at an hour before the multiplication, which therefore cannot overflow: 7200 becomes
  // 3,600,000 ms.
  return std::chrono::milliseconds(std::min<int64_t>(secs, 3600) * 1000);
}

constexpr std::chrono::seconds kMaxBackoff{30};

}  // namespace

Resource MergeResources(const Resource& base, const Resource& over) {
  Resource out = base;
  for (const auto& a : over.attributes) {
    auto it = std::find_if(out.attributes.begin(), out.attributes.end(),
                           [&](const Attribute& b) { return b.first == a.first; });
    if (it != out.attributes.end()) {
      // On a shared key the value from over wins, but the attribute keeps its place in base's
      // order; new keys go to the end.
      it->second = a.second;
    } else {
      out.attributes.push_back(a);
    }
  }
  if (base.schemaURL.empty()) {
    out.schemaURL = over.schemaURL;
  } else if (!over.schemaURL.empty() && over.schemaURL != base.schemaURL) {
    // Two different schema URLs cannot both describe the merged attributes, so neither is kept.
    out.schemaURL.clear();
  }
  return out;
}

std::string EncodeExportRequest(const Resource& resource, const std::vector<SpanData>& spans) {
  otlp::ExportTraceServiceRequest req;
  otlp::ResourceSpans* rs = req.add_resource_spans();
  addAttrs(rs->mutable_resource()->mutable_attributes(), resource.attributes);
  rs->set_schema_url(resource.schemaURL);
  // Groups spans by tracer name. The keys are views of names held by spans, which must stay
  // unchanged while the map is in use.
  std::map<std::string_view, otlp::ScopeSpans*> scopes;
  for (const SpanData& d : spans) {
    otlp::ScopeSpans*& ss = scopes[d.tracer];
    // A new map slot holds null, so a scope is added the first time its name appears: tracers a,
    // b, a give two scopes, the first with two spans.
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(d.tracer);
    }
    otlp::Span* s = ss->add_spans();
    s->set_trace_id(d.context.traceID.data(), d.context.traceID.size());
    s->set_span_id(d.context.spanID.data(), d.context.spanID.size());
    if (!d.context.traceState.empty()) s->set_trace_state(d.context.traceState);
    // A root span leaves the field unset instead of sending eight zero bytes.
    if (nonzero(d.parentSpanID)) s->set_parent_span_id(d.parentSpanID.data(), d.parentSpanID.size());
    s->set_name(d.name);
    s->set_kind(kindOf(d.kind));
    s->set_start_time_unix_nano(unixNanos(d.start));
    s->set_end_time_unix_nano(unixNanos(d.end));
    addAttrs(s->mutable_attributes(), d.attributes);
    // The trace flags, and whether the parent came from another process.
    uint32_t flags = d.context.flags | 0x100u;
    // 0x100 says that the remote bit is meaningful and 0x200 is that bit, so a local parent can be
    // told from an unknown one. Flags of 0x01 with a remote parent become 0x301.
    if (d.parentRemote) flags |= 0x200u;
    s->set_flags(flags);
  }
  return req.SerializeAsString();
}

OTLPExporter::OTLPExporter(OTLPExporterOptions options, std::shared_ptr<net::HttpClient> client)
    : options_(std::move(options)), client_(std::move(client)) {}

boost::asio::awaitable<base::Status> OTLPExporter::Export(std::vector<SpanData> spans,
                                                          boost::asio::cancellation_slot cancel) {
  std::string body = EncodeExportRequest(options_.resource, spans);
  spans.clear();
  net::HttpRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.headers = options_.headers;
  req.headers.Set("Content-Type", "application/x-protobuf");
  if (options_.gzip) {
    auto packed = gzipBytes(body);
    if (!packed) co_return base::Fail(packed.error().Wrap("otlp export: %w"));
    body = std::move(*packed);
    req.headers.Set("Content-Encoding", "gzip");
  }
  // Held by shared pointer, so copying the request for each attempt does not copy the body.
  req.body = std::make_shared<const std::string>(std::move(body));
  // One limit for all attempts together. It is tested before each wait, not while a request is in
  // flight; that is ended through cancel.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  auto backoff = options_.retryInitial;
  for (;;) {
    std::chrono::milliseconds wait{0};
    {
      net::HttpRequest attempt = req;
      auto resp = co_await client_->Do(std::move(attempt), cancel);
      // A transport error is final here; only the busy statuses lead to another attempt.
      if (!resp) co_return base::Fail(resp.error().Wrap("otlp export: %w"));
      const int status = (*resp)->Status();
      // Read the reply so the connection can be used again.
      (void)co_await (*resp)->ReadAll(kMaxReplyBytes);
      if (status >= 200 && status <= 299) co_return base::Ok();
      if (!retryable(status)) co_return base::Fail("otlp export: collector answered {}", status);
      // The collector's own delay takes precedence over the backoff and may exceed kMaxBackoff.
      wait = retryAfter((*resp)->Header().Get("Retry-After")).value_or(backoff);
    }  // the reply gives up the cancellation slot here
    // Gives up at once when the wait would use up the time: with 4 s left and a wait of 5 s,
    // sleeping could only end in failure.
    if (std::chrono::steady_clock::now() + wait >= deadline) {
      co_return base::Fail("otlp export: collector busy, out of time to retry");
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    // The wait listens to the same slot as the request, so a cancellation between attempts ends
    // the export too.
    auto token = boost::asio::bind_cancellation_slot(
        cancel, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await timer.async_wait(token);
    if (ec) co_return base::Fail("otlp export: cancelled while waiting to retry");
    // Doubles after each wait, even one set by the collector. Starting from 1 s it goes 2, 4, 8,
    // 16 and then 30, where it stays.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
  }
}

}  // namespace halyx::telemetry
