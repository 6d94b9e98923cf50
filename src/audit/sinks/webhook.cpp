/*
 * Buffers audit lines and, on each flush, sends them as one HTTP request body. Flush hands the
 * batch to deliver, which posts it through postWithRetry and post and halves a batch refused for
 * its content until the offending record stands alone. Each exchange becomes an Attempt, whose
 * fields decide whether the lines are settled, split, or left unsettled with an error. The factory
 * fills in defaults and checks the TLS files before it builds the HTTP client and the sink; its
 * other overload maps the audit configuration onto the same path.
 */
#include "audit/sinks/webhook.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "audit/sinks/pending.h"
#include "base/files.h"
#include "base/log.h"
#include "base/url_mask.h"
#include "net/http_client.h"
#include "net/pem.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;
namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kName = "webhook";
// Reply bodies are read only to free the connection.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Statuses that refuse the content itself, not the sender: splitting the batch isolates the
// record at fault. Authorisation failures and outages are not among them: they keep the lines.
bool refusesContent(int status) { return status == 400 || status == 413 || status == 422; }

// The outcome of one post, or of a whole retry loop. An ok status settles the lines, refused makes
// deliver split them, and a failure without refused ends the flush with that error.
struct Attempt {
  base::Status status;
  bool refused = false;  // the endpoint refused the content (not worth retrying as is)
  // Stays 0 when no HTTP response arrived: deadline, cancellation or transport error.
  int code = 0;
};

class WebhookSink final : public Sink, public DropReporter {
 public:
  // The batch settings become the buffer's limits, so they do not trigger a flush: with 1000 lines
  // configured, a push beyond that before the next flush is counted dropped and gets
  // ErrBufferFull.
  WebhookSink(WebhookConfig cfg, std::unique_ptr<net::HttpClient> client)
      : cfg_(std::move(cfg)),
        buffer_(cfg_.FlushBatchLines, cfg_.FlushBatchBytes),
        client_(std::move(client)) {
    for (const auto& [name, value] : cfg_.Headers) headers_.emplace_back(CanonicalHeaderName(name), value);
  }

  base::Status Close() override { return base::Ok(); }
  std::string_view Name() const override { return kName; }
  using Sink::Push;
  // The using-declaration keeps the string_view overload visible, which this override would
  // otherwise hide.
  base::Status Push(const Line& line) override { return buffer_.Push(line); }
  uint64_t DroppedRecords() const override { return buffer_.DroppedRecords(); }
  uint64_t DeliveredRecords() const override { return buffer_.DeliveredRecords(); }
  uint64_t BufferedLines() const override { return buffer_.BufferedLines(); }

