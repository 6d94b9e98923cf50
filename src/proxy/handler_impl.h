// The handler's insides, shared by its source files: the per-request state, the outcomes a request
// can end in, and the steps that take it there. Each step either lets the request go on
// (Outcome::kContinue) or names how it ended; the finisher then writes that outcome's reply, audit
// record and span attributes, so every ending is handled in one place.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audit/entry.h"
#include "mcp/envelope.h"
#include "net/http.h"
#include "policy/engine.h"
#include "proxy/failure_log.h"
#include "proxy/handler.h"
#include "proxy/routing.h"
#include "proxy/upstream.h"
#include "telemetry/tracer.h"

namespace halyx::net {
class BodyBudget;
class HttpResponse;
}
namespace halyx::telemetry {
class Span;
class Tracer;
class TracerProvider;
}  // namespace halyx::telemetry

namespace halyx::proxy {

using Clock = std::chrono::steady_clock;

// How a request ended, or kContinue while it goes on. Each ending fixes the reply and the kind
// of record; the details come from the exchange.
enum class Outcome : uint8_t {
  kContinue,
  // Refused before the message was known: a fixed reply and a "reject" record.
  kInputRateLimited,
  kOriginNotAllowed,
  kBodyTooLarge,
  kReadBody,
  kUnauthorized,
  // A valid token without a required scope: 403 and a challenge naming the scopes.
  kInsufficientScope,
  // The credential header sent more than once: which one counts is not ours to guess.
  kDuplicateCredential,
  // No room now: body memory at its bound, or no key check can start for this caller.
  kBodyBudget,
  kAuthBusy,
  kParseError,
  // Refused by the client-to-server policy.
  kPolicyDenied,
  kPolicyRateLimited,
  // Failed on the way to the upstream or back; the record carries the recorded action.
  kNoRoute,
  kUpstreamInvalid,
  kUpstreamUnreachable,
  kUpstreamTooLarge,
  kUpstreamRead,
  // The reply's redaction broke its JSON; neither form is sent.
  kRedactFailed,
  // Relayed: a whole reply (written by the finisher) or an event stream (written as it came).
  kWholeReply,
  kEventStream,
  // Answered by the gateway itself from the tool index (reply already written).
  kSynthesized,
};

// What authentication hands to the rest of the pipeline; all empty for anonymous callers.
struct authInfo {
  std::string keyID;
  std::string result;  // "ok", a failure word, or empty when authentication is off
  std::string oauthClientID;
  std::string oauthClientName;
  std::string scopes;
  std::optional<policy::Identity> identity;  // verified token and key callers
  std::string principal;                     // the token's principal; empty otherwise
};

// One request on its way through the pipeline, filled in as the steps learn things. Lives in the
// request's coroutine frame; views point into members that outlive them.
struct Exchange {
  Exchange(net::ResponseWriter& writer, net::Request& request)
      : w(writer), req(request), start(Clock::now()) {}

  net::ResponseWriter& w;
  net::Request& req;
  const Clock::time_point start;

  std::string client;  // rateLimitIdentity of the peer, once a step needs it
  // Intake: one shared buffer serves parsing, policy and forwarding; it holds its share of the
  // body budget until the last reference goes.
  std::shared_ptr<const std::string> body;
  authInfo auth;
  std::string challenge;  // WWW-Authenticate of a refusal by authentication
  // Loaded once per request, before the body is read; both empty when authentication is off.
  std::shared_ptr<const auth::KeyStore> keyStore;
  std::shared_ptr<const oauth::Verifier> verifier;
  std::optional<mcp::Envelope> env;
  bool response = false;    // a client's JSON-RPC response; env then holds only its bytes
  std::string_view method;  // the method, or kResponseMethod for a response
  std::string_view tool;    // decoded once, by Parse
  std::string_view session;
  std::string principal;
  // The tool index as loaded for this request; set only in "synthesize" mode.
  std::shared_ptr<const toolindex::Index> index;

  // The request span (ended when the exchange goes) and the audit template.
  std::unique_ptr<telemetry::Span> span;
  audit::Entry rec;

  // The engine that judged the request; it judges the whole reply too.
  std::shared_ptr<const policy::Engine> engine;
  // The client-to-server decision as recorded.
  std::string_view action = policy::kAllow;
  std::string ruleID;
  bool strip = false;
  std::shared_ptr<const std::string> forwardBody;
  std::string_view base;  // the upstream's base URL

