/*
 * Turns Redis commands into RESP2 bytes, lets concurrent coroutines share pipelined connections
 * and hands each call its own reply. A call finds its io_context's Pool through RedisService,
 * appends its bytes to a Conn's wbuf and a Pending to that Conn's queue; WriteLoop sends the
 * bytes, and ReadLoop parses replies and finishes the Pendings from the front. Calls wait on
 * timers: expiry means the deadline passed, cancellation is the wake-up. Pool and Conn state has
 * no lock, so it must stay on the one thread that runs the context. The closed flag, the pool list
 * and the alive flags are shared between threads under Impl's mutex.
 */
#include "net/redis.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


namespace halyx::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Limits on what a server may send; the gateway's replies are a few bytes.
constexpr int64_t kMaxBulk = 64LL << 20;
constexpr int64_t kMaxArray = 1 << 20;
// The outermost reply is depth 0 and depth 16 still passes. ParseAt recurses once per level, so
// this also bounds its stack use.
constexpr int kMaxDepth = 16;
// Applies only while no line end has arrived; it stops a server that never sends one from filling
// the buffer.
constexpr size_t kMaxLine = 64 << 10;
// The largest bulk string plus 1 MiB for what surrounds it. ReadReply checks it before reading
// more, so it also bounds arrays whose elements are each within their own limit.
constexpr size_t kMaxBuffered = (64 << 20) + (1 << 20);

