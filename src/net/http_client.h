// Outbound HTTP: a client has one libcurl multi handle on each I/O thread that uses it, driven by
// that thread's event loop, so an exchange never leaves the thread of the coroutine that started
// it. A coroutine starts a request and awaits the reply's head; the body is then read whole (with
// a limit) or chunk by chunk. A consumer that falls behind pauses its transfer, so a slow reader
// never makes the client buffer a fast server without bound. libcurl stays in the .cpp.
//
// Threads: Do must be awaited on a coroutine whose executor belongs to an io_context run by one
// thread; the response is read on that thread. The client object itself may be used from any of
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"
#include "net/http.h"

namespace halyx::net {

// The request cannot be built or sent as given (an unusable URL, an unsupported scheme).
inline const base::Sentinel ErrRequestInvalid{"http client: invalid request"};
// No reply head arrived: refused, name resolution, TLS, a time-out, cancellation.
inline const base::Sentinel ErrRequestFailed{"http client: request failed"};
// The exchange was cancelled through the request's cancellation slot.
inline const base::Sentinel ErrRequestCancelled{"http client: request cancelled"};
// A time-out of the client ended the exchange.
inline const base::Sentinel ErrRequestTimeout{"http client: timeout"};
// ReadAll found more than its limit.
inline const base::Sentinel ErrResponseTooLarge{"http client: response body too large"};
// Reading the body failed after the head had arrived (cut connection, time-out, cancellation).
inline const base::Sentinel ErrResponseRead{"http client: read response body"};

struct HttpClientOptions {
  // The whole exchange: connecting, sending, waiting and reading the body, streams included.
  std::chrono::milliseconds overall_timeout{std::chrono::seconds(60)};
  // TCP connection establishment (libcurl counts the TLS handshake in its connect phase too).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the request having been sent until the reply's head has arrived.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds tcp_keepalive{std::chrono::seconds(30)};
  // Idle connections kept for reuse on each thread, and how long one may idle.
  long max_idle_connections = 128;
  std::chrono::seconds idle_connection_lifetime{90};
  // HTTP/2 on TLS connections (ALPN); plain HTTP stays HTTP/1.1.
  bool http2_over_tls = true;
  // Redirects followed; 0 returns a redirect reply as it is.
  long max_redirects = 0;
  // Only https, for the first request and every redirect (a destination taken from outside must
  // not be downgraded to plain text).
  bool https_only = false;
  // Proxies from the environment; off sends every request directly (where a dial hook then judges
  // the real destination, not a proxy).
  bool use_env_proxy = true;
  // Extra roots (PEM file) trusted beside the system's; a client certificate and key; verification
  // skip. TLS 1.2 is the minimum in every case.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
  bool insecure_skip_verify = false;
  // Seen before each connection is opened, with the resolved address ("ip" text) and port; an
  // error refuses the connection (the exchange fails with ErrRequestFailed wrapping it).
  std::function<base::Status(std::string_view ip, unsigned short port)> dial_hook;
  std::string user_agent;  // empty: "halyx/<version>"
  // A streamed body pauses its transfer once this many bytes wait unread.
  size_t stream_buffer_bytes = 64 * 1024;
};

// Proxies come from the standard environment variables (http_proxy, HTTPS_PROXY, NO_PROXY) unless
// use_env_proxy is off. The
// client never asks for or decodes compressed replies, and adds no header beyond what the
// transport needs (Host, Content-Length, User-Agent): no Accept, no Expect.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Shared so that a transfer still running when its awaiting coroutine is gone never reads freed
  // memory; null means no body.
  std::shared_ptr<const std::string> body;
  // When above zero, a limit on this exchange tighter than the client's overall_timeout.
  std::chrono::milliseconds timeout{0};
  // AWS Signature Version 4 (libcurl's "provider1[:provider2[:region[:service]]]") with
  // "access_key:secret_key" as aws_credentials. libcurl signs the payload hash given in an
  // "x-amz-content-sha256" header, so a request with a body must carry one.
  std::string aws_sigv4;
  std::string aws_credentials;
};

// A reply whose head has arrived. Destroying it (or Close) ends the transfer and releases its
// connection. Not thread-safe: one coroutine reads it.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  virtual const Headers& Header() const = 0;
  // The next piece of the body; an empty view at the end. The view stays valid until the next
  // call. Errors: ErrResponseRead wrapping the cause (a time-out wraps ErrRequestTimeout).
  virtual boost::asio::awaitable<base::Result<std::string_view>> ReadChunk() = 0;
  // The rest of the body, at most `limit` bytes: more gives ErrResponseTooLarge after reading
  // limit + 1 bytes and no more.
  virtual boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) = 0;
  virtual void Close() = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Ends every transfer still running, each on its own thread (a response still held then reads
  // an error).
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the reply's head (after any 1xx). Errors: ErrRequestInvalid,
  // ErrRequestFailed wrapping the cause (ErrRequestTimeout, ErrRequestCancelled, or libcurl's
  // text). `cancel`, when connected, ends the exchange at any point, body reading included; the
  // response keeps the slot's handler installed until it is destroyed. Completions resume the
  // awaiting coroutine on its own executor.
  boost::asio::awaitable<base::Result<std::unique_ptr<HttpResponse>>> Do(
      HttpRequest request, boost::asio::cancellation_slot cancel = {});

  const HttpClientOptions& options() const { return options_; }

  struct Engine;

 private:
  HttpClientOptions options_;
  std::shared_ptr<Engine> engine_;
};

// For commands: runs one exchange to completion on a private io_context and returns the status,
// head and whole body (at most `limit` bytes).
struct SyncResponse {
  int status = 0;
  Headers headers;
  std::string body;
};
base::Result<SyncResponse> DoSync(HttpClient& client, HttpRequest request, size_t limit);

}  // namespace halyx::net
