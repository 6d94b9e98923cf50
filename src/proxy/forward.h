// Forwarding a client message to its upstream and taking in a whole (non-stream) reply: the
// upstream request, the bounded body read with gzip decoding, and the header filter applied
// before a whole reply is relayed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/http_client.h"

namespace halyx::proxy {

// A whole reply over the limit, as received or once decoded.
inline const base::Sentinel ErrUpstreamTooLarge{"upstream reply too large"};
// A whole reply that could not be read or decoded.
inline const base::Sentinel ErrUpstreamRead{"read upstream reply"};

// The Accept header of every forwarded request.
inline constexpr std::string_view kForwardAccept = "application/json, text/event-stream";

// The POST to an upstream's MCP endpoint: the body (shared, not copied), Content-Type as the
// client sent it (even empty), Accept set by the gateway, Mcp-Session-Id and MCP-Protocol-Version
// when non-empty; no other client header.
net::HttpRequest newUpstreamRequest(std::string url, std::shared_ptr<const std::string> body,
                                    std::string_view contentType, std::string_view session,
                                    std::string_view protocolVersion = {});

struct UpstreamBody {
  std::string body;
  bool decoded = false;  // the content coding was removed: Content-Encoding must not travel on
};

// Undoes the reply's content coding, at most `limit` bytes of output: gzip and x-gzip (every
// member), deflate (zlib-wrapped, or bare). A body labelled gzip without a gzip header is returned
// unchanged (decoded false). Any other coding is returned unchanged, unless the reply must be
// inspected (`inspect`), which needs its content: then it is ErrUpstreamRead. Errors:
// ErrUpstreamTooLarge past the limit, ErrUpstreamRead for a corrupt stream.
base::Result<UpstreamBody> decodeUpstreamBody(std::string raw, std::string_view contentEncoding,
                                              bool inspect, size_t limit = 16 * 1024 * 1024);

// Reads a whole reply (at most 16 MiB, before and after decoding). Errors: ErrUpstreamTooLarge
// or ErrUpstreamRead, each wrapping the cause.
boost::asio::awaitable<base::Result<UpstreamBody>> readUpstreamBody(net::HttpResponse& resp,
                                                                    bool inspect);

// Adds to `into` the reply's headers without the hop-by-hop ones, without those its own
// Connection header names, and without Content-Encoding when the body was decoded: every value of
// the rest, in order. The relay passes the client reply's own map, so nothing is copied twice.
void sanitizeForwardedHeaders(const net::Headers& h, bool decoded, net::Headers& into);

}  // namespace halyx::proxy
