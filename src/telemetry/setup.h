// The tracer provider of a run: a batching processor and an OTLP/HTTP exporter for each enabled
// section of `telemetry` (customer first, then operator), and the resource that names the
// gateway. Exporter headers, time-out, compression and TLS files, the batch settings and extra
// resource attributes come from the standard OpenTelemetry environment variables.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "telemetry/batch.h"
#include "telemetry/otlp.h"
#include "telemetry/tracer.h"

namespace boost::asio {
class io_context;
}

namespace halyx::telemetry {

inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";

struct SetupOptions {
  // The environment; ::getenv when empty.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<base::Time()> now;
};

// The URL an exporter posts to: the endpoint's scheme ("http" stays plain, anything else becomes
// "https"), host and port, and its path ("/v1/traces" when empty or "/"). Errors:
// "parse endpoint %q: %w", "endpoint %q has no host".
base::Result<std::string> ExporterURL(std::string_view endpoint);

// Errors: "customer exporter: %w" or "operator exporter: %w". The exporters' tasks run on ioc;
// nothing contacts a collector before the first batch.
base::Result<std::shared_ptr<TracerProvider>> Setup(boost::asio::io_context& ioc,
                                                    const config::TelemetryConfig& cfg,
                                                    const SetupOptions& options = {});

// What Setup reads from the environment, exposed for tests.
struct ExporterEnv {
  net::Headers headers;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
  std::string caFile, clientCertFile, clientKeyFile;
  BatchOptions batch;
};
ExporterEnv ReadExporterEnv(const SetupOptions& options);
// The resource every span is exported with, before a section's own resource_attrs.
Resource BuildResource(const config::TelemetryConfig& cfg, const SetupOptions& options);

}  // namespace halyx::telemetry
