// The gateway's own JSON-RPC error replies: fixed bodies with fixed HTTP statuses, written in
// place of an upstream's reply. None carries an "id".
#pragma once

#include <string_view>

namespace halyx::mcp {

struct ErrorReply {
  std::string_view message;  // the "message" word, e.g. "parse_error"
  int status;
  std::string_view body;
};

inline constexpr ErrorReply kRateLimited{
    "rate_limited", 429, R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"rate_limited"}})"};
inline constexpr ErrorReply kBodyTooLarge{
    "body_too_large", 413, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"body_too_large"}})"};
inline constexpr ErrorReply kReadBody{
    "read_body", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"read_body"}})"};
inline constexpr ErrorReply kUnauthorized{
    "unauthorized", 401, R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"}})"};
inline constexpr ErrorReply kParseError{
    "parse_error", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse_error"}})"};
inline constexpr ErrorReply kPolicyDenied{
    "policy_denied", 403, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"policy_denied"}})"};
inline constexpr ErrorReply kNoRoute{
    "no_route", 404, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no_route"}})"};
inline constexpr ErrorReply kUpstreamInvalid{
    "upstream_invalid", 502,
    R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"upstream_invalid"}})"};
inline constexpr ErrorReply kUpstreamUnreachable{
    "upstream_unreachable", 504,
    R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"upstream_unreachable"}})"};
inline constexpr ErrorReply kUpstreamTooLarge{
    "upstream_too_large", 502,
    R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"upstream_too_large"}})"};
inline constexpr ErrorReply kUpstreamRead{
    "upstream_read", 502, R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"upstream_read"}})"};

// The server-to-client redaction would have turned the upstream's JSON reply into text that is
// no longer JSON; neither that text nor the unredacted reply is sent.
inline constexpr ErrorReply kRedactFailed{
    "redact_failed", 502, R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"redact_failed"}})"};
// The same for one frame of an event stream, which goes on after it.
inline constexpr std::string_view kSSERedactFailedFrame =
    "event: error\ndata: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32002,\"message\":\"redact_failed\"}}\n\n";

// A browser page of another site (or a rebound DNS name) talking to the gateway: the request's
// Origin or Host is not one the gateway serves.
inline constexpr ErrorReply kOriginNotAllowed{
    "origin_not_allowed", 403,
    R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"origin_not_allowed"}})"};

// The gateway has no room for the request now (body memory or key checks at their bound); sent
// with Retry-After, never cached by a client as a verdict on its credential.
inline constexpr ErrorReply kBusy{
    "busy", 503, R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"busy"}})"};

// A request the gateway would not take in as framed (a credential header sent twice, say); the
// connection is closed after it.
inline constexpr ErrorReply kBadRequest{
    "bad_request", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"bad_request"}})"};

// A valid token without a required scope: the body of any refused caller, with the status that
// tells a client to ask for more scope rather than to authenticate again.
inline constexpr ErrorReply kInsufficientScope{
    "unauthorized", 403, R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"}})"};

// The frame that ends a relayed event stream cut short.
inline constexpr std::string_view kSSETruncatedFrame =
    "event: error\ndata: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32002,\"message\":\"sse_truncated\"}}\n\n";

}  // namespace halyx::mcp