  // Cancellation is switched from throwing to polling here, so the nested coroutines can end with
  // an ordinary error status. pending lives in this frame, which keeps the reference passed to
  // deliver valid across every suspension.
  asio::awaitable<base::Status> Flush(Deadline deadline) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    Pending pending(buffer_, kName);
    if (pending.lines.empty()) co_return base::Ok();
    co_return co_await deliver(pending, 0, pending.lines.size(), deadline);
  }

 private:
  // Sends lines[from, to); a batch refused for its content is split until the record at fault
  // stands alone, and that record is dropped and counted.
  asio::awaitable<base::Status> deliver(Pending& p, size_t from, size_t to, Deadline deadline) {
    std::string body = p.Join(from, to);
    Attempt a = co_await postWithRetry(std::move(body), deadline);
    if (a.status) {
      buffer_.AddDelivered(to - from);
      p.done = to;
      co_return base::Ok();
    }
    // An outage or authorisation failure leaves p.done where it was, so it still marks the end of
    // the settled lines.
    if (!a.refused) co_return a.status;
    if (to - from == 1) {
      buffer_.AddDropped(1);
      log::Error("webhook audit sink: endpoint refused a record; dropped",
                 {{"status", a.code}, {"bytes", p.lines[from]->size()}, {"err", a.status.error()}});
      // A dropped record counts as settled and returns ok; otherwise one bad record would stop the
      // lines behind it from being sent.
      p.done = to;
      co_return base::Ok();
    }
    // The range holds at least two lines here, so both halves are non-empty and the recursion
    // ends.
    const size_t mid = from + (to - from) / 2;
    auto first = co_await deliver(p, from, mid, deadline);
    // The later half is not tried after a failure, because p.done can only describe a settled
    // prefix and the lines must go out in order.
    if (!first) co_return first;
    co_return co_await deliver(p, mid, to, deadline);
  }

  // Makes at most one attempt more than there are waits and stops early on success or a content
  // refusal, since resending the same body would not help.
  asio::awaitable<Attempt> postWithRetry(std::string body, Deadline deadline) {
    // The attempts share one immutable body, so a retry does not copy the batch.
    auto shared = std::make_shared<const std::string>(std::move(body));
    const auto waits = RetryWaits(cfg_.Retry);
    Attempt last;
    for (size_t attempt = 0;; ++attempt) {
      last = co_await post(shared, deadline);
      if (last.status || last.refused || attempt >= waits.size()) co_return last;
      // Checked only after a failed attempt, so a delivery that succeeded is still reported as
      // such.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return Attempt{base::Fail(base::Error(ErrCanceled)), false, 0};
      }
      auto waited = co_await WaitUntil(Clock::now() + waits[attempt], deadline);
      if (!waited) co_return Attempt{base::Fail(waited.error()), false, 0};
    }
  }

  asio::awaitable<Attempt> post(std::shared_ptr<const std::string> body, Deadline deadline) {
    // Truncation to whole milliseconds means that 0.4 ms left counts as none, and no request is
    // started.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return Attempt{base::Fail(base::Error(ErrDeadlineExceeded)), false, 0};
    net::HttpRequest req;
    req.method = cfg_.Method;
    req.url = cfg_.URL;
    req.headers.Set("Content-Type", "application/x-ndjson");
    for (const auto& [name, value] : headers_) req.headers.Set(name, value);
    req.body = std::move(body);
    req.timeout = left;
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    int code = 0;
    {
      auto resp = co_await client_->Do(std::move(req), slot);
      if (!resp) {
        // A failure at or past the deadline is reported as the deadline error, with the client's
        // own error kept as its cause.
        if (Clock::now() >= deadline) {
          co_return Attempt{base::Fail(base::Error(ErrDeadlineExceeded, resp.error().message(),
                                                   resp.error())),
                            false, 0};
        }
        co_return Attempt{base::Fail(resp.error()), false, 0};
      }
      // The status alone decides the outcome; the result of reading the body is ignored.
      code = (*resp)->Status();
      (void)co_await (*resp)->ReadAll(kMaxReplyBytes);
    }
    if (code >= 200 && code <= 299) co_return Attempt{base::Ok(), false, code};
    auto text = StatusText(code);
    auto err = text.empty() ? base::Errorf("webhook {}", code)
                            : base::Errorf("webhook {} {}", code, text);
    co_return Attempt{base::Fail(std::move(err)), refusesContent(code), code};
  }

  // Must stay declared before buffer_, whose initialiser reads its limits from here.
  WebhookConfig cfg_;
  Buffer buffer_;
  std::unique_ptr<net::HttpClient> client_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Checks what the TLS settings name, with the messages operators see at start-up.
base::Status checkTLSFiles(const WebhookConfig& cfg) {
  if (!cfg.CAFile.empty()) {
    auto pem = base::ReadFile(cfg.CAFile);
    if (!pem) return base::Fail(pem.error().Wrap("ca_file: %w"));
    if (net::ParsePEMCertificates(*pem).empty()) {
      return base::Fail("ca_file must contain at least one PEM certificate");
    }
  }
  // Either path being set makes both files be read, since the pair can only be checked together.
  if (!cfg.CertFile.empty() || !cfg.KeyFile.empty()) {
    auto cert = base::ReadFile(cfg.CertFile);
    if (!cert) return base::Fail(cert.error().Wrap("client key pair: %w"));
    auto key = base::ReadFile(cfg.KeyFile);
    if (!key) return base::Fail(key.error().Wrap("client key pair: %w"));
    if (auto st = net::CheckPEMKeyPair(*cert, *key); !st) {
      return base::Fail(st.error().Wrap("client key pair: %w"));
    }
  }
  return base::Ok();
}

}  // namespace

