#include "proxy/handler.h"

#include <algorithm>
#include <utility>

#include "audit/logger.h"
#include "mcp/errors.h"
#include "net/body_budget.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "net/mcp_endpoint.h"
#include "net/origin.h"
#include "proxy/handler_impl.h"
#include "telemetry/tracer.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

namespace {

using boost::asio::awaitable;

int64_t sinceMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What each ending writes: the fixed reply (null when the reply is the upstream's), whether the
// record is a reject (nothing of the request beyond its error kind) or starts from the template,
// the record's error kind, and whether the span carries that kind too.
struct ending {
  const mcp::ErrorReply* reply;
  bool reject;
  std::string_view errorKind;
  bool spanErrorKind;
};

ending endingOf(Outcome out) {
  switch (out) {
    case Outcome::kInputRateLimited:
      return {&mcp::kRateLimited, true, "input_rate_limited", false};
    case Outcome::kOriginNotAllowed:
      return {&mcp::kOriginNotAllowed, true, "origin_not_allowed", false};
    case Outcome::kBodyTooLarge:
      return {&mcp::kBodyTooLarge, true, "body_too_large", false};
    case Outcome::kReadBody:
      return {&mcp::kReadBody, true, "read_body", false};
    case Outcome::kUnauthorized:
      return {&mcp::kUnauthorized, true, "unauthorized", false};
    case Outcome::kInsufficientScope:
      return {&mcp::kInsufficientScope, true, "unauthorized", false};
    case Outcome::kDuplicateCredential:
      return {&mcp::kBadRequest, true, "duplicate_credential", false};
    case Outcome::kBodyBudget:
      return {&mcp::kBusy, true, "body_budget", false};
    case Outcome::kAuthBusy:
      return {&mcp::kBusy, true, "auth_busy", false};
    case Outcome::kParseError:
      return {&mcp::kParseError, true, "parse_error", false};
    case Outcome::kPolicyDenied:
      return {&mcp::kPolicyDenied, false, "", false};
    case Outcome::kPolicyRateLimited:
      return {&mcp::kRateLimited, false, "", false};
    case Outcome::kNoRoute:
      return {&mcp::kNoRoute, false, "no_route", false};
    case Outcome::kUpstreamInvalid:
      return {&mcp::kUpstreamInvalid, false, "upstream_invalid", true};
    case Outcome::kUpstreamUnreachable:
      return {&mcp::kUpstreamUnreachable, false, "upstream_unreachable", true};
    case Outcome::kUpstreamTooLarge:
      return {&mcp::kUpstreamTooLarge, false, "upstream_too_large", true};
    case Outcome::kUpstreamRead:
      return {&mcp::kUpstreamRead, false, "upstream_read", true};
    case Outcome::kRedactFailed:
      return {&mcp::kRedactFailed, false, "redact_failed", true};
    case Outcome::kContinue:
    case Outcome::kWholeReply:
    case Outcome::kEventStream:
    case Outcome::kSynthesized:
      break;
  }
  return {nullptr, false, "", false};
}

// Writes one of the gateway's fixed error replies; headers set earlier (a challenge) stay.
awaitable<void> writeJSONRPCError(net::ResponseWriter& w, const mcp::ErrorReply& e) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(e.status);
  (void)co_await w.Write(e.body);
}

}  // namespace

awaitable<Outcome> Handler::Impl::run(Exchange& x) const {
  Outcome out = co_await limitInput(x);
  if (out == Outcome::kContinue) out = checkOrigin(x);
  if (out == Outcome::kContinue) out = checkCredentialHeader(x);
  if (out == Outcome::kContinue) out = co_await authenticate(x);
  if (out == Outcome::kContinue) out = co_await readBody(x);
  if (out == Outcome::kContinue) out = parseEnvelope(x);
  if (out != Outcome::kContinue) co_return out;
  beginRequest(x);
  // Synthesized answers, only in "synthesize" mode with an index loaded; neither is put to the
  // policy.
  if (toolSearchMode == "synthesize" && !x.response) {
    x.index = toolIndex.load();
    if (x.index) {
      out = co_await synthesize(x, *x.index);
      if (out != Outcome::kContinue) co_return out;
    }
  }
  if (x.response) {
    out = passResponse(x);
  } else {
    out = co_await judgeRequest(x);
  }
  if (out == Outcome::kContinue) out = route(x);
  if (out == Outcome::kContinue) out = co_await forward(x);
  if (out != Outcome::kContinue) co_return out;
  if (isEventStream(x.resp->Header().Get("Content-Type"))) co_return co_await relayEventStream(x);
  co_return co_await takeWholeReply(x);
}

