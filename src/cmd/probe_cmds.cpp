// `halyx healthcheck`: a liveness probe for container health checks.
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <fmt/format.h>

#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "net/http_client.h"

namespace halyx::cmd {

namespace {

// Enough for any health body; the probe only looks at the status.
constexpr size_t kHealthBodyLimit = 1 << 20;

// Runs one probe: parses the flags, sends one request through a client built for it, and turns the
// answer into a Status. Failures come back as errors instead of being printed, so that
// runHealthcheck decides the exit code.
base::Status healthcheck(Args args) {
  FlagSet fs = silentFlagSet("healthcheck");
  DeclareHealthcheckFlags(fs);
  const std::string* url = fs.StringFlag("url");
  const base::Duration* timeout = fs.DurationFlag("timeout");
  if (auto st = fs.Parse(args); !st) return st;

  net::HttpClientOptions o;
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
  o.overall_timeout = deadline;
  // The smaller value wins, so no single phase may outlast the whole probe: with a 2 s timeout, a
  // 10 s connect limit would become 2 s, while a 1 s limit would stay.
  o.connect_timeout = std::min(o.connect_timeout, deadline);
  o.response_header_timeout = std::min(o.response_header_timeout, deadline);
  o.max_redirects = 10;
  net::HttpClient client(o);
  net::HttpRequest req;
  req.url = *url;
  auto res = net::DoSync(client, std::move(req), kHealthBodyLimit);
  if (!res) return base::Fail(res.error());
  // Both ends count: 200, 204 and 299 are healthy, 300 and 503 are not.
  if (res->status >= 200 && res->status <= 299) return base::Ok();
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res->status));
  return base::Fail("healthcheck status {} {}", res->status, std::string_view(reason));
}

}  // namespace

// The names must match the lookups in healthcheck, which reads the values by name.
void DeclareHealthcheckFlags(FlagSet& fs) {
  fs.String("url", "http://127.0.0.1:7332/healthz", "health endpoint URL");
  fs.Duration("timeout", std::chrono::seconds(2), "request timeout");
}

int runHealthcheck(Args args) {
  if (auto st = healthcheck(args); !st) return reportErr("healthcheck", st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
