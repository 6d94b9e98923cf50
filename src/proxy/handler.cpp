#include "proxy/handler.h"

#include <chrono>
#include <optional>
#include <utility>

#include "audit/entry.h"
#include "audit/logger.h"
#include "base/log.h"
#include "base/utf8.h"
#include "mcp/envelope.h"
#include "mcp/errors.h"
#include "net/http_client.h"
#include "policy/engine.h"
#include "proxy/forward.h"
#include "proxy/input_limiter.h"
#include "proxy/routing.h"
#include "proxy/sse_relay.h"
#include "proxy/uiblocks.h"
#include "telemetry/tracer.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;

int64_t sinceMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Writes one of the gateway's fixed error replies; headers set earlier (a challenge) stay.
awaitable<void> writeJSONRPCError(net::ResponseWriter& w, const mcp::ErrorReply& e) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(e.status);
  (void)co_await w.Write(e.body);
}

std::string spanName(std::string_view method) {
  std::string name = "mcp.";
  name.append(method);
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == '/') name[i] = '.';
  }
  return name;
}

}  // namespace

// What authentication hands to the rest of the pipeline; all empty for anonymous callers.
struct authInfo {
  std::string keyID;
  std::string result;  // "ok", a failure word, or empty when authentication is off
  std::string oauthClientID;
  std::string oauthClientName;
  std::string scopes;
  std::optional<policy::Identity> identity;  // verified OAuth callers only
  std::string principal;                     // the token's principal; empty otherwise
};

struct Handler::Impl {
  std::shared_ptr<audit::Logger> audit;
  std::shared_ptr<telemetry::TracerProvider> ownProvider;  // when no tracer was given
  std::shared_ptr<telemetry::Tracer> tracer;
  std::map<std::string, std::string> upstreams;
  std::string defaultUpstream;
  std::unique_ptr<Router> router;
  std::string authHeaderName;
  std::string metadataURL;
  std::string toolSearchMode;
  int64_t toolSearchMax = 0;
  int64_t sseMaxFrameBytes = 0;
  std::shared_ptr<net::HttpClient> client;

  std::atomic<std::shared_ptr<const policy::Engine>> engine;
  std::atomic<std::shared_ptr<const auth::KeyStore>> authStore;
  std::atomic<std::shared_ptr<const oauth::Verifier>> oauthVerifier;
  std::atomic<std::shared_ptr<const oauth::CIMDFetcher>> cimd;
  std::atomic<std::shared_ptr<const InputLimiter>> inputLimiter;
  std::atomic<std::shared_ptr<const toolindex::Index>> toolIndex;

  struct authOutcome {
    bool handled = false;
    authInfo info;
  };
  // Decides who the caller is. With neither a key store nor a verifier loaded every caller is
  // anonymous. When it answers the request itself (401) it has written the reply and its record.
  awaitable<authOutcome> authenticate(net::ResponseWriter& w, net::Request& req,
                                      Clock::time_point start) const;

  // The gateway's own answers to "tools/list" and "mcp_search" calls; true when it answered.
  awaitable<bool> synthesize(net::ResponseWriter& w, const mcp::Envelope& env,
                             std::string_view tool, const toolindex::Index& index,
                             telemetry::Span& span, audit::Entry& tmpl,
                             Clock::time_point start) const;

  void auditReject(std::string_view errorKind, Clock::time_point start) const {
    audit::Entry e;
    e.Action = "reject";
    e.ErrorKind = errorKind;
    e.LatencyMS = sinceMS(start);
    audit->Write(e);
  }

  awaitable<void> serve(net::ResponseWriter& w, net::Request& req) const;
};