awaitable<void> Handler::Impl::finish(Exchange& x, Outcome out) const {
  const ending e = endingOf(out);
  const std::string_view kind = out == Outcome::kEventStream ? std::string_view(x.streamKind)
                                                              : e.errorKind;
  if (!kind.empty()) {
    if (auto failed = FailureKindOf(kind)) {
      failures->Record(router->upstreamNameOf(x.base), *failed, x.upstreamErr);
    }
  }
  if (e.spanErrorKind) x.span->SetString("mcp.error.kind", e.errorKind);
  if (e.reply != nullptr) {
    if (out == Outcome::kUnauthorized || out == Outcome::kInsufficientScope) {
      x.w.Header().Set("WWW-Authenticate", std::move(x.challenge));
    }
    if (out == Outcome::kDuplicateCredential) x.w.Header().Set("Connection", "close");
    if (e.reply == &mcp::kBusy) x.w.Header().Set("Retry-After", "1");
    co_await writeJSONRPCError(x.w, *e.reply);
  } else if (out == Outcome::kWholeReply) {
    x.w.WriteHeader(x.resp->Status());
    const bool wrote = static_cast<bool>(co_await x.w.Write(x.replyBody));
    x.span->SetInt("mcp.payload.bytes_out", wrote ? static_cast<int64_t>(x.replyBody.size()) : 0);
    if (x.stripped > 0) x.span->SetInt("mcp.app.stripped", x.stripped);
  } else if (out == Outcome::kEventStream) {
    x.span->SetString("mcp.transport", "sse");
    x.span->SetString("mcp.direction", policy::kServerToClient);
  }

  if (e.reject) {
    audit::Entry r;
    r.Action = "reject";
    r.ErrorKind = e.errorKind;
    if (out == Outcome::kUnauthorized || out == Outcome::kInsufficientScope ||
        out == Outcome::kAuthBusy) {
      r.AuthResult = x.auth.result;
    }
    r.RateLimitStore = x.rec.RateLimitStore;
    r.LatencyMS = sinceMS(x.start);
    audit->Write(r);
    co_return;
  }
  audit::Entry& r = x.rec;
  r.Action = x.action;
  r.RuleID = x.ruleID;
  r.ErrorKind = out == Outcome::kEventStream ? std::string_view(x.streamKind) : e.errorKind;
  r.Stripped = x.stripped;
  r.ReplyAction = x.replyAction;
  r.ReplyRuleID = x.replyRuleID;
  r.LatencyMS = sinceMS(x.start);
  audit->Write(r);
}

namespace {

// The status the finisher sent for an outcome.
int statusOf(const Exchange& x, Outcome out, const mcp::ErrorReply* reply) {
  if (reply != nullptr) return reply->status;
  if (out == Outcome::kWholeReply && x.resp) return x.resp->Status();
  return 200;
}

}  // namespace

void Handler::Impl::record(const Exchange& x, Outcome out) const {
  metrics::Registry& m = metrics::Default();
  const ending e = endingOf(out);
  const std::string_view upstreamName = router->nameOf(x.base);
  switch (out) {
    case Outcome::kInputRateLimited:
      m.RecordRateLimited("input");
      break;
    case Outcome::kPolicyRateLimited:
      m.RecordRateLimited("policy");
      break;
    case Outcome::kUpstreamInvalid:
    case Outcome::kUpstreamUnreachable:
    case Outcome::kUpstreamTooLarge:
    case Outcome::kUpstreamRead:
      m.RecordUpstreamError(upstreamName, e.errorKind);
      break;
    case Outcome::kEventStream:
      if (!x.streamKind.empty()) m.RecordUpstreamError(upstreamName, x.streamKind);
      break;
    default:
      break;
  }
  if (!x.auth.result.empty()) m.RecordAuth(x.auth.result);
  const std::string_view action = e.reject ? std::string_view("reject") : x.action;
  m.RecordRequest(x.method, action, statusOf(x, out, e.reply), upstreamName,
                  x.method == "tools/call" ? x.tool : std::string_view(), Clock::now() - x.start);
}

awaitable<void> Handler::Impl::serve(net::ResponseWriter& w, net::Request& req) const {
  const metrics::GaugeHold inFlight(metrics::Default(), &metrics::Registry::AddInFlight);
  Exchange x(w, req);
  const Outcome out = co_await run(x);
  co_await finish(x, out);
  record(x, out);
}

Handler::Handler() = default;
Handler::~Handler() = default;

awaitable<void> Handler::ServeHTTP(net::ResponseWriter& w, net::Request& req) const {
  return impl_->serve(w, req);
}

net::Handler Handler::AsHTTPHandler() const {
  return [this](net::Request& req, net::ResponseWriter& w) { return ServeHTTP(w, req); };
}

void Handler::SwapEngine(std::shared_ptr<const policy::Engine> engine) {
  impl_->engine.store(std::move(engine));
}
void Handler::SwapAuthStore(std::shared_ptr<const auth::KeyStore> store) {
  impl_->authStore.store(std::move(store));
}
void Handler::SwapOAuthVerifier(std::shared_ptr<const oauth::Verifier> verifier) {
  impl_->oauthVerifier.store(std::move(verifier));
}
void Handler::SwapCIMDFetcher(std::shared_ptr<const oauth::CIMDFetcher> fetcher) {
  impl_->cimd.store(std::move(fetcher));
}
void Handler::SwapInputLimiter(std::shared_ptr<const InputLimiter> limiter) {
  impl_->inputLimiter.store(std::move(limiter));
}
void Handler::SwapToolIndex(std::shared_ptr<const toolindex::Index> index) {
  impl_->toolIndex.store(std::move(index));
}

