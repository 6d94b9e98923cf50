// The HTTP/1.1 server: one listener, one coroutine per connection on the thread that owns it,
// keep-alive, read time-outs, TLS whose context can be replaced while serving, and a graceful
// shutdown with a deadline. Asio/Beast stay in the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/http.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace halyx::net {

class IPRanges;

// Serve ended because Shutdown closed the listener.
inline const base::Sentinel ErrServerClosed{"http: Server closed"};
// Shutdown's deadline passed with requests still running; those connections were cut.
inline const base::Sentinel ErrShutdownDeadline{"context deadline exceeded"};

struct ServerOptions {
  // "host:port"; ":port" listens on every interface; port 0 picks a free one (see Port()).
  std::string address;
  // From the first byte of a request (or the accept) until its header is complete.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // From the first byte of a request until its body has been read, for the whole request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // A reply write that makes no progress for this long ends the connection (a client that
  // stopped reading must not pin the reply's memory).
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(60)};
  // After a reply that ends the connection before the request's body was read (413, say), what
  // the client still sends is read and dropped for at most this long and this much, so that a
  // client writing its whole body before reading gets the reply instead of a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(5)};
  size_t linger_max_bytes = 64 << 20;
  // Request line plus header fields; larger headers are answered 431.
  size_t max_header_bytes = 1 << 20;
  // Serve with TLS: every connection takes the context current at its accept (SetTLSContext);
  // without one, connections are refused.
  bool tls = false;
  // Peers whose word on the client's address is taken; Request::RemoteAddr is then the client's.
  // With proxy_protocol their connections must begin with a PROXY header (v1 or v2, within
  // read_header_timeout; else they are closed), otherwise X-Forwarded-For names the client. Other
  // peers are always their own address, and a PROXY header from them is not HTTP (400).
  std::shared_ptr<const IPRanges> trusted_proxies{};
  bool proxy_protocol = false;
  // GET targets ("/healthz") served apart from the request traffic: with any, the server keeps a
  // thread of its own that accepts every connection, looks at its first bytes and serves those
  // that ask for one of these itself, so that a probe never queues behind busy I/O threads.
  // Every other connection (and every TLS one, which cannot be read before its handshake) goes on
  // to the contexts in turn; a PROXY-protocol peer's header is read first.
  std::vector<std::string> fast_paths{};
};

// Runs ioc until it runs out of work or is stopped. An exception escaping a handler is logged and
// the loop goes on, so one faulty operation cannot end the thread (or the process).
void RunLoop(boost::asio::io_context& ioc);

// One per CPU the process may use (UsableCPUs).
int DefaultIOThreads();

// One io_context per thread, each run by a thread of its own until Stop: whatever starts on a
// context (a connection, its upstream transfers, its timers) stays on that thread. Contexts are
// built by the constructor; threads start with Start.
class IOContextPool {
 public:
  explicit IOContextPool(int n);
  ~IOContextPool();  // Stop() and Join()
  IOContextPool(const IOContextPool&) = delete;
  IOContextPool& operator=(const IOContextPool&) = delete;

  void Start();
  // Stops every context; running handlers finish, pending ones are dropped.
  void Stop();
  void Join();

  size_t size() const { return contexts_.size(); }
  boost::asio::io_context& Get(size_t i) { return *contexts_[i]; }

 private:
  struct Guard;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
};

// Thread-safe after Listen. One acceptor on the first context hands each new connection to the
// contexts in turn; the connection then lives on that context's thread. The handler runs inside
// its connection's coroutine and must never block. Every context must be run by a single thread.
class Server {
 public:
  Server(IOContextPool& pool, Handler handler, ServerOptions options);
  // All connections on one context.
  Server(boost::asio::io_context& ioc, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors: an unparsable address, the address in use.
  base::Status Listen();
  // The bound port (after Listen), useful with port 0.
  uint16_t Port() const;

  // Replaces the TLS context that new connections take; established connections keep theirs.
  void SetTLSContext(std::shared_ptr<boost::asio::ssl::context> ctx);

  // Accepts until Shutdown (then ErrServerClosed) or until accepting fails for good. May be
  // awaited on any executor; the accept loop runs on the first context.
  boost::asio::awaitable<base::Status> Serve();

  // Stops accepting, closes idle connections, lets busy ones finish their current request until
  // `deadline`, then cuts the rest and returns ErrShutdownDeadline. Ok when all ended in time.
  // May be awaited on any executor.
  boost::asio::awaitable<base::Status> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Open connections (busy or idle), for tests and metrics.
  size_t ConnectionCount() const;

  struct Impl;

 private:
  struct FastLane;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<FastLane> fast_;  // after impl_: stopped and gone before it
};

}  // namespace halyx::net
