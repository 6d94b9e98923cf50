// An OTLP/HTTP trace receiver for tests: a loopback HTTP server (the mock upstream underneath)
// that decodes every export request with the protobuf library's generated classes and records
// the spans with their resource and scope. It answers as a collector does (200 with an empty
// export response), or as a failing one: 400, 503, or never.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "support/mock_upstream.h"

namespace halyx::testsupport {

using OTLPValue = std::variant<std::string, int64_t, bool, double>;

struct ReceivedSpan {
  std::string name;
  std::string scope;
  std::string traceID;       // lower-case hex
  std::string spanID;        // lower-case hex
  std::string parentSpanID;  // lower-case hex; empty for a root span
  std::string traceState;
  int kind = 0;         // OTLP SpanKind number
  int statusCode = 0;   // OTLP StatusCode number
  std::string statusMessage;
  uint32_t flags = 0;
  uint64_t startNanos = 0, endNanos = 0;
  std::map<std::string, OTLPValue> attributes;
  std::map<std::string, OTLPValue> resource;
  std::string resourceSchemaURL;
};

struct ReceivedExport {
  std::string path;
  std::string contentType;
  std::string contentEncoding;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t spans = 0;
  bool decoded = false;
};

class OTLPReceiver {
 public:
  enum class Mode { kAccept, kBadRequest, kUnavailable, kNeverAnswer };

  OTLPReceiver();
  // "http://127.0.0.1:<port>"
  std::string URL() const { return upstream_.URL(); }
  void SetMode(Mode mode);
  // The next n requests are answered as `mode` says (with the given Retry-After, when not
  // empty), then the set mode applies again.
  void FailNext(size_t n, Mode mode, std::string retryAfter = "");

  std::vector<ReceivedSpan> Spans() const;
  std::vector<ReceivedExport> Exports() const;
  // Requests that reached the receiver, answered or not.
  size_t RequestCount() const { return upstream_.RequestCount(); }
  // True once at least n spans have been decoded, waiting at most `timeout`.
  bool WaitSpans(size_t n, std::chrono::milliseconds timeout) const;

 private:
  MockReply answer(const RecordedRequest& r);

  mutable std::mutex mu_;
  Mode mode_ = Mode::kAccept;
  size_t failNext_ = 0;
  Mode failMode_ = Mode::kAccept;
  std::string retryAfter_;
  std::vector<ReceivedSpan> spans_;
  std::vector<ReceivedExport> exports_;
  MockUpstream upstream_;  // last: stops before the state its script uses
};

std::string HexOf(std::string_view bytes);

}  // namespace halyx::testsupport