// The whole text must be one number: "12x" and "+5" fail, "-1" passes, and a value outside int64_t
// is refused rather than clamped.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Returns true when a whole reply was parsed, false when more bytes are needed.
base::Result<bool> ParseAt(std::string_view in, size_t& pos, int depth, RedisReply& out) {
  // On false or an error `pos` stays where it was, so the caller can parse again from the same
  // place once more bytes have come.
  if (depth > kMaxDepth) return base::Fail("redis: reply nested too deeply");
  size_t eol = in.find("\r\n", pos);
  if (eol == std::string_view::npos) {
    if (in.size() - pos > kMaxLine) return base::Fail("redis: reply line too long");
    return false;
  }
  if (eol == pos) return base::Fail("redis: empty reply line");
  char kind = in[pos];
  std::string_view line = in.substr(pos + 1, eol - pos - 1);
  size_t next = eol + 2;
  switch (kind) {
    case '+':
    case '-':
      out.type = kind == '+' ? RedisReply::Type::kStatus : RedisReply::Type::kError;
      out.str.assign(line);
      pos = next;
      return true;
    case ':':
      if (!ParseInt(line, out.integer)) return base::Fail("redis: malformed integer reply");
      out.type = RedisReply::Type::kInteger;
      pos = next;
      return true;
    case '$': {
      int64_t len = 0;
      // A length of -1 is RESP2's null and becomes kNil, distinct from "$0", which is an empty
      // string; anything lower is malformed.
      if (!ParseInt(line, len) || len < -1) return base::Fail("redis: malformed bulk length");
      if (len == -1) {
        out.type = RedisReply::Type::kNil;
        pos = next;
        return true;
      }
      if (len > kMaxBulk) return base::Fail("redis: bulk reply too large");
      size_t n = static_cast<size_t>(len);
      // Both the data and its closing CRLF must be there. For "$3\r\nabc\r\n" next is 4 and n is
      // 3, so 5 more bytes are needed and pos ends at 9. The limit check above has to come first:
      // it keeps n + 2 small.
      if (in.size() - next < n + 2) return false;
      if (in.substr(next + n, 2) != "\r\n") return base::Fail("redis: malformed bulk reply");
      out.type = RedisReply::Type::kBulk;
      out.str.assign(in.substr(next, n));
      pos = next + n + 2;
      return true;
    }
    case '*': {
      int64_t count = 0;
      if (!ParseInt(line, count) || count < -1) return base::Fail("redis: malformed array length");
      if (count == -1) {
        out.type = RedisReply::Type::kNil;
        pos = next;
        return true;
      }
      if (count > kMaxArray) return base::Fail("redis: array reply too large");
      // Grows as elements are parsed and is not reserved from `count`, so a server that announces
      // a million elements costs no memory until it sends them.
      std::vector<RedisReply> elements;
      // Elements advance this copy. If one is incomplete, `pos` has not moved and the array is
      // parsed again from its first byte on the next attempt.
      size_t p = next;
      for (int64_t i = 0; i < count; ++i) {
        RedisReply element;
        auto done = ParseAt(in, p, depth + 1, element);
        if (!done) return std::unexpected(done.error());
        if (!*done) return false;
        elements.push_back(std::move(element));
      }
      out.type = RedisReply::Type::kArray;
      out.elements = std::move(elements);
      pos = p;
      return true;
    }
    default:
      // The cast through unsigned char keeps a byte such as 0xff from being printed as a
      // sign-extended 0xffffffff.
      return base::Fail("redis: unexpected reply type byte {:#04x}",
                        static_cast<unsigned>(static_cast<unsigned char>(kind)));
  }
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7f
    // can be; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Parses one reply only and leaves later bytes to the caller: for ":42\r\n:7\r\n" it returns 42
// with `consumed` at 5. When more bytes are needed or the input is malformed, `consumed` is not
// written.
base::Result<std::optional<RedisReply>> ParseRedisReply(std::string_view in, size_t& consumed) {
  size_t pos = 0;
  RedisReply reply;
  auto done = ParseAt(in, pos, 0, reply);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<RedisReply>();
  consumed = pos;
  return std::optional<RedisReply>(std::move(reply));
}

// {"PING"} becomes "*1\r\n$4\r\nPING\r\n". Each length counts bytes, so arguments may hold spaces,
// line ends or zero bytes without any escaping.
std::string EncodeRedisCommand(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    out += fmt::format("${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
  return out;
}

base::Result<RedisOptions> ParseRedisURL(std::string_view url) {
  // The URL may carry a password: errors never repeat it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail("invalid URL: {}", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  RedisOptions o;
  std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (EqualsFold(scheme, "rediss")) {
    o.tls = RedisTLS{};
  } else if (!EqualsFold(scheme, "redis")) {
    return base::Fail("invalid URL scheme \"{}\" (want redis or rediss)", scheme);
  }
  // Refused rather than ignored, so a setting given as a query parameter does not silently go
  // missing.
  if (u.has_query() || u.has_fragment()) return base::Fail("URL query and fragment are not supported");
  if (u.has_userinfo()) {
    o.username = u.user();
    if (u.has_password()) o.password = u.password();
  }
  // An IPv6 host comes without its brackets: "[::1]" gives "::1", the form the resolver and the
  // certificate check take. An empty host keeps the default from RedisOptions.
  std::string host = u.host_address();
  if (!host.empty()) o.host = host;
  std::string_view port_text(u.port().data(), u.port().size());
  if (u.has_port() && !port_text.empty()) {
    int64_t port = 0;
    // The range is checked while the value is still 64 bits wide; narrowed first, 65537 would turn
    // into port 1.
    if (!ParseInt(port_text, port) || port < 1 || port > 65535) {
      return base::Fail("invalid port \"{}\"", port_text);
    }
    o.port = static_cast<uint16_t>(port);
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    std::string_view db = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
    // "/3" selects database 3. The test for '-' catches "-0", which parses to 0 and so passes the
    // test for negative numbers.
    if (!ParseInt(db, o.database) || o.database < 0 || db.front() == '-' || db.front() == '+') {
      return base::Fail("invalid database number \"{}\"", std::string(db));
    }
  }
  return o;
}

// ---- the client ----

namespace {

// One call on a connection: queued, written, then matched with the next reply in order.
struct Pending {
  explicit Pending(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;  // cancelled once `result` is set
  std::optional<base::Result<RedisReply>> result;

  // The first result wins and later ones are ignored. Cancelling the timer resumes Run if it is
  // already waiting; for the Pendings of dropped replies nobody waits and the cancel does nothing.
  void Finish(base::Result<RedisReply> r) {
    if (result) return;
    result = std::move(r);
    timer.cancel();
  }
};

// A pipelined connection: requests are written back to back as they come, replies are matched
// to them in order, so concurrent calls never wait for each other's round trips.
struct Conn {
  explicit Conn(asio::io_context& ioc) : sock(ioc), resolver(ioc) {}

  // Makes outstanding operations complete with an error, so the coroutines using this connection
  // resume, see `dead` and end. Each of them holds a shared_ptr, which keeps the buffers alive
  // until then.
  void Abort() {
    resolver.cancel();
    boost::system::error_code ec;
    sock.close(ec);
  }

  tcp::socket sock;
  tcp::resolver resolver;
  // Null for plain TCP. It refers to `sock`, so it is declared after it and destroyed before it.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // Received bytes not yet parsed; may hold the start of a reply, or several replies at once.
  std::string rbuf;
  std::string wbuf;  // requests not yet handed to the socket
  std::deque<std::shared_ptr<Pending>> pending;  // every request not yet answered, in order
  // Stays true once set, so a connection is opened at most once; after a failure it is replaced,
  // not reopened.
  bool opening = false;
  bool ready = false;    // connected, authenticated, database selected
  bool writing = false;
  bool reading = false;
  // Set by Drop and never cleared. Coroutines test it after a wait, because another call may have
  // ended the connection meanwhile.
  bool dead = false;
};

// Lives in the coroutine frame of a Run that found no room, while the pool's queue holds a plain
// pointer to it. Run must therefore take it out of the queue before the frame moves on.
struct Waiter {
  explicit Waiter(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
};

// Completions give their error code as part of a tuple instead of throwing, so failures are
// handled as values at each co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<uint64_t> next_client_id{1};

class Pool;

}  // namespace

// What every thread's pool reads: settings, the TLS context and the counters. The pools
// themselves belong to their io_contexts.
class RedisClient::Impl {
 public:
  // The members are initialized in the order they are declared, so `address` can read `opts`;
  // `options` has been moved from by then. An IPv6 host gets its brackets back: "::1" with 6379
  // gives "[::1]:6379".
  explicit Impl(RedisOptions options)
      : opts(std::move(options)),
        id(next_client_id.fetch_add(1)),
        address(opts.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", opts.host, opts.port)
                                                          : fmt::format("{}:{}", opts.host, opts.port)) {
    // With a limit of 0 connections Pick could never open one, and with 0 pipelined calls even an
    // idle connection would count as full; calls would then wait until their deadlines.
    if (opts.max_connections == 0) opts.max_connections = 1;
    if (opts.max_pipelined == 0) opts.max_pipelined = 1;
    if (opts.tls) BuildTLSContext();
  }

  void BuildTLSContext() {
    ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ssl_ctx->native_handle(), TLS1_2_VERSION);
    ssl_ctx->set_verify_mode(ssl::verify_peer);
    if (opts.tls->root_certs_der.empty()) {
      boost::system::error_code ec;
      ssl_ctx->set_default_verify_paths(ec);  // a failure shows as a verification error later
      return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx->native_handle());
    for (const auto& der : opts.tls->root_certs_der) {
      // d2i_X509 advances the pointer it is given, so it gets a copy. A certificate that does not
      // decode is skipped; if none decodes there are no roots and every handshake fails
      // verification.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      X509_STORE_add_cert(store, cert);
      // The store took its own reference, so the one from d2i_X509 is released here.
      X509_free(cert);
    }
  }

  // What Close needs to reach a pool on another thread. The pool pointer is weak because each Pool
  // owns the Impl, and a strong one would keep both alive forever. `ioc` may be used only after
  // `ctx_alive` was read as true under `mu`, and while `mu` is still held.
  struct PoolEntry {
    std::weak_ptr<Pool> pool;
    asio::io_context* ioc;
    std::shared_ptr<bool> ctx_alive;  // false once that io_context has shut down
  };

  RedisOptions opts;
  const uint64_t id;
  std::string address;
  std::unique_ptr<ssl::context> ssl_ctx;  // shared by every thread; OpenSSL allows that
  std::atomic<uint64_t> attempts{0};

  std::mutex mu;  // guards closed and pools
  bool closed = false;
  std::vector<PoolEntry> pools;
};

namespace {

// One io_context's connections of one client. Touched only on that context's thread.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Impl = RedisClient::Impl;
  using Deadline = RedisClient::Deadline;

  Pool(asio::io_context& ioc, std::shared_ptr<Impl> client) : ioc_(ioc), c_(std::move(client)) {}

  Impl& client() { return *c_; }

  // `payload` holds `replies` commands; the last one's reply is the answer.
  asio::awaitable<base::Result<RedisReply>> Run(std::string_view payload, Deadline deadline,
                                                size_t replies = 1) {
    // Close may erase the pool from its service while this call waits; `self` keeps it alive until
    // the call ends.
    auto self = shared_from_this();
    std::shared_ptr<Conn> conn;
    // Being woken does not reserve a place: another call may take the free slot before this one
    // resumes, so it picks again and, if need be, queues again at the back.
    for (;;) {
      if (shut_) co_return base::Fail("redis: client closed");
      conn = Pick();
      if (conn) break;
      Waiter w(ioc_);
      w.timer.expires_at(deadline);
      waiters_.push_back(&w);
      auto [ec] = co_await w.timer.async_wait(kTuple);
      std::erase(waiters_, &w);
      // No error means the timer ran out. A cancelled timer, or a pool shut down meanwhile, goes
      // back to the top of the loop, where `shut_` is tested first.
      if (!ec && !shut_) {
        co_return base::Fail("redis {}: no free connection before the deadline", c_->address);
      }
    }

    auto p = std::make_shared<Pending>(ioc_);
    p->timer.expires_at(deadline);
    // Nothing may suspend between Pick and the push of the Pendings. Until then the connection has
    // an empty queue and DropIdle would take it for idle. The bytes and the Pendings must also be
    // added in the same order, since replies are matched by position alone.
    conn->wbuf.append(payload);
    // The earlier commands' replies are read in their turn and dropped.
    for (size_t i = 1; i < replies; ++i) conn->pending.push_back(std::make_shared<Pending>(ioc_));
    conn->pending.push_back(p);
    if (conn->ready) {
      Kick(conn);
    } else if (!conn->opening) {
      // The first call on a new connection opens it; the others queue behind.
      conn->opening = true;
      asio::co_spawn(ioc_, Open(conn), asio::detached);
    }
    // Finish wakes only a wait that has already begun; if the result is already there, waiting now
    // would last until the deadline. How the wait ended is not looked at: a result that arrived
    // just as the timer ran out still counts.
    if (!p->result) co_await p->timer.async_wait(kTuple);
    if (!p->result) {
      // A connection that kept a call past its deadline is out of step with time: the calls
      // queued on it would miss theirs too.
      Fail(conn, base::Errorf("redis {}: operation timed out", c_->address));
      co_return base::Fail("redis {}: operation timed out", c_->address);
    }
    co_return std::move(*p->result);
  }

  // The client closed or the context is going away: no new calls, idle connections closed,
  // waiting calls told so. Calls in flight finish and then close their connections.
  void Shutdown() {
    // Connections with calls in flight are left alone here; ReadLoop sees `shut_` when their queue
    // runs empty and drops them.
    shut_ = true;
    DropIdle();
    while (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->timer.cancel();
    }
  }

 private:
  // The open connection with the fewest unanswered calls and room for one more; a new one when
  // none has room and the limit allows; else none.
  std::shared_ptr<Conn> Pick() {
    std::shared_ptr<Conn> best;
    for (const auto& c : conns_) {
      // Connections still being opened take part too, so a burst of calls fills one up to
      // max_pipelined before another is made. With a limit of 2 and queues of 2 and 1 the second
      // is chosen; once both hold 2, a new one is added.
      if (c->pending.size() >= c_->opts.max_pipelined) continue;
      if (!best || c->pending.size() < best->pending.size()) best = c;
    }
    if (best) return best;
    if (conns_.size() >= c_->opts.max_connections) return nullptr;
    conns_.push_back(std::make_shared<Conn>(ioc_));
    return conns_.back();
  }

  asio::awaitable<void> Open(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    base::Status ready = co_await Connect(*conn);
    // A call's deadline may have ended the connection while it was being opened; its calls already
    // have their error then.
    if (conn->dead) co_return;
    if (!ready) {
      Fail(conn, ready.error());
      co_return;
    }
    conn->ready = true;
    Kick(conn);
  }

  // Starts the writer and the reader when they are not running and have work.
  void Kick(const std::shared_ptr<Conn>& conn) {
    // Calls made during opening only queue up. Sending them before `ready` would put them ahead of
    // AUTH and SELECT.
    if (conn->dead || !conn->ready) return;
    if (!conn->writing && !conn->wbuf.empty()) {
      conn->writing = true;
      asio::co_spawn(ioc_, WriteLoop(conn), asio::detached);
    }
    if (!conn->reading && !conn->pending.empty()) {
      conn->reading = true;
      asio::co_spawn(ioc_, ReadLoop(conn), asio::detached);
    }
  }

  // At most one runs per connection, guarded by `writing`: two overlapping writes on one stream
  // could mix their bytes. Requests that arrive during a write collect in `wbuf` and leave
  // together in the next one.
  asio::awaitable<void> WriteLoop(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    std::string out;
    while (!conn->dead && !conn->wbuf.empty()) {
      out.clear();
      // The buffer handed to async_write must neither move nor change until it completes, while
      // calls keep appending to `wbuf`; so the bytes are swapped into a string of their own.
      out.swap(conn->wbuf);  // what arrives meanwhile goes out in the next write
      // g++ 12 mishandles co_await inside a conditional expression.
      boost::system::error_code ec;
      if (conn->tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*conn->tls, asio::buffer(out), kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(conn->sock, asio::buffer(out), kTuple);
      }
      if (ec && !conn->dead) Fail(conn, base::Errorf("redis: write to {}: {}", c_->address, ec.message()));
    }
    // Nothing suspends between the loop's last test and this line, so a request added later finds
    // the flag down and Kick starts a new writer. `reading` works the same way.
    conn->writing = false;
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    // Reads only while a reply is owed. A server that closes an idle connection is therefore
    // noticed by the next call made on it.
    while (!conn->dead && !conn->pending.empty()) {
      base::Result<RedisReply> reply = base::Fail("redis: not read");
      if (conn->tls) {
        reply = co_await ReadReply(*conn, *conn->tls);
      } else {
        reply = co_await ReadReply(*conn, conn->sock);
      }
      if (conn->dead) break;
      if (!reply) {
        Fail(conn, reply.error());
        break;
      }
      // Replies carry no id, so the oldest Pending owns this one. Each reply frees one place in
      // the pipeline, hence one waiter is woken per reply.
      auto p = std::move(conn->pending.front());
      conn->pending.pop_front();
      p->Finish(std::move(*reply));
      WakeOne();
    }
    conn->reading = false;
    if (!conn->dead && conn->pending.empty() && shut_) Drop(conn);
  }

  // Resolves, connects, does the TLS handshake, then authenticates and selects the database. It
  // has no timeout of its own: the deadline of a call queued on the connection ends it through
  // Fail and Abort.
  asio::awaitable<base::Status> Connect(Conn& c) {
    const RedisOptions& opts = c_->opts;
    // Counted before resolving, so attempts that fail at any later step are included.
    ++c_->attempts;
    auto [rec, endpoints] = co_await c.resolver.async_resolve(opts.host, std::to_string(opts.port), kTuple);
    if (rec) co_return base::Fail("redis: resolve {}: {}", opts.host, rec.message());
    auto [cec, ep] = co_await asio::async_connect(c.sock, endpoints, kTuple);
    if (cec) co_return base::Fail("redis: connect {}: {}", c_->address, cec.message());
    boost::system::error_code ignored;
    // Without this, small requests could be held back until earlier data is acknowledged. A
    // failure costs only speed and is ignored.
    c.sock.set_option(tcp::no_delay(true), ignored);
    if (c_->ssl_ctx) {
      c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.sock, *c_->ssl_ctx);
      SSL* s = c.tls->native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      // A wildcard must be the whole first label: "*.example.com" may match, "r*.example.com" does
      // not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      boost::system::error_code aec;
      // Used only to learn whether the host is an IP address. An address is compared with the
      // certificate's IP entries; a name is compared with its host names and also sent as SNI,
      // which does not allow address literals.
      asio::ip::make_address(opts.host, aec);
      if (!aec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, opts.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, opts.host.c_str(), 0);
        SSL_set_tlsext_host_name(s, opts.host.c_str());
      }
      auto [hec] = co_await c.tls->async_handshake(ssl::stream_base::client, kTuple);
      if (hec) co_return base::Fail("redis: tls handshake with {}: {}", c_->address, hec.message());
    }
    // Sends "AUTH password", or "AUTH user password" when there is a username. A username without
    // a password sends nothing.
    if (!opts.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!opts.username.empty()) auth.push_back(opts.username);
      auth.push_back(opts.password);
      const std::string encoded = EncodeRedisCommand(auth);
      auto r = co_await RoundTrip(c, encoded);
      if (!r) co_return std::unexpected(r.error());
      if (r->IsError()) co_return base::Fail("redis: AUTH: {}", r->str);
    }
    // A new connection starts in database 0, so SELECT is needed only for the others.
    if (opts.database != 0) {
      // Braced temporaries stay out of co_await expressions: g++ 12 mishandles them.
      const std::string select = EncodeRedisCommand({"SELECT", std::to_string(opts.database)});
      auto r = co_await RoundTrip(c, select);
      if (!r) co_return std::unexpected(r.error());
      if (r->IsError()) co_return base::Fail("redis: SELECT: {}", r->str);
    }
    co_return base::Ok();
  }

  // One request and its reply, before the connection is shared.
  asio::awaitable<base::Result<RedisReply>> RoundTrip(Conn& c, std::string_view payload) {
    boost::system::error_code wec;
    if (c.tls) {
      std::tie(wec, std::ignore) = co_await asio::async_write(*c.tls, asio::buffer(payload.data(), payload.size()), kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await asio::async_write(c.sock, asio::buffer(payload.data(), payload.size()), kTuple);
    }
    if (wec) co_return base::Fail("redis: write to {}: {}", c_->address, wec.message());
    if (c.tls) co_return co_await ReadReply(c, *c.tls);
    co_return co_await ReadReply(c, c.sock);
  }

  template <class Stream>
  asio::awaitable<base::Result<RedisReply>> ReadReply(Conn& c, Stream& s) {
    for (;;) {
      // Parses before reading, because one read may bring several replies. If ":1\r\n:2\r\n"
      // arrives, the first call consumes 4 bytes and returns 1; the next returns 2 without
      // touching the socket.
      if (!c.rbuf.empty()) {
        size_t consumed = 0;
        auto parsed = ParseRedisReply(c.rbuf, consumed);
        if (!parsed) co_return std::unexpected(parsed.error());
        if (*parsed) {
          c.rbuf.erase(0, consumed);
          co_return std::move(**parsed);
        }
      }
      if (c.rbuf.size() > kMaxBuffered) co_return base::Fail("redis: reply too large");
      size_t old = c.rbuf.size();
      // Makes room for the read at the end of the buffer, then cuts it back to the bytes received.
      // The single reader per connection is what keeps `rbuf` from changing during the wait.
      c.rbuf.resize(old + 4096);
      auto [rec, n] = co_await s.async_read_some(asio::buffer(c.rbuf.data() + old, 4096), kTuple);
      c.rbuf.resize(old + n);
      if (rec) {
        // A TLS peer that closes without its closing message gives stream_truncated; it is
        // reported the same way as an ordinary end of stream.
        if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
          co_return base::Fail("redis: connection to {} closed by the server", c_->address);
        }
        co_return base::Fail("redis: read from {}: {}", c_->address, rec.message());
      }
    }
  }

  // Ends the connection and every call on it; after a failure the idle ones are suspect too.
  void Fail(const std::shared_ptr<Conn>& conn, const base::Error& err) {
    if (conn->dead) return;
    // The queue is taken out first, so Drop and the wake-ups work on a connection that owes
    // nothing. Finish only cancels timers; the failed calls resume later, after the pool is
    // consistent again.
    auto pending = std::move(conn->pending);
    conn->pending.clear();
    Drop(conn);
    for (auto& p : pending) p->Finish(std::unexpected(err));
    DropIdle();
  }

  void Drop(const std::shared_ptr<Conn>& conn) {
    conn->dead = true;
    conn->Abort();
    std::erase(conns_, conn);
    WakeOne();
  }

  void DropIdle() {
    // Collected first because Drop erases from `conns_`, which must not change while it is being
    // iterated. The copies also keep each connection alive during its Drop.
    std::vector<std::shared_ptr<Conn>> idle;
    for (const auto& c : conns_) {
      if (c->pending.empty()) idle.push_back(c);
    }
    for (const auto& c : idle) Drop(c);
  }

  // A call finished or a connection went away: one waiting call may now find room.
  void WakeOne() {
    if (waiters_.empty()) return;
    // Taken off the queue here, so the next wake-up goes to another waiter; the erase in Run then
    // finds nothing.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->timer.cancel();
  }

  asio::io_context& ioc_;
  std::shared_ptr<Impl> c_;
  bool shut_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::deque<Waiter*> waiters_;
};

