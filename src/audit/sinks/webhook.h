// The webhook sink: posts each flushed batch as newline-delimited JSON to an HTTP endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/sinks/sink.h"
#include "base/error.h"
#include "config/config.h"

namespace halyx::sinks {

struct WebhookRetry {
  int64_t MaxAttempts = 0;                 // 0 or less: 3
  std::string Backoff;                     // "linear" | "exponential" (empty)
  std::chrono::nanoseconds InitialInterval{0};  // 0 or less: 1 s
  std::chrono::nanoseconds MaxInterval{0};      // 0 or less: 30 s
};

struct WebhookConfig {
  std::string URL;
  std::string Method;  // empty: POST
  std::map<std::string, std::string> Headers;
  int64_t FlushBatchLines = 0;  // 0 or less: 1000
  int64_t FlushBatchBytes = 0;  // 0 or less: 1,000,000
  bool TLSEnabled = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool TLSSkipVerify = false;
  WebhookRetry Retry;
};

// The waits between the attempts of one batch under the retry settings (defaults filled in):
// MaxAttempts - 1 of them.
std::vector<std::chrono::nanoseconds> RetryWaits(const WebhookRetry& retry);

// "x-audit-token" -> "X-Audit-Token".
std::string CanonicalHeaderName(std::string_view name);

// Errors: "ca_file: %w", "ca_file must contain at least one PEM certificate",
// "client key pair: %w".
base::Result<std::shared_ptr<Sink>> NewWebhookSink(WebhookConfig cfg, const Deps& deps);
base::Result<std::shared_ptr<Sink>> NewWebhookSink(const config::AuditSink& entry,
                                                   const Deps& deps);

}  // namespace halyx::sinks
