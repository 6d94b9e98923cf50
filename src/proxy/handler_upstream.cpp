// The handler's steps from the client-to-server decision to the upstream's reply: policy, route,
// forwarding, and taking in the reply as an event stream or as a whole.
#include <utility>

#include "audit/logger.h"
#include "base/json.h"
#include "mcp/errors.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "proxy/forward.h"
#include "proxy/handler_impl.h"
#include "proxy/sse_relay.h"
#include "proxy/uiblocks.h"
#include "telemetry/tracer.h"
#include "toolindex/index.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

using boost::asio::awaitable;

namespace {

void noteReplyRedaction(Exchange& x, const policy::Engine& eng, size_t rule) {
  x.replyAction = policy::kRedact;
  x.replyRuleID = eng.rules()[rule].ID;
  x.span->SetString("mcp.policy.reply_rule_id", x.replyRuleID);
}

}  // namespace

awaitable<Outcome> Handler::Impl::judgeRequest(Exchange& x) const {
  x.engine = engine.load();
  const policy::Engine* eng = x.engine.get();
  policy::Decision d =
      co_await eng->Evaluate(x.principal, *x.env, x.tool, policy::kClientToServer, x.identity());
  x.span->SetString("mcp.policy.decision", d.Action);
  if (!d.RuleID.empty()) x.span->SetString("mcp.policy.rule_id", d.RuleID);
  x.ruleID = std::move(d.RuleID);
  if (d.RateLimitStoreUnavailable) x.rec.RateLimitStore = kStoreUnavailable;
  x.forwardBody = x.body;
  // Any action the pipeline does not know is recorded as "allow"; the span keeps the engine's
  // own word.
  if (d.Action == policy::kDeny) {
    x.action = policy::kDeny;
    co_return Outcome::kPolicyDenied;
  }
  if (d.Action == policy::kRateLimitBlocked) {
    x.action = policy::kRateLimitBlocked;
    co_return Outcome::kPolicyRateLimited;
  }
  if (d.Action == policy::kRedact) {
    x.action = policy::kRedact;
    x.forwardBody = std::make_shared<const std::string>(std::move(d.MutatedBody).value_or(*x.body));
  } else if (d.Action == policy::kStripApp) {
    x.action = policy::kStripApp;
    x.strip = true;
  }
  co_return Outcome::kContinue;
}

Outcome Handler::Impl::passResponse(Exchange& x) const {
  x.action = kForwardResponse;
  x.forwardBody = x.body;
  return Outcome::kContinue;
}

Outcome Handler::Impl::route(Exchange& x) const {
  // In "synthesize" mode the client found its tools through the index, which knows where each
  // one lives: a tool no configured route names goes to the upstream that offered it, not to the
  // default upstream, which need not have it.
  if (x.index && !x.tool.empty() && !router->configuredRoute(x.tool)) {
    if (auto owner = x.index->UpstreamOf(x.tool)) {
      if (std::string_view base = router->upstreamURL(*owner); !base.empty()) {
        x.base = base;
        return Outcome::kContinue;
      }
    }
  }
  x.base = router->routeUpstream(x.tool);
  return x.base.empty() ? Outcome::kNoRoute : Outcome::kContinue;
}

awaitable<Outcome> Handler::Impl::forward(Exchange& x) const {
  std::string scratch;
  net::HttpRequest request = newUpstreamRequest(
      endpointOf(x.base, scratch), x.forwardBody, x.req.Header().Get("Content-Type"), x.session,
      x.req.Header().Get("MCP-Protocol-Version"));
  // The upstream's spans become children of the request span (or of the client's span when
  // nothing records here), so one trace runs from the client through the gateway to the server.
  if (std::string tp = telemetry::FormatTraceParent(x.span->Context()); !tp.empty()) {
    request.headers.Set("traceparent", std::move(tp));
    if (!x.span->Context().traceState.empty()) {
      request.headers.Set("tracestate", x.span->Context().traceState);
    }
  }
  // A departing client cancels the upstream exchange.
  const auto sentAt = Clock::now();
  auto sent = co_await upstream->Send(std::move(request), x.req.ClientGoneSlot());
  metrics::Default().RecordUpstream(router->nameOf(x.base), Clock::now() - sentAt);
  if (!sent) {
    x.upstreamErr = sent.error().message();
    co_return base::Is(sent.error(), net::ErrRequestInvalid) ? Outcome::kUpstreamInvalid
                                                             : Outcome::kUpstreamUnreachable;
  }
  x.resp = std::move(*sent);
  co_return Outcome::kContinue;
}