awaitable<Handler::Impl::authOutcome> Handler::Impl::authenticate(net::ResponseWriter& w,
                                                                  net::Request& req,
                                                                  Clock::time_point start) const {
  auto store = authStore.load();
  auto verifier = oauthVerifier.load();
  authOutcome out;
  if (!store && !verifier) co_return out;
  // Credential checking arrives with the key store and verifier types; until then a configured
  // check refuses everyone rather than letting callers through unchecked.
  const bool present = !base::TrimSpace(req.Header().Get(authHeaderName)).empty();
  const std::string_view result = present ? "invalid" : "missing";
  {
    std::unique_ptr<telemetry::Span> authSpan = tracer->Start("mcp.auth");
    authSpan->SetString("mcp.auth.result", result);
  }
  std::string challenge = "Bearer realm=\"halyx\"";
  if (!metadataURL.empty()) challenge += ", resource_metadata=\"" + metadataURL + "\"";
  if (present) challenge += ", error=\"invalid_token\"";
  w.Header().Set("WWW-Authenticate", std::move(challenge));
  co_await writeJSONRPCError(w, mcp::kUnauthorized);
  audit::Entry e;
  e.Action = "reject";
  e.ErrorKind = "unauthorized";
  e.AuthResult = result;
  e.LatencyMS = sinceMS(start);
  audit->Write(e);
  out.handled = true;
  co_return out;
}

awaitable<bool> Handler::Impl::synthesize(net::ResponseWriter&, const mcp::Envelope&,
                                          std::string_view, const toolindex::Index&,
                                          telemetry::Span&, audit::Entry&,
                                          Clock::time_point) const {
  // The list stub and the search answer arrive with the tool index type.
  co_return false;
}