// Any Backoff other than "linear" doubles the wait up to the maximum, while "linear" repeats the
// initial one. Defaults give 1 s and 2 s; seven attempts give 1, 2, 4, 8, 16 and 30 s.
std::vector<std::chrono::nanoseconds> RetryWaits(const WebhookRetry& retry) {
  const int64_t attempts = retry.MaxAttempts > 0 ? retry.MaxAttempts : 3;
  const std::chrono::nanoseconds initial =
      retry.InitialInterval.count() > 0 ? retry.InitialInterval : std::chrono::seconds(1);
  const std::chrono::nanoseconds max =
      retry.MaxInterval.count() > 0 ? retry.MaxInterval : std::chrono::seconds(30);
  const bool linear = retry.Backoff == "linear";
  std::vector<std::chrono::nanoseconds> waits;
  auto interval = initial;
  for (int64_t i = 1; i < attempts; ++i) {
    waits.push_back(interval);
    if (!linear) interval = std::min(interval * 2, max);
  }
  return waits;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The cast to unsigned char is required: passing a negative char to toupper or tolower is
    // undefined.
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

base::Result<std::shared_ptr<Sink>> NewWebhookSink(WebhookConfig cfg, const Deps&) {
  if (cfg.Method.empty()) cfg.Method = "POST";
  // Zero would mean no limit to Buffer, so the defaults here keep it bounded.
  if (cfg.FlushBatchLines <= 0) cfg.FlushBatchLines = 1000;
  if (cfg.FlushBatchBytes <= 0) cfg.FlushBatchBytes = 1'000'000;
  if (cfg.Retry.MaxAttempts <= 0) cfg.Retry.MaxAttempts = 3;
  if (cfg.Retry.Backoff.empty()) cfg.Retry.Backoff = "exponential";
  if (cfg.Retry.InitialInterval.count() <= 0) cfg.Retry.InitialInterval = std::chrono::seconds(1);
  if (cfg.Retry.MaxInterval.count() <= 0) cfg.Retry.MaxInterval = std::chrono::seconds(30);
  if (auto st = checkTLSFiles(cfg); !st) return base::Fail(st.error());
  if (cfg.TLSSkipVerify) {
    log::Warn(
        "webhook audit sink: TLS certificate verification is DISABLED (skip_verify) \u2014 audit "
        "records may be sent to an impersonated endpoint; never use in production",
        {{"url", base::MaskURL(cfg.URL)}});
  }
  net::HttpClientOptions opts;
  opts.overall_timeout = std::chrono::seconds(30);
  opts.response_header_timeout = std::chrono::seconds(30);
  opts.ca_file = cfg.CAFile;
  opts.client_cert_file = cfg.CertFile;
  opts.client_key_file = cfg.KeyFile;
  opts.insecure_skip_verify = cfg.TLSSkipVerify;
  // Built before cfg is moved into the sink, because the options are copied from it.
  auto client = std::make_unique<net::HttpClient>(opts);
  return std::shared_ptr<Sink>(std::make_shared<WebhookSink>(std::move(cfg), std::move(client)));
}

// Copies values as they are; empty or non-positive ones get their defaults in the other overload.
base::Result<std::shared_ptr<Sink>> NewWebhookSink(const config::AuditSink& entry,
                                                   const Deps& deps) {
  WebhookConfig cfg;
  cfg.URL = entry.URL;
  cfg.Method = entry.Method;
  cfg.Headers = entry.Headers;
  cfg.FlushBatchLines = entry.FlushBatchLines;
  cfg.FlushBatchBytes = entry.FlushBatchBytes;
  cfg.TLSEnabled = entry.SinkTLS.Enabled;
  cfg.CAFile = entry.SinkTLS.CAFile;
  cfg.CertFile = entry.SinkTLS.CertFile;
  cfg.KeyFile = entry.SinkTLS.KeyFile;
  cfg.TLSSkipVerify = entry.SinkTLS.SkipVerify;
  cfg.Retry.MaxAttempts = entry.Retry.MaxAttempts;
  cfg.Retry.Backoff = entry.Retry.Backoff;
  cfg.Retry.InitialInterval = entry.Retry.InitialInterval;
  cfg.Retry.MaxInterval = entry.Retry.MaxInterval;
  return NewWebhookSink(std::move(cfg), deps);
}

}  // namespace halyx::sinks