void Handler::FlushFailureLog() const { impl_->failures->Flush(); }

std::shared_ptr<const toolindex::Index> Handler::toolIndex() const {
  return impl_->toolIndex.load();
}

std::shared_ptr<const oauth::Verifier> Handler::oauthVerifier() const {
  return impl_->oauthVerifier.load();
}

std::shared_ptr<Handler> NewHandler(HandlerOptions opts) {
  std::shared_ptr<Handler> h(new Handler());
  h->authHeader_ = opts.authHeader.empty() ? std::string("Authorization") : opts.authHeader;
  h->authScheme_ =
      opts.authScheme.empty() && !opts.authSchemeSet ? std::string("Bearer") : opts.authScheme;
  auto impl = std::make_unique<Handler::Impl>();
  impl->authHeaderName = h->authHeader_;
  impl->authScheme = h->authScheme_;
  impl->audit = std::move(opts.audit);
  if (opts.tracer) {
    impl->tracer = std::move(opts.tracer);
  } else {
    impl->ownProvider = std::make_shared<telemetry::TracerProvider>();
    impl->tracer = impl->ownProvider->GetTracer("halyx");
  }
  std::vector<config::Upstream> upstreams;
  for (const auto& [name, url] : opts.upstreams) upstreams.push_back({name, url});
  impl->router = std::make_unique<Router>(opts.routes, upstreams, opts.defaultUpstream);
  for (const auto& u : upstreams) {
    const std::string_view base = impl->router->upstreamURL(u.Name);
    if (!base.empty()) impl->endpoints.emplace(base, upstreamMCPURL(base));
  }
  std::vector<std::string> names;
  for (const auto& u : upstreams) names.push_back(u.Name);
  impl->failures = std::make_unique<FailureLog>(names);
  impl->metadataURL = std::move(opts.metadataURL);
  for (const auto& o : opts.allowedOrigins) {
    if (auto n = net::NormalizeOrigin(o)) impl->allowedOrigins.push_back(std::move(*n));
  }
  if (!opts.publicURL.empty()) {
    // The origin is the URL's scheme and authority; anything after it is the resource's path.
    std::string_view u = opts.publicURL;
    const size_t sep = u.find("://");
    const size_t end = sep == std::string_view::npos ? u.npos : u.find_first_of("/?#", sep + 3);
    if (auto n = net::NormalizeOrigin(u.substr(0, end))) {
      impl->publicOrigin = std::move(*n);
      impl->publicHost = *net::HostOfHostHeader(std::string_view(impl->publicOrigin).substr(
          impl->publicOrigin.find("://") + 3));
    }
  }
  impl->loopbackOnly = opts.loopbackOnly;
  impl->toolSearchMode = std::move(opts.toolSearchMode);
  impl->toolSearchMax = opts.toolSearchMax;
  impl->sseMaxFrameBytes = opts.sseMaxFrameBytes;
  impl->bodyBudget = std::make_shared<net::BodyBudget>(
      static_cast<uint64_t>(std::max<int64_t>(opts.maxBufferedBodyBytes, 0)),
      static_cast<uint64_t>(std::max<int64_t>(opts.maxBufferedBodyBytesPerClient, 0)));
  if (opts.upstream) {
    impl->upstream = std::move(opts.upstream);
  } else {
    impl->upstream = NewClientUpstream(opts.upstreamClient ? std::move(opts.upstreamClient)
                                                           : std::make_shared<net::HttpClient>());
  }
  impl->engine.store(std::move(opts.engine));
  if (opts.authStore) impl->authStore.store(std::move(opts.authStore));
  if (opts.oauthVerifier) impl->oauthVerifier.store(std::move(opts.oauthVerifier));
  if (opts.cimd) impl->cimd.store(std::move(opts.cimd));
  if (opts.inputLimiter) impl->inputLimiter.store(std::move(opts.inputLimiter));
  if (opts.toolIndex) impl->toolIndex.store(std::move(opts.toolIndex));
  h->impl_ = std::move(impl);
  return h;
}

const std::string& Handler::Impl::endpointOf(std::string_view base, std::string& scratch) const {
  if (auto it = endpoints.find(base); it != endpoints.end()) return it->second;
  scratch = upstreamMCPURL(base);
  return scratch;
}

std::string rateLimitIdentity(std::string_view addr) {
  if (addr.empty()) return "unknown-client";
  // The host part as a host:port splitter yields it; anything it refuses stays whole.
  std::string_view host;
  if (addr.front() == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::string(addr);
    }
    host = addr.substr(1, end - 1);
    if (addr.find_first_of("[]", end + 1) != std::string_view::npos) return std::string(addr);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::string(addr);
    host = addr.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::string(addr);
  }
  if (host.empty()) return std::string(addr);
  return std::string(host);
}

}  // namespace halyx::proxy
