// A scriptable MCP upstream for tests: a plain HTTP/1.1 server on 127.0.0.1 (free port) with its
// own thread, whose replies each test scripts byte for byte: whole JSON, gzip, oversize bodies,
// slow heads, event streams sent piece by piece, streams cut mid-frame, garbage instead of HTTP.
// It records every request it receives. Stops (and joins its thread) with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body{};
  // First value of a header, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct MockReply {
  int status = 200;
  // Sent as given, in order. A whole reply (no `pieces`) gets a Content-Length of `body` unless
  // the script gives its own or a Transfer-Encoding (a larger Content-Length plus `cut` makes a
  // body cut short).
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/json"}};
  std::string body{};
  // Streamed reply: each piece is written (and flushed) in turn, `piece_delay` apart, with
  // chunked transfer coding when `chunked`, else raw bytes with the connection closed at the end.
  std::vector<std::string> pieces{};
  bool chunked = true;
  std::chrono::milliseconds piece_delay{0};
  // Wait before the status line is sent.
  std::chrono::milliseconds head_delay{0};
  // After the pieces (or the whole body), close the connection without ending the body.
  bool cut = false;
  // Bytes written instead of any HTTP reply (garbage), then the connection is closed.
  std::string raw{};
  // Close the connection at once without answering.
  bool drop = false;
};

// A reply that answers a JSON-RPC request with `result` (raw JSON) and the request's id.
MockReply JSONResult(std::string_view request_body, std::string_view result_json);
// One event-stream frame ("data: <json>\n\n", with "event: message\n" first when event is set).
std::string SSEFrame(std::string_view json, bool event = false);
// An event-stream reply made of the given pieces.
MockReply SSEReply(std::vector<std::string> pieces);
// gzip of the bytes (zlib), for "Content-Encoding: gzip" replies.
std::string Gzip(std::string_view bytes);
// Deflate data for "Content-Encoding: deflate": zlib-wrapped by default, bare with windowBits -15
// (zlib's window-bits convention).
std::string Deflate(std::string_view bytes, int windowBits = 15);

// A stateful MCP server over the mock: "initialize" opens a session (its id in Mcp-Session-Id),
// "notifications/initialized" gets 202, "tools/list" serves `pages` (each the raw JSON list of
// one page's tools; page i names the cursor "c<i+1>" unless it is the last, or `cursors` gives
// the cursors), DELETE gets 200. Requests of another session, or none, get 400 as the SDK's
// server answers them. Replies come as event streams with `sse`.
struct MCPServerOptions {
  std::vector<std::string> pages{"[]"};
  std::vector<std::string> cursors{};  // cursor after page i; empty: "c<i+1>", none after the last
  bool sse = false;
  std::string session = "sess-1";
};
class MockUpstream;
std::function<MockReply(const RecordedRequest&)> MCPServer(MCPServerOptions opts);

class MockUpstream {
 public:
  using Script = std::function<MockReply(const RecordedRequest&)>;

  // Answers every request with an empty JSON-RPC result until a script is set.
  MockUpstream();
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  uint16_t Port() const;

  // Replaces the script; thread-safe.
  void SetScript(Script script);
  // Every request gets this reply.
  void Always(MockReply reply);

  // Requests received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // True once a streamed reply could not be written because the peer had closed the connection
  // (the gateway cancelled the transfer), waiting at most `timeout`.
  bool WaitPeerGone(std::chrono::milliseconds timeout) const;
  // Connections accepted so far (pooling checks).
  size_t ConnectionsAccepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halyx::testsupport