// The pools of one io_context, one per client, found through the executor of the calling
// coroutine.
class RedisService : public asio::execution_context::service {
 public:
  // Asio tells services apart by this member; use_service creates the service on its first use in
  // a context.
  static inline asio::execution_context::id id;
  explicit RedisService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Pool> Get(asio::io_context& ioc, const std::shared_ptr<RedisClient::Impl>& client) {
    // `pools_` is touched only on the context's own thread and needs no lock; `mu` is for what
    // Close reads from other threads.
    if (auto it = pools_.find(client->id); it != pools_.end()) return it->second.pool;
    std::lock_guard lock(client->mu);
    // Tested under the same lock that adds the pool to the client's list: either Close finds this
    // pool there, or this call finds the client closed.
    if (client->closed) return nullptr;
    Entry entry{std::make_shared<Pool>(ioc, client), std::make_shared<bool>(true)};
    client->pools.push_back(RedisClient::Impl::PoolEntry{entry.pool, &ioc, entry.alive});
    pools_.emplace(client->id, entry);
    return entry.pool;
  }

  void Erase(uint64_t client_id) { pools_.erase(client_id); }

 private:
  // Asio calls this while the io_context is being destroyed. The alive flag is cleared under the
  // client's mutex, so a Close on another thread either has finished posting to the context or
  // skips it.
  void shutdown() override {
    for (auto& [client_id, e] : pools_) {
      {
        std::lock_guard lock(e.pool->client().mu);
        *e.alive = false;
      }
      e.pool->Shutdown();
    }
    pools_.clear();
  }

