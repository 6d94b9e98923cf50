// The OTLP/HTTP exporter: a batch of spans encoded as an OTLP trace export request (protobuf),
// posted to the collector over the shared HTTP client on the processor's I/O loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "telemetry/batch.h"
#include "telemetry/tracer.h"

namespace halyx::net {
class HttpClient;
}

namespace halyx::telemetry {

// The entity that produced the spans.
struct Resource {
  std::vector<Attribute> attributes;
  std::string schemaURL;
};

// Attributes of `over` replace those of `base` with the same key; the rest of `base` keeps its
// order. The schema URL is the one they share, or empty when they differ.
Resource MergeResources(const Resource& base, const Resource& over);

// The protobuf bytes of an ExportTraceServiceRequest: one resource, one scope per tracer name.
std::string EncodeExportRequest(const Resource& resource, const std::vector<SpanData>& spans);

struct OTLPExporterOptions {
  std::string name;  // "customer" or "operator", for log lines
  std::string url;   // where the requests are posted
  net::Headers headers;
  bool gzip = false;
  Resource resource;
  // One export, retries included, ends by then; each attempt is bounded by the HTTP client.
  std::chrono::milliseconds timeout{10000};
  // A collector that answers 429, 502, 503 or 504 is asked again after this wait (or its
  // Retry-After), doubled each time up to 30 s, while the export's time lasts.
  std::chrono::milliseconds retryInitial{5000};
};

class OTLPExporter : public SpanExporter {
 public:
  OTLPExporter(OTLPExporterOptions options, std::shared_ptr<net::HttpClient> client);
  // A 2xx reply is success. A busy collector is retried as above; anything else (a refused
  // connection, a time-out, another 4xx or 5xx) fails the export.
  boost::asio::awaitable<base::Status> Export(std::vector<SpanData> spans,
                                              boost::asio::cancellation_slot cancel) override;
  std::string Name() const override { return options_.name; }
  const OTLPExporterOptions& options() const { return options_; }

 private:
  OTLPExporterOptions options_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace halyx::telemetry
