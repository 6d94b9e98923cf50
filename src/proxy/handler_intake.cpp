// The handler's steps up to a known message: input limit, caller, body, envelope, and the span and
// audit template every later record of the request starts from.
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "net/body_budget.h"
#include "net/origin.h"
#include "proxy/handler_impl.h"
#include "proxy/input_limiter.h"
#include "telemetry/tracer.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

namespace {

using boost::asio::awaitable;

// Slashes become dots from index 4 on, just past the "mcp." prefix: "tools/call" gives
// "mcp.tools.call".
std::string spanName(std::string_view method) {
  std::string name = "mcp.";
  name.append(method);
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == '/') name[i] = '.';
  }
  return name;
}

}  // namespace

std::optional<telemetry::SpanContext> clientSpan(const net::Request& req) {
  return telemetry::ParseTraceParent(req.Header().Get("traceparent"),
                                     req.Header().Get("tracestate"));
}

awaitable<Outcome> Handler::Impl::limitInput(Exchange& x) const {
  // This local pointer keeps the limiter alive across the await, which gets only a raw pointer,
  // even if another limiter is stored meanwhile.
  auto limiter = inputLimiter.load();
  if (!limiter) co_return Outcome::kContinue;
  const ratelimit::AllowResult got = co_await InputLimiter::Allow(limiter.get(), x.clientKey());
  if (got.degraded) x.rec.RateLimitStore = kStoreUnavailable;
  co_return got.allowed ? Outcome::kContinue : Outcome::kInputRateLimited;
}

// Host is judged first, so a request without an Origin must still pass that test. An Origin is
// then accepted when it equals the public origin, an allowed one or the request's own scheme and
// Host; otherwise it is refused.
Outcome Handler::Impl::checkOrigin(Exchange& x) const {
  const net::Headers& h = x.req.Header();
  // Browsers send Host on every request; a request without one names nothing to rebind.
  std::optional<std::string> host;
  if (h.Has("Host")) {
    host = net::HostOfHostHeader(h.Get("Host"));
    if (!host) return Outcome::kOriginNotAllowed;
    // A foreign DNS name pointed at the loopback address still arrives in Host as that foreign
    // name, so it is refused here.
    if (loopbackOnly && !net::IsLoopbackHost(*host) && *host != publicHost) {
      return Outcome::kOriginNotAllowed;
    }
  }
  if (!h.Has("Origin")) return Outcome::kContinue;
  const std::optional<std::string> origin = net::NormalizeOrigin(h.Get("Origin"));
  if (!origin) return Outcome::kOriginNotAllowed;  // "null" and anything unreadable
  if (*origin == publicOrigin) return Outcome::kContinue;
  for (const auto& allowed : allowedOrigins) {
    if (*origin == allowed) return Outcome::kContinue;
  }
  if (host) {
    std::string own = x.req.TLS() ? "https://" : "http://";
    own += h.Get("Host");
    if (auto n = net::NormalizeOrigin(own); n && *n == *origin) return Outcome::kContinue;
  }
  return Outcome::kOriginNotAllowed;
}

Outcome Handler::Impl::checkCredentialHeader(Exchange& x) const {
  // Must run before authenticate, which reads these copies and not the atomics; a reload between
  // the two steps cannot change whether authentication is on.
  x.keyStore = authStore.load();
  x.verifier = oauthVerifier.load();
  if (!x.keyStore && !x.verifier) return Outcome::kContinue;
  // Fields are counted, not comma-separated parts: a comma is legal inside a credential.
  int seen = 0;
  for (const auto& field : x.req.Header().Fields()) {
    // The counter moves only on a matching name, and case is ignored: "Authorization" and
    // "authorization" make two.
    if (base::json::EqualFoldASCII(field.first, authHeaderName) && ++seen > 1) {
      return Outcome::kDuplicateCredential;
    }
  }
  return Outcome::kContinue;
}

