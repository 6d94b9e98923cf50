// The event-stream relay: reads an upstream's event stream frame by frame, puts every frame that
// carries a request or notification to the policy in the server-to-client direction, and writes
// each surviving frame to the client as soon as it is complete. The frames of one upstream read
// leave in one flush, made before the relay waits for the next read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http_client.h"

namespace halyx::policy {
class Engine;
struct Identity;
}  // namespace halyx::policy
namespace halyx::telemetry {
class Span;
}

namespace halyx::proxy {

// One per-frame audit record: action, rule ID, error kind, the frame's method.
using FrameAuditFn = std::function<void(std::string_view action, std::string_view ruleID,
                                        std::string_view errorKind, std::string_view method)>;

// Redaction of the frames that carry the reply (every frame that is not a request or a
// notification) by the rule the engine chose for the request (Engine::ResponseRedactRule).
struct ReplyRedaction {
  size_t rule = 0;
  bool applied = false;  // set once a frame was judged by the rule
  bool failed = false;   // set once a frame had to be replaced: its redaction broke its JSON
};

// Relays the stream with the upstream's status and returns the error kind: empty, or
// "sse_truncated" when the stream broke, a frame passed maxFrameBytes (0 or less: 1 MiB) or the
// stream passed 10,000 frames (an error frame then ends the reply). A failed client write ends the
// relay silently with an empty kind. `cause`, when given, receives why a stream was truncated. Sets the frame counters on span (which may be null).
boost::asio::awaitable<std::string> streamSSEWithPolicy(
    net::ResponseWriter& w, net::HttpResponse& upstream, const policy::Engine& engine,
    std::string_view principal, const policy::Identity* identity, const FrameAuditFn& audit,
    bool strip, telemetry::Span* span, int64_t maxFrameBytes, ReplyRedaction* reply = nullptr,
    std::string* cause = nullptr);

}  // namespace halyx::proxy