awaitable<void> Handler::Impl::serve(net::ResponseWriter& w, net::Request& req) const {
  // Start time; the input limit runs before any body byte is accepted.
  const Clock::time_point start = Clock::now();
  if (auto limiter = inputLimiter.load()) {
    if (!co_await InputLimiter::Allow(limiter.get(), rateLimitIdentity(req.RemoteAddr()))) {
      co_await writeJSONRPCError(w, mcp::kRateLimited);
      auditReject("input_rate_limited", start);
      co_return;
    }
  }

  // Body intake, kept in one shared buffer for parsing, policy and forwarding.
  auto read = co_await req.ReadBody(kMaxRequestBodyBytes);
  if (!read) {
    const bool tooLarge = base::Is(read.error(), net::ErrBodyTooLarge);
    co_await writeJSONRPCError(w, tooLarge ? mcp::kBodyTooLarge : mcp::kReadBody);
    auditReject(tooLarge ? "body_too_large" : "read_body", start);
    co_return;
  }
  auto body = std::make_shared<std::string>(std::move(*read));

  // Authentication.
  authOutcome auth = co_await authenticate(w, req, start);
  if (auth.handled) co_return;
  const authInfo& ai = auth.info;

  // Envelope.
  auto parsed = mcp::Parse(*body);
  if (!parsed) {
    co_await writeJSONRPCError(w, mcp::kParseError);
    auditReject("parse_error", start);
    co_return;
  }
  const mcp::Envelope& env = *parsed;
  const std::string tool = env.ToolName();  // decoded once for the whole request

  // Session and principal.
  const std::string_view session = req.Header().Get("Mcp-Session-Id");
  std::string principal;
  if (!ai.principal.empty()) {
    principal = ai.principal;
  } else if (!ai.keyID.empty()) {
    principal = "key:" + ai.keyID;
  } else {
    principal = "ip:" + rateLimitIdentity(req.RemoteAddr());
  }
  const policy::Identity* identity = ai.identity ? &*ai.identity : nullptr;

  // The request span, ended when this returns.
  std::unique_ptr<telemetry::Span> span = tracer->Start(spanName(env.Method));
  span->SetString("mcp.method", env.Method);
  span->SetString("mcp.tool.name", tool);
  span->SetString("mcp.principal", principal);
  span->SetString("mcp.transport", "http+sse");
  span->SetInt("mcp.payload.bytes_in", static_cast<int64_t>(body->size()));
  if (!session.empty()) span->SetString("mcp.session.id", session);
  if (ai.result == "ok") {
    span->SetString("mcp.auth.key_id", ai.keyID);
    span->SetString("mcp.auth.result", "ok");
    if (!ai.oauthClientID.empty()) span->SetString("mcp.auth.oauth_client_id", ai.oauthClientID);
    if (!ai.oauthClientName.empty()) {
      span->SetString("mcp.auth.oauth_client_name", ai.oauthClientName);
    }
    if (!ai.scopes.empty()) span->SetString("mcp.auth.scopes", ai.scopes);
  }

  // The audit template, reused by every record of this request.
  audit::Entry rec;
  rec.SessionID = session;
  rec.Principal = principal;
  rec.Method = env.Method;
  rec.ToolName = tool;
  rec.AuthKeyID = ai.keyID;
  rec.AuthResult = ai.result;
  rec.OAuthClientID = ai.oauthClientID;
  rec.OAuthClientName = ai.oauthClientName;
  rec.Scopes = ai.scopes;
  auto finish = [&](std::string_view action, std::string_view ruleID, std::string_view errorKind,
                    int64_t stripped = 0) {
    rec.Action = action;
    rec.RuleID = ruleID;
    rec.ErrorKind = errorKind;
    rec.Stripped = stripped;
    rec.LatencyMS = sinceMS(start);
    audit->Write(rec);
  };

  // Synthesized answers, only in "synthesize" mode with an index loaded.
  if (toolSearchMode == "synthesize") {
    if (auto index = toolIndex.load()) {
      if (co_await synthesize(w, env, tool, *index, *span, rec, start)) co_return;
    }
  }

  // Client-to-server policy.
  std::shared_ptr<const policy::Engine> eng = engine.load();
  policy::Decision d =
      co_await eng->Evaluate(principal, env, tool, policy::kClientToServer, identity);
  span->SetString("mcp.policy.decision", d.Action);
  if (!d.RuleID.empty()) span->SetString("mcp.policy.rule_id", d.RuleID);
  std::string_view action = policy::kAllow;
  bool strip = false;
  std::shared_ptr<const std::string> forwardBody = body;
  if (d.Action == policy::kDeny) {
    co_await writeJSONRPCError(w, mcp::kPolicyDenied);
    finish(policy::kDeny, d.RuleID, "");
    co_return;
  } else if (d.Action == policy::kRateLimitBlocked) {
    co_await writeJSONRPCError(w, mcp::kRateLimited);
    finish(policy::kRateLimitBlocked, d.RuleID, "");
    co_return;
  } else if (d.Action == policy::kRedact) {
    action = policy::kRedact;
    forwardBody = std::make_shared<const std::string>(std::move(d.MutatedBody).value_or(*body));
  } else if (d.Action == policy::kStripApp) {
    action = policy::kStripApp;
    strip = true;
  }
  const std::string ruleID = d.RuleID;

  // Route.
  const std::string_view base = router->routeUpstream(tool);
  if (base.empty()) {
    co_await writeJSONRPCError(w, mcp::kNoRoute);
    finish(action, ruleID, "no_route");
    co_return;
  }

  // Forward; a departing client cancels the upstream exchange.
  auto sent = co_await client->Do(newUpstreamRequest(upstreamMCPURL(base), forwardBody,
                                                     req.Header().Get("Content-Type"), session),
                                  req.ClientGoneSlot());
  if (!sent) {
    const bool invalid = base::Is(sent.error(), net::ErrRequestInvalid);
    const mcp::ErrorReply& reply = invalid ? mcp::kUpstreamInvalid : mcp::kUpstreamUnreachable;
    span->SetString("mcp.error.kind", reply.message);
    co_await writeJSONRPCError(w, reply);
    finish(action, ruleID, reply.message);
    co_return;
  }
  net::HttpResponse& resp = **sent;

  if (isEventStream(resp.Header().Get("Content-Type"))) {
    // The upstream's session travels on: a server answering initialize with a stream assigns the
    // session there, and without it no session could be set up through the gateway.
    if (auto sid = resp.Header().Get("Mcp-Session-Id"); !sid.empty()) {
      w.Header().Set("Mcp-Session-Id", std::string(sid));
    }
    std::shared_ptr<const policy::Engine> streamEngine = engine.load();
    // One frame record, copied from the template once per stream.
    audit::Entry frameRec = rec;
    frameRec.Direction = policy::kServerToClient;
    frameRec.LatencyMS = 0;
    FrameAuditFn frameAudit = [&](std::string_view act, std::string_view rule,
                                  std::string_view kind, std::string_view method) {
      frameRec.Action = act;
      frameRec.RuleID = rule;
      frameRec.ErrorKind = kind;
      frameRec.Method = method;
      audit->Write(frameRec);
    };
    std::string kind =
        co_await streamSSEWithPolicy(w, resp, *streamEngine, principal, identity, frameAudit, strip,
                                     span.get(), sseMaxFrameBytes);
    span->SetString("mcp.transport", "sse");
    span->SetString("mcp.direction", policy::kServerToClient);
    finish(action, ruleID, kind);
    co_return;
  }

  // Whole reply.
  auto got = co_await readUpstreamBody(resp, strip);
  if (!got) {
    const mcp::ErrorReply& reply =
        base::Is(got.error(), ErrUpstreamTooLarge) ? mcp::kUpstreamTooLarge : mcp::kUpstreamRead;
    span->SetString("mcp.error.kind", reply.message);
    co_await writeJSONRPCError(w, reply);
    finish(action, ruleID, reply.message);
    co_return;
  }
  std::string replyBody = std::move(got->body);
  int64_t stripped = 0;
  if (strip) {
    StripResult s = stripUIBlocks(replyBody);
    if (s.removed > 0) {
      replyBody = std::move(s.body);
      stripped = s.removed;
    }
  }
  sanitizeForwardedHeaders(resp.Header(), got->decoded, w.Header());
  w.Header().Set("Content-Length", std::to_string(replyBody.size()));
  w.WriteHeader(resp.Status());
  const bool wrote = static_cast<bool>(co_await w.Write(replyBody));
  span->SetInt("mcp.payload.bytes_out", wrote ? static_cast<int64_t>(replyBody.size()) : 0);
  if (stripped > 0) span->SetInt("mcp.app.stripped", stripped);
  finish(action, ruleID, "", stripped);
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

std::shared_ptr<Handler> NewHandler(HandlerOptions opts) {
  std::shared_ptr<Handler> h(new Handler());
  h->authHeader_ = opts.authHeader.empty() ? std::string("Authorization") : opts.authHeader;
  h->authScheme_ =
      opts.authScheme.empty() && !opts.authSchemeSet ? std::string("Bearer") : opts.authScheme;
  auto impl = std::make_unique<Handler::Impl>();
  impl->authHeaderName = h->authHeader_;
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
  impl->upstreams = std::move(opts.upstreams);
  impl->defaultUpstream = std::move(opts.defaultUpstream);
  impl->metadataURL = std::move(opts.metadataURL);
  impl->toolSearchMode = std::move(opts.toolSearchMode);
  impl->toolSearchMax = opts.toolSearchMax;
  impl->sseMaxFrameBytes = opts.sseMaxFrameBytes;
  impl->client =
      opts.upstreamClient ? std::move(opts.upstreamClient) : std::make_shared<net::HttpClient>();
  impl->engine.store(std::move(opts.engine));
  if (opts.authStore) impl->authStore.store(std::move(opts.authStore));
  if (opts.oauthVerifier) impl->oauthVerifier.store(std::move(opts.oauthVerifier));
  if (opts.cimd) impl->cimd.store(std::move(opts.cimd));
  if (opts.inputLimiter) impl->inputLimiter.store(std::move(opts.inputLimiter));
  if (opts.toolIndex) impl->toolIndex.store(std::move(opts.toolIndex));
  h->impl_ = std::move(impl);
  return h;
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