awaitable<Outcome> Handler::Impl::readBody(Exchange& x) const {
  // The reservation stays local until the read succeeds, so the error returns below give its share
  // back when the coroutine ends.
  net::BodyReservation held(bodyBudget, x.clientKey());
  auto read = co_await x.req.ReadBody(kMaxRequestBodyBytes, &held);
  if (!read) {
    if (base::Is(read.error(), net::ErrBodyTooLarge)) co_return Outcome::kBodyTooLarge;
    if (base::Is(read.error(), net::ErrBodyBudget)) co_return Outcome::kBodyBudget;
    co_return Outcome::kReadBody;
  }
  struct HeldBody {
    std::string bytes;
    net::BodyReservation share;
  };
  auto owner = std::make_shared<HeldBody>(std::move(*read), std::move(held));
  // The aliasing pointer shows only the bytes but owns the whole HeldBody, so the budget share
  // goes with the last copy, x.forwardBody included, and not when this step ends.
  x.body = std::shared_ptr<const std::string>(owner, &owner->bytes);
  co_return Outcome::kContinue;
}

Outcome Handler::Impl::parseEnvelope(Exchange& x) const {
  auto parsed = mcp::Parse(*x.body);
  if (!parsed) {
    // What Parse refuses may be a client's answer to a server's request.
    auto answer = mcp::ParseResponse(*x.body);
    if (!answer) return Outcome::kParseError;
    // A response names no method or tool: x.tool stays empty, and kResponseMethod takes the
    // method's place in span and audit.
    x.env.emplace();
    x.env->JSONRPC = "2.0";
    x.env->ID = answer->ID;
    x.env->RawBody = answer->RawBody;
    x.response = true;
    x.method = kResponseMethod;
    return Outcome::kContinue;
  }
  // The envelope moves into the exchange before the views are taken; views into parsed could
  // dangle once this function returns.
  x.env.emplace(std::move(*parsed));
  x.method = x.env->Method;
  // Parse has decoded the tool name while validating the call's parameters.
  x.tool = x.env->ParsedToolName ? std::string_view(*x.env->ParsedToolName) : std::string_view();
  return Outcome::kContinue;
}

void Handler::Impl::beginRequest(Exchange& x) const {
  const authInfo& ai = x.auth;
  x.session = x.req.Header().Get("Mcp-Session-Id");
  // The token's principal comes first, then the key, then the address. The prefixes keep the last
  // two apart: key "build7" becomes "key:build7".
  if (!ai.principal.empty()) {
    x.principal = ai.principal;
  } else if (!ai.keyID.empty()) {
    x.principal = "key:" + ai.keyID;
  } else {
    x.principal = "ip:" + x.clientKey();
  }

  const auto parent = clientSpan(x.req);
  x.span = tracer->Start(spanName(x.method), parent ? &*parent : nullptr,
                         telemetry::SpanKind::kServer);
  telemetry::Span& span = *x.span;
  span.SetString("mcp.method", x.method);
  span.SetString("mcp.tool.name", x.tool);
  span.SetString("mcp.principal", x.principal);
  span.SetString("mcp.transport", "http+sse");
  span.SetInt("mcp.payload.bytes_in", static_cast<int64_t>(x.body->size()));
  if (!x.session.empty()) span.SetString("mcp.session.id", x.session);
  if (ai.result == "ok") {
    span.SetString("mcp.auth.key_id", ai.keyID);
    span.SetString("mcp.auth.result", "ok");
    if (!ai.oauthClientID.empty()) span.SetString("mcp.auth.oauth_client_id", ai.oauthClientID);
    if (!ai.oauthClientName.empty()) {
      span.SetString("mcp.auth.oauth_client_name", ai.oauthClientName);
    }
    if (!ai.scopes.empty()) span.SetString("mcp.auth.scopes", ai.scopes);
  }

  // Filled in place and not replaced, because limitInput may already have set RateLimitStore.
  audit::Entry& rec = x.rec;
  rec.SessionID = x.session;
  rec.Principal = x.principal;
  rec.Method = x.method;
  rec.ToolName = x.tool;
  rec.AuthKeyID = ai.keyID;
  rec.AuthResult = ai.result;
  rec.OAuthClientID = ai.oauthClientID;
  rec.OAuthClientName = ai.oauthClientName;
  rec.Scopes = ai.scopes;
}

}  // namespace halyx::proxy