  struct Entry {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<bool> alive;
  };
  std::unordered_map<uint64_t, Entry> pools_;
};

// Recognizes an io_context's own executor and a strand directly over it. Any other executor, such
// as a thread pool's, gives null, and the call is refused.
asio::io_context* ContextOf(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

}  // namespace

RedisClient::RedisClient(RedisOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

RedisClient::~RedisClient() { Close(); }

void RedisClient::Close() {
  // Held through the whole loop, so a context cannot get past clearing its alive flag between the
  // test of it and the post.
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // Each pool closes on its own thread; a context already shut down has closed its pool itself.
  for (const auto& entry : impl_->pools) {
    if (!*entry.ctx_alive) continue;
    auto pool = entry.pool.lock();
    if (!pool) continue;
    // The handler owns a reference to the pool, because Erase drops the service's own and Shutdown
    // still has to run after it.
    asio::post(*entry.ioc, [pool, ioc = entry.ioc, client_id = impl_->id] {
      asio::use_service<RedisService>(*ioc).Erase(client_id);
      pool->Shutdown();
    });
  }
  impl_->pools.clear();
}

uint64_t RedisClient::ConnectAttempts() const { return impl_->attempts.load(); }

asio::awaitable<base::Result<RedisReply>> RedisClient::Command(std::vector<std::string> args,
                                                               Deadline deadline) {
  // The client may be destroyed while this waits: only locals are used after the first suspension.
  std::shared_ptr<Impl> impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* ioc = ContextOf(ex);
  if (ioc == nullptr) co_return base::Fail("redis: not called on an io_context");
  std::shared_ptr<Pool> pool = asio::use_service<RedisService>(*ioc).Get(*ioc, impl);
  if (!pool) co_return base::Fail("redis: client closed");
  // Run takes a view and may wait for a free connection before copying it, so the bytes live in
  // this frame until Run returns.
  const std::string payload = EncodeRedisCommand(args);
  co_return co_await pool->Run(payload, deadline);
}

asio::awaitable<base::Result<RedisReply>> RedisClient::Commands(
    std::vector<std::vector<std::string>> cmds, Deadline deadline) {
  std::shared_ptr<Impl> impl = impl_;
  // Run would queue a Pending with no command behind it, and its reply would never come.
  if (cmds.empty()) co_return base::Fail("redis: no command");
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* ioc = ContextOf(ex);
  if (ioc == nullptr) co_return base::Fail("redis: not called on an io_context");
  std::shared_ptr<Pool> pool = asio::use_service<RedisService>(*ioc).Get(*ioc, impl);
  if (!pool) co_return base::Fail("redis: client closed");
  std::string payload;
  // Joined into one payload, which Run appends in a single step, so no other call's command can
  // land between these.
  for (const auto& cmd : cmds) payload += EncodeRedisCommand(cmd);
  co_return co_await pool->Run(payload, deadline, cmds.size());
}

// `sha` is a view, copied when the coroutine starts, so it must stay valid until then. The key
// count tells the server where keys end and arguments begin: one key "k" with arguments "5" and
// "60" gives EVALSHA sha 1 k 5 60. A script the server does not know comes back as an error reply;
// it is not retried with EVAL here.
asio::awaitable<base::Result<RedisReply>> RedisClient::EvalSha(std::string_view sha,
                                                               std::vector<std::string> keys,
                                                               std::vector<std::string> args,
                                                               Deadline deadline) {
  std::vector<std::string> cmd{"EVALSHA", std::string(sha), std::to_string(keys.size())};
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  co_return co_await Command(std::move(cmd), deadline);
}

asio::awaitable<base::Result<RedisReply>> RedisClient::Eval(std::string_view script,
                                                            std::vector<std::string> keys,
                                                            std::vector<std::string> args,
                                                            Deadline deadline) {
  std::vector<std::string> cmd{"EVAL", std::string(script), std::to_string(keys.size())};
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  co_return co_await Command(std::move(cmd), deadline);
}

asio::awaitable<base::Result<RedisReply>> RedisClient::Ping(Deadline deadline) {
  std::vector<std::string> cmd{"PING"};
  co_return co_await Command(std::move(cmd), deadline);
}

}  // namespace halyx::net
