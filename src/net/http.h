// The HTTP vocabulary the gateway's handlers speak: requests whose body is read on demand, an
// abstract reply writer that can stream, a router of exact method + path routes, and an in-memory
// writer for unit tests. Free of Asio/Beast beyond the awaitable type, so any package may include
// it cheaply; the socket side lives in http_server.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"

namespace halyx::net {

// ReadBody refused a body over its limit; nothing beyond the limit was kept in memory.
inline const base::Sentinel ErrBodyTooLarge{"http: request body too large"};
// ReadBody could not read the body (connection cut, time-out, malformed chunked coding).
inline const base::Sentinel ErrBodyRead{"http: read request body"};
// ReadBody's reservation could not grow: the body memory of the process or of the client is at
// its bound. A body with a declared length is refused before any of it is read.
inline const base::Sentinel ErrBodyBudget{"http: request body memory at its bound"};

class BodyReservation;

// Header fields: names compared case-insensitively, several values per name kept in arrival
// order, lookups return the first value.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty when the name is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Where a request's body comes from; the server supplies one per request. `reservation`, when
// given, is grown before the body's buffer grows (see Request::ReadBody).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<base::Result<std::string>> ReadBody(
      size_t limit, BodyReservation* reservation) = 0;
};

// One request. The body is not read when the handler starts: call ReadBody, so that work that
// must come first (an input rate limit) runs before any body byte is accepted.
class Request {
 public:
  // An in-memory request (tests, internal dispatch): the body is already at hand.
  Request(std::string method, std::string target, Headers headers, std::string remote_addr,
          std::string body = {});
  // A request whose body comes from `source`, which must outlive the request.
  Request(std::string method, std::string target, Headers headers, std::string remote_addr,
          BodySource* source);

  const std::string& Method() const { return method_; }
  // The request target as received ("/mcp?x=1"); Path and Query split it at the first "?".
  const std::string& Target() const { return target_; }
  std::string_view Path() const;
  std::string_view Query() const;
  const Headers& Header() const { return headers_; }
  // The peer as "host:port" ("[::1]:5000" for IPv6); empty when unknown.
  const std::string& RemoteAddr() const { return remote_addr_; }
  bool TLS() const { return tls_; }
  void SetTLS(bool tls) { tls_ = tls; }

  // Reads the whole body, at most `limit` bytes. Errors: ErrBodyTooLarge (detected from a
  // Content-Length up front, or as soon as the limit is passed), ErrBodyRead (wrapped cause),
  // ErrBodyBudget. The buffer grows with the bytes that arrive, never from a declared length;
  // with a reservation, a declared length is reserved whole before anything is read, and a body
  // without one reserves each growth of its buffer first. The body can be read once; later
  // calls return an empty body.
  boost::asio::awaitable<base::Result<std::string>> ReadBody(
      size_t limit, BodyReservation* reservation = nullptr);

  // True once the server has seen the client go away while this request was being handled
  // (watched from the moment the body has been read, or at once for a request without one).
  bool ClientGone() const { return client_gone_ != nullptr && client_gone_->load(); }
  // Emits a terminal cancellation when the client goes away: bind it to upstream work
  // (asio::bind_cancellation_slot) so a relay stops when nobody is listening. One handler at a
  // time, as with any slot. Unconnected for in-memory requests.
  boost::asio::cancellation_slot ClientGoneSlot() const { return client_gone_slot_; }
  // Wiring for the server (and for tests that play a departing client).
  void SetClientGone(boost::asio::cancellation_slot slot, const std::atomic<bool>* flag) {
    client_gone_slot_ = slot;
    client_gone_ = flag;
  }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  std::string remote_addr_;
  std::string body_;
  BodySource* source_ = nullptr;
  bool body_read_ = false;
  bool tls_ = false;
  const std::atomic<bool>* client_gone_ = nullptr;
  boost::asio::cancellation_slot client_gone_slot_;
};

// The reply side of one request. Header() may be changed until the status is written;
// WriteHeader sends nothing by itself and only its first call counts; Write implies status 200.
// A reply complete when the handler returns (or whose handler set Content-Length) carries a
// Content-Length; a reply flushed before it is complete goes out with chunked transfer coding,
// each Flush pushing what was written so far to the client. Not thread-safe: one handler
// coroutine drives it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Errors when the client is gone, or for bytes beyond a declared Content-Length or on a status
  // that has no body (1xx, 204, 304).
  virtual boost::asio::awaitable<base::Status> Write(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<base::Status> Flush() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// Writes a short plain-text reply ("text/plain; charset=utf-8"): the status and `text` + "\n".
boost::asio::awaitable<void> WriteText(ResponseWriter& w, int status, std::string_view text);

// Exact method + path routes. A GET route also answers HEAD (the server drops the body). A path
// mounted only with other methods gets 405 with an Allow header; any other path 404.
// Routes are added before serving; serving is then read-only and thread-safe.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  boost::asio::awaitable<void> Serve(Request& req, ResponseWriter& w) const;
  // A Handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;
};

// The in-memory ResponseWriter for unit tests. Status() is 200 until a status is written, like a
// handler that writes nothing.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  boost::asio::awaitable<base::Status> Write(std::string_view bytes) override;
  boost::asio::awaitable<base::Status> Flush() override;

  int Status() const { return status_; }
  bool WroteHeader() const { return wrote_header_; }
  const Headers& HeaderMap() const { return header_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  // The body as it stood at each Flush, for checking what a streaming handler pushed when.
  const std::vector<std::string>& FlushedBodies() const { return flushed_bodies_; }

 private:
  Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
  int flushes_ = 0;
  std::vector<std::string> flushed_bodies_;
};

}  // namespace halyx::net