awaitable<Outcome> Handler::Impl::relayEventStream(Exchange& x) const {
  // The upstream's session travels on: a server answering initialize with a stream assigns the
  // session there, and without it no session could be set up through the gateway.
  if (auto sid = x.resp->Header().Get("Mcp-Session-Id"); !sid.empty()) {
    x.w.Header().Set("Mcp-Session-Id", std::string(sid));
  }
  std::shared_ptr<const policy::Engine> streamEngine = engine.load();
  // One frame record, copied from the template once per stream.
  audit::Entry frameRec = x.rec;
  frameRec.Direction = policy::kServerToClient;
  frameRec.LatencyMS = 0;
  frameRec.RateLimitStore.clear();  // the request's own decision, not a frame's
  FrameAuditFn frameAudit = [&](std::string_view act, std::string_view rule, std::string_view kind,
                                std::string_view method) {
    frameRec.Action = act;
    frameRec.RuleID = rule;
    frameRec.ErrorKind = kind;
    frameRec.Method = method;
    audit->Write(frameRec);
  };
  std::optional<ReplyRedaction> reply;
  if (auto rule = streamEngine->ResponseRedactRule(x.method, x.tool, x.identity())) {
    reply.emplace().rule = *rule;
  }
  const metrics::GaugeHold open(metrics::Default(), &metrics::Registry::AddStreamsOpen);
  x.streamKind = co_await streamSSEWithPolicy(x.w, *x.resp, *streamEngine, x.principal,
                                              x.identity(), frameAudit, x.strip, x.span.get(),
                                              sseMaxFrameBytes, reply ? &*reply : nullptr,
                                              &x.upstreamErr);
  if (reply && reply->applied) noteReplyRedaction(x, *streamEngine, reply->rule);
  if (reply && reply->failed && x.streamKind.empty()) {
    x.streamKind = mcp::kRedactFailed.message;
    x.span->SetString("mcp.error.kind", x.streamKind);
  }
  co_return Outcome::kEventStream;
}

awaitable<Outcome> Handler::Impl::takeWholeReply(Exchange& x) const {
  // A client's response was not judged, so nothing was loaded for it.
  if (!x.engine) x.engine = engine.load();
  const policy::Engine* eng = x.engine.get();
  const std::optional<size_t> redactRule = eng->ResponseRedactRule(x.method, x.tool, x.identity());
  // A reply to be redacted is judged as the client will read it, so its coding must come off.
  auto got = co_await readUpstreamBody(*x.resp, x.strip || redactRule);
  if (!got) {
    x.upstreamErr = got.error().message();
    co_return base::Is(got.error(), ErrUpstreamTooLarge) ? Outcome::kUpstreamTooLarge
                                                         : Outcome::kUpstreamRead;
  }
  x.replyBody = std::move(got->body);
  if (x.strip) {
    StripResult s = stripUIBlocks(x.replyBody);
    if (s.removed > 0) {
      x.replyBody = std::move(s.body);
      x.stripped = s.removed;
    }
  }
  if (redactRule) {
    noteReplyRedaction(x, *eng, *redactRule);
    std::string red = co_await eng->RedactResponse(*redactRule, x.replyBody);
    if (red != x.replyBody) {
      if (!base::json::Valid(red) && base::json::Valid(x.replyBody)) {
        x.replyBody.clear();
        co_return Outcome::kRedactFailed;
      }
      x.replyBody = std::move(red);
    }
  }
  // The headers go straight into the reply's map; the finisher writes status and body.
  sanitizeForwardedHeaders(x.resp->Header(), got->decoded, x.w.Header());
  x.w.Header().Set("Content-Length", std::to_string(x.replyBody.size()));
  co_return Outcome::kWholeReply;
}

}  // namespace halyx::proxy