  // The upstream's reply, closed when the exchange goes (before the span ends).
  std::unique_ptr<net::HttpResponse> resp;
  std::string replyBody;  // a whole reply, headers already set on w
  int64_t stripped = 0;
  std::string streamKind;  // error kind of an event-stream relay
  std::string upstreamErr;  // why forwarding or the relay failed, for the failure warnings
  // The server-to-client rule that judged the reply ("redact" then), or empty.
  std::string_view replyAction;
  std::string replyRuleID;

  const policy::Identity* identity() const { return auth.identity ? &*auth.identity : nullptr; }
  const std::string& clientKey() {
    if (client.empty()) client = rateLimitIdentity(req.RemoteAddr());
    return client;
  }
};

// The client's span, when it sent a W3C trace context: the gateway's spans continue its trace.
std::optional<telemetry::SpanContext> clientSpan(const net::Request& req);

// The audit's word for a rate-limit decision made without the shared store.
inline constexpr std::string_view kStoreUnavailable = "unavailable";

struct Handler::Impl {
  std::shared_ptr<audit::Logger> audit;
  std::shared_ptr<telemetry::TracerProvider> ownProvider;  // when no tracer was given
  std::shared_ptr<telemetry::Tracer> tracer;
  std::unique_ptr<Router> router;
  std::string authHeaderName;
  std::string authScheme;
  std::string metadataURL;
  std::vector<std::string> allowedOrigins;  // normalized
  std::string publicOrigin;                 // normalized; empty without a public URL
  std::string publicHost;
  bool loopbackOnly = false;
  std::string toolSearchMode;
  int64_t toolSearchMax = 0;
  int64_t sseMaxFrameBytes = 0;
  std::shared_ptr<Upstream> upstream;
  // Each upstream's MCP endpoint, worked out once; keyed by the router's own copy of its base URL.
  std::unordered_map<std::string_view, std::string> endpoints;
  const std::string& endpointOf(std::string_view base, std::string& scratch) const;
  std::shared_ptr<net::BodyBudget> bodyBudget;
  std::unique_ptr<FailureLog> failures;

  std::atomic<std::shared_ptr<const policy::Engine>> engine;
  std::atomic<std::shared_ptr<const auth::KeyStore>> authStore;
  std::atomic<std::shared_ptr<const oauth::Verifier>> oauthVerifier;
  std::atomic<std::shared_ptr<const oauth::CIMDFetcher>> cimd;
  std::atomic<std::shared_ptr<const InputLimiter>> inputLimiter;
  std::atomic<std::shared_ptr<const toolindex::Index>> toolIndex;

  boost::asio::awaitable<void> serve(net::ResponseWriter& w, net::Request& req) const;
  boost::asio::awaitable<Outcome> run(Exchange& x) const;
  // Writes the outcome's reply (unless a step streamed it), its record and its span attributes.
  boost::asio::awaitable<void> finish(Exchange& x, Outcome out) const;
  // The request's metrics, once its reply has gone.
  void record(const Exchange& x, Outcome out) const;

  // Intake (handler_intake.cpp), in order. The input limit runs before any body byte is read.
  boost::asio::awaitable<Outcome> limitInput(Exchange& x) const;
  // Before any body byte too: a page of another site, or a rebound DNS name, gets nothing.
  Outcome checkOrigin(Exchange& x) const;
  // Loads the authentication objects; with either loaded, the credential header must come once.
  Outcome checkCredentialHeader(Exchange& x) const;
  // From the headers alone, so that no body byte is taken in for a caller who is refused.
  // With neither a key store nor a verifier loaded every caller is anonymous.
  boost::asio::awaitable<Outcome> authenticate(Exchange& x) const;
  // Within the body budget, whose share the body buffer holds until it is freed.
  boost::asio::awaitable<Outcome> readBody(Exchange& x) const;
  boost::asio::awaitable<void> nameClient(authInfo& ai) const;
  Outcome parseEnvelope(Exchange& x) const;
  // Session, principal, the request span and the audit template.
  void beginRequest(Exchange& x) const;
  // The gateway's own answers to "tools/list" and "mcp_search" calls.
  boost::asio::awaitable<Outcome> synthesize(Exchange& x, const toolindex::Index& index) const;

  // Policy, routing and the upstream (handler_upstream.cpp), in order.
  boost::asio::awaitable<Outcome> judgeRequest(Exchange& x) const;
  // A client's response answers a server request that was judged as a frame; it goes on as is.
  Outcome passResponse(Exchange& x) const;
  Outcome route(Exchange& x) const;
  boost::asio::awaitable<Outcome> forward(Exchange& x) const;
  boost::asio::awaitable<Outcome> relayEventStream(Exchange& x) const;
  boost::asio::awaitable<Outcome> takeWholeReply(Exchange& x) const;
};

}  // namespace halyx::proxy
