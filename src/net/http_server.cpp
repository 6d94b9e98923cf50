#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "net/body_budget.h"
#include "net/client_addr.h"
#include "net/cpus.h"
#include "net/request_parser.h"

namespace halyx::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using internal::ContainsToken;
using internal::RequestParser;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A handler's writes are gathered up to this size before the reply starts going out.
constexpr size_t kWriteBuffer = 64 * 1024;
// An unread request body up to this size is drained after the reply so the connection can be
// kept; a larger one closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kFirstBodyStep = 1 << 20;
// Largest piece handed to one socket write, so that progress is seen between pieces.
constexpr size_t kWriteChunk = 256 * 1024;

// How a connection ends: closed at once, or half-closed first while the client's unread bytes are
// drained for a moment, so that they do not turn the close into a reset that destroys the reply.
enum class End { kClose, kLinger };

struct ConnEntry {
  asio::any_io_executor ex;
  std::atomic<bool> idle{false};
  std::function<void()> close;  // set and used on the connection's strand only
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Header values must not break the framing: CR, LF and NUL become blanks.
std::string SafeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The Date header's value for one thread's replies, formatted once a second at most.
class DateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DateService(asio::execution_context& ctx) : service(ctx) {}

  const std::string& Now() {
    const std::time_t now = std::time(nullptr);
    if (now != second_) {
      second_ = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[64];
      const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      text_.assign(buf, n);
    }
    return text_;
  }

 private:
  void shutdown() override {}
  std::time_t second_ = -1;
  std::string text_;
};

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool HasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string_view Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return r;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::vector<asio::io_context*> ctxs, Handler h, ServerOptions o)
      : contexts(std::move(ctxs)),
        handler(std::move(h)),
        opts(std::move(o)),
        accept_ex(contexts.front()->get_executor()) {}

  std::vector<asio::io_context*> contexts;
  size_t next_context = 0;           // accept loop only
  asio::io_context* fast = nullptr;  // the probes' own context, when fast_paths are set
  Handler handler;
  ServerOptions opts;
  asio::io_context::executor_type accept_ex;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::atomic<std::shared_ptr<ssl::context>> tls;
  std::atomic<bool> shutting_down{false};

  mutable std::mutex mu;
  std::unordered_set<std::shared_ptr<ConnEntry>> conns;

  void CloseConns(bool only_idle) {
    std::lock_guard lock(mu);
    for (const auto& entry : conns) {
      asio::post(entry->ex, [entry, only_idle] {
        if (entry->close && (!only_idle || entry->idle.load())) entry->close();
      });
    }
  }

  void Remove(const std::shared_ptr<ConnEntry>& entry) {
    std::lock_guard lock(mu);
    conns.erase(entry);
  }

  asio::awaitable<base::Status> AcceptLoop();
  asio::awaitable<void> Sort(std::shared_ptr<ConnEntry> entry, tcp::socket socket);
};

// The probes' thread: runs the accept loop and the connections that ask for a fast path.
struct Server::FastLane {
  FastLane() : guard(asio::make_work_guard(ctx)), thread([this] { RunLoop(ctx); }) {}
  ~FastLane() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    guard.reset();
    ctx.stop();
    thread.join();
  }
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

namespace {

// The whole-request deadline of one body read.
struct BodyDeadline {
  explicit BodyDeadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
  bool done = false;
};

// One connection's HTTP/1.1 exchange, after any TLS handshake. Everything here runs on the
// connection's thread.
template <class Stream>
class Connection {
 public:
  Connection(std::shared_ptr<Server::Impl> impl, std::shared_ptr<ConnEntry> entry, Stream& stream,
             beast::tcp_stream& tcp, bool tls, std::string remote, bool forwarded)
      : impl_(std::move(impl)),
        entry_(std::move(entry)),
        stream_(stream),
        tcp_(tcp),
        tls_(tls),
        forwarded_(forwarded),
        remote_(std::move(remote)),
        date_(asio::use_service<DateService>(
            asio::query(tcp.get_executor(), asio::execution::context))) {}

  // Serves requests until the connection ends and says how to close it.
  asio::awaitable<End> Run();

 private:
  class Body;
  class Writer;
  struct Watch;

  asio::awaitable<bool> WaitForRequest(bool first);
  asio::awaitable<void> WriteError(int status, std::string_view text);
  asio::awaitable<void> WatchClient(Watch& watch);

  std::shared_ptr<Server::Impl> impl_;
  std::shared_ptr<ConnEntry> entry_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
  bool tls_;
  bool forwarded_;  // a trusted proxy's connection: X-Forwarded-For names the client
  std::string remote_;
  beast::flat_buffer buf_;
  DateService& date_;
};

// Client-gone watch for one request: armed once the body is read, it reads from the client while
// the handler runs; a read error or end of stream means the client left.
template <class Stream>
struct Connection<Stream>::Watch {
  explicit Watch(const asio::any_io_executor& ex) : wake(ex) {
    wake.expires_at(Clock::time_point::max());
  }
  asio::steady_timer wake;
  bool armed = false;
  bool handler_done = false;
  bool reading = false;
  std::atomic<bool> gone{false};
  asio::cancellation_signal signal;
};

template <class Stream>
class Connection<Stream>::Body : public BodySource {
 public:
  Body(Connection& conn, RequestParser& parser, Clock::time_point deadline,
       Watch& watch, bool expect_continue)
      : conn_(conn),
        parser_(parser),
        deadline_(deadline),
        watch_(watch),
        expect_continue_(expect_continue) {}

  asio::awaitable<base::Result<std::string>> ReadBody(size_t limit,
                                                     BodyReservation* reservation) override {
    if (parser_.is_done()) co_return std::string();
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) {
      broken_ = true;
      co_return base::Fail(base::Error(ErrBodyTooLarge));
    }
    // A declared length is reserved whole, before the client is asked to send it: what cannot
    // fit is refused at once rather than halfway through.
    if (declared && reservation != nullptr && !reservation->Grow(*declared)) {
      co_return base::Fail(base::Error(ErrBodyBudget));
    }
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(conn_.stream_, asio::buffer(kContinue), kUseTuple);
      if (ec) {
        broken_ = true;
        co_return base::Fail(base::Error(ErrBodyRead, "http: read request body: " + ec.message()));
      }
    }
    std::string out;
    const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
    // The stream's own expiry would close the socket, and with it the chance to answer: the
    // deadline only cancels the read, so the handler can still send its reply. A body that
    // arrived with its head needs no deadline (and no timer).
    std::shared_ptr<BodyDeadline> deadline;
    const auto remaining = parser_.content_length_remaining();
    if (!remaining || *remaining > conn_.buf_.size()) {
      deadline = std::make_shared<BodyDeadline>(conn_.tcp_.get_executor());
      deadline->timer.expires_at(deadline_);
      deadline->timer.async_wait([deadline, &tcp = conn_.tcp_](const beast::error_code& ec) {
        if (ec || deadline->done) return;
        deadline->fired = true;
        beast::error_code ignored;
        tcp.socket().cancel(ignored);
      });
    }
    struct Disarm {
      BodyDeadline* d;
      ~Disarm() {
        if (d == nullptr) return;
        d->done = true;
        d->timer.cancel();
      }
    } disarm{deadline.get()};
    while (!parser_.is_done()) {
      size_t old = out.size();
      size_t room = std::min(kBodyChunk, cap - old);
      // A known length bounds each step: growing by whole chunks would zero (and fault in)
      // 64 KiB for every small body.
      if (auto left = parser_.content_length_remaining()) {
        room = std::min<size_t>(room, std::max<uint64_t>(*left, 1));
      }
      if (old + room > out.capacity()) {
        // Doubling what arrived, never past the declared length: the buffer follows the bytes
        // that came, not what the client claims it will send.
        size_t want = std::max(out.capacity() * 2, old + room);
        // A declared body (already counted in full against the budget) starts at up to 1 MiB:
        // each doubling past it is a fresh mapping to fault in and copy, which cost large bodies
        // a quarter more CPU; a stalled upload still holds no more than that.
        if (declared) want = std::max<size_t>(want, std::min<uint64_t>(*declared, kFirstBodyStep));
        if (declared) want = std::min<size_t>(want, std::max<uint64_t>(*declared, old + room));
        want = std::min(want, cap);
        if (!declared && reservation != nullptr && want > reservation->Held() &&
            !reservation->Grow(want - reservation->Held())) {
          broken_ = true;
          co_return base::Fail(base::Error(ErrBodyBudget));
        }
        // A fresh string takes exactly the capacity asked for; growing in place would round up.
        std::string grown;
        grown.reserve(want);
        grown.append(out);
        out.swap(grown);
      }
      out.resize(old + room);
      auto& body = parser_.get().body();
      body.data = out.data() + old;
      body.size = room;
      auto [ec, n] = co_await http::async_read(conn_.stream_, conn_.buf_, parser_, kUseTuple);
      out.resize(old + room - body.size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        std::string why = deadline && deadline->fired ? "i/o timeout" : ec.message();
        co_return base::Fail(base::Error(ErrBodyRead, "http: read request body: " + why));
      }
      if (out.size() > limit) {
        broken_ = true;
        co_return base::Fail(base::Error(ErrBodyTooLarge));
      }
    }
    watch_.armed = true;
    watch_.wake.cancel();
    co_return out;
  }

  // After the reply: whether the connection can carry another request once the rest of the
  // body is discarded.
  bool Reusable() const {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    if (expect_continue_) return false;  // the client may or may not send it
    auto cl = parser_.content_length_remaining();
    return cl && *cl <= kMaxDrain;
  }

  asio::awaitable<bool> Drain() {
    if (parser_.is_done()) co_return true;
    if (!Reusable()) co_return false;
    std::array<char, 16 * 1024> scratch;
    // Skipping an unread body is a courtesy bounded like a linger: a client whose request was
    // refused early cannot keep the connection for the whole request time-out.
    conn_.tcp_.expires_at(std::min(deadline_, Clock::now() + conn_.impl_->opts.linger_timeout));
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      auto [ec, n] = co_await http::async_read(conn_.stream_, conn_.buf_, parser_, kUseTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    conn_.tcp_.expires_never();
    co_return true;
  }

 private:
  Connection& conn_;
  RequestParser& parser_;
  Clock::time_point deadline_;
  Watch& watch_;
  bool expect_continue_;
  bool broken_ = false;
};

template <class Stream>
class Connection<Stream>::Writer : public ResponseWriter {
 public:
  Writer(Connection& conn, Body& body, bool head, unsigned version, bool keep_alive)
      : conn_(conn), body_(body), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
    sent_fields_ = header_;  // later changes to Header() do not reach the client
  }

  asio::awaitable<base::Status> Write(std::string_view bytes) override {
    WriteHeader(200);
    if (failed_) co_return base::Fail("http: connection has been closed");
    if (bytes.empty()) co_return base::Ok();
    if (!HasBody(status_)) {
      co_return base::Fail("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + bytes.size() > *declared_) {
      co_return base::Fail("http: wrote more than the declared Content-Length");
    }
    written_ += bytes.size();
    if (head_) co_return base::Ok();
    // A large piece goes out from the caller's memory, behind what was gathered before it.
    if (pending_.size() + bytes.size() >= kWriteBuffer) co_return co_await Push(false, bytes);
    pending_.append(bytes);
    co_return base::Ok();
  }

  asio::awaitable<base::Status> Flush() override {
    WriteHeader(200);
    if (failed_) co_return base::Fail("http: connection has been closed");
    co_return co_await Push(false);
  }

  // Completes the reply after the handler returned.
  asio::awaitable<void> Finish() {
    WriteHeader(200);
    if (failed_) co_return;
    (void)co_await Push(true);
    if (declared_ && written_ != *declared_ && !head_) close_after_ = true;
  }

  bool Failed() const { return failed_; }
  bool CloseAfter() const { return close_after_ || failed_; }

 private:
  // Decides the framing and renders the status line and header fields.
  std::string Head(bool final) {
    std::optional<uint64_t> cl;
    if (auto v = sent_fields_.Get("Content-Length"); !v.empty()) cl = ParseUint(v);
    sent_fields_.Del("Content-Length");
    sent_fields_.Del("Transfer-Encoding");
    if (ContainsToken(sent_fields_.Get("Connection"), "close")) close_after_ = true;
    sent_fields_.Del("Connection");
    if (!keep_alive_ || conn_.impl_->shutting_down.load() || !body_.Reusable()) {
      close_after_ = true;
    }

    if (HasBody(status_)) {
      if (cl) {
        declared_ = cl;
      } else if (final && (!head_ || written_ > 0)) {
        cl = written_;
      } else if (!final && !head_) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          close_after_ = true;  // HTTP/1.0: the end of the reply is the end of the connection
        }
      }
    }

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, Reason(status_));
    for (const auto& [name, value] : sent_fields_.Fields()) {
      if (!IsToken(name)) continue;
      out += name;
      out += ": ";
      out += SafeValue(value);
      out += "\r\n";
    }
    if (!sent_fields_.Has("Date")) {
      out += "Date: ";
      out += conn_.date_.Now();
      out += "\r\n";
    }
    if (HasBody(status_) && cl) out += fmt::format("Content-Length: {}\r\n", *cl);
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (close_after_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  asio::awaitable<base::Status> Push(bool final, std::string_view extra = {}) {
    std::string head;
    if (!sent_header_) {
      head = Head(final);
      sent_header_ = true;
    }
    std::string chunk_size;
    std::vector<asio::const_buffer> out;
    if (!head.empty()) out.push_back(asio::buffer(head));
    const size_t body = pending_.size() + extra.size();
    if (chunked_ && body > 0) {
      chunk_size = fmt::format("{:x}\r\n", body);
      out.push_back(asio::buffer(chunk_size));
    }
    if (!pending_.empty()) out.push_back(asio::buffer(pending_));
    if (!extra.empty()) out.push_back(asio::buffer(extra));
    if (chunked_ && body > 0) out.push_back(asio::buffer(std::string_view("\r\n")));
    if (final && chunked_) out.push_back(asio::buffer(std::string_view("0\r\n\r\n")));
    if (out.empty()) co_return base::Ok();
    // A client that stops reading may stall a write for as long as the write makes progress
    // at least every write_stall_timeout; a stall longer than that ends the connection.
    auto& tcp = conn_.tcp_;
    const auto stall = conn_.impl_->opts.write_stall_timeout;
    tcp.expires_after(stall);
    auto progress = [&tcp, stall](const beast::error_code& ec, size_t) -> size_t {
      if (ec) return 0;
      tcp.expires_after(stall);
      return kWriteChunk;
    };
    auto [ec, n] = co_await asio::async_write(conn_.stream_, out, progress, kUseTuple);
    tcp.expires_never();
    pending_.clear();
    if (ec) {
      failed_ = true;
      co_return base::Fail("http: write reply: {}", ec.message());
    }
    co_return base::Ok();
  }

  Connection& conn_;
  Body& body_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  Headers header_;
  Headers sent_fields_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool failed_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::WriteError(int status, std::string_view text) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      status, Reason(status), status, text);
  tcp_.expires_after(std::chrono::seconds(5));
  (void)co_await asio::async_write(stream_, asio::buffer(reply), kUseTuple);
  tcp_.expires_never();
}

// Waits for the first bytes of the next request: idle (closable by a shutdown) while nothing has
// arrived. Returns false when the connection should end.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::WaitForRequest(bool first) {
  if (buf_.size() > 0) co_return true;
  entry_->idle = true;
  if (impl_->shutting_down.load()) co_return false;
  tcp_.expires_after(first ? impl_->opts.read_header_timeout : impl_->opts.idle_timeout);
  auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(4096), kUseTuple);
  entry_->idle = false;
  if (ec) co_return false;
  buf_.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::WatchClient(Watch& watch) {
  if (!watch.armed) {
    (void)co_await watch.wake.async_wait(kUseTuple);
    if (watch.handler_done || !watch.armed) co_return;
  }
  if (watch.handler_done) co_return;
  watch.reading = true;
  auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(4096), kUseTuple);
  watch.reading = false;
  if (!ec) buf_.commit(n);  // a pipelined request: keep it for later, stop watching
  if (watch.handler_done) co_return;
  if (ec) {
    watch.gone = true;
    watch.signal.emit(asio::cancellation_type::terminal);
  }
  watch.wake.expires_at(Clock::time_point::max());
  (void)co_await watch.wake.async_wait(kUseTuple);
}

template <class Stream>
asio::awaitable<End> Connection<Stream>::Run() {
  using namespace asio::experimental::awaitable_operators;
  const ServerOptions& opts = impl_->opts;
  for (bool first = true;; first = false) {
    // A new connection's header deadline runs from its start, a kept one's from its first byte.
    const auto accepted = Clock::now();
    if (!co_await WaitForRequest(first)) co_return End::kClose;
    const auto start = first ? accepted : Clock::now();

    RequestParser parser(static_cast<std::uint32_t>(
        std::min<size_t>(opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    tcp_.expires_at(start + opts.read_header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, kUseTuple);
    tcp_.expires_never();
    if (!ec && parser.HeadTooLarge(n)) ec = http::error::header_limit;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteError(431, "Request Header Fields Too Large");
        co_return End::kLinger;
      }
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WriteError(400, "Bad Request");
        co_return End::kLinger;
      }
      co_return End::kClose;  // time-out, reset, or the client left mid-header
    }

    auto& msg = parser.get();
    Headers headers;
    for (const auto& field : msg) {
      headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (msg.version() >= 11 && msg.count(http::field::host) == 0) {
      co_await WriteError(400, "Bad Request: missing required Host header");
      co_return End::kLinger;
    }
    const bool expect_continue = ContainsToken(headers.Get("Expect"), "100-continue");
    Watch watch(co_await asio::this_coro::executor);
    Body body(*this, parser, start + opts.read_timeout, watch, expect_continue);
    std::string client;
    if (forwarded_) {
      if (auto named = ClientFromForwardedFor(headers, *impl_->opts.trusted_proxies)) {
        client = std::move(*named);
      }
    }
    if (client.empty()) client = remote_;
    Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                std::move(client), &body);
    req.SetTLS(tls_);
    req.SetClientGone(watch.signal.slot(), &watch.gone);
    if (parser.is_done()) watch.armed = true;

    Writer writer(*this, body, req.Method() == "HEAD", msg.version(), parser.keep_alive());
    // The handler's failure is kept here rather than thrown through the race below, which
    // would otherwise wait for the watch to end on its own.
    std::exception_ptr failure;
    auto run_handler = [&]() -> asio::awaitable<void> {
      try {
        co_await impl_->handler(req, writer);
      } catch (...) {
        failure = std::current_exception();
      }
      watch.handler_done = true;
      watch.wake.cancel();
      if (watch.reading) {
        beast::error_code ignored;
        tcp_.socket().cancel(ignored);
      }
    };
    co_await (run_handler() || WatchClient(watch));
    if (failure) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      base::log::Error("http handler failed", {{"err", what}, {"remote", remote_}});
      co_return End::kClose;
    }
    if (watch.gone.load()) co_return End::kClose;
    co_await writer.Finish();
    if (writer.Failed()) co_return End::kClose;
    if (writer.CloseAfter()) co_return parser.is_done() ? End::kClose : End::kLinger;
    if (!co_await body.Drain()) co_return End::kClose;
  }
}

// Reads and drops what the client still sends after a reply that ended the connection early,
// within the options' bounds; closing with unread bytes would reset the connection and destroy
// the reply before a client that writes its whole body first could read it.
template <class Stream>
asio::awaitable<void> DrainUnread(Stream& s, beast::tcp_stream& lowest, const ServerOptions& o) {
  lowest.expires_after(o.linger_timeout);
  std::vector<char> scratch(64 << 10);
  for (size_t total = 0; total < o.linger_max_bytes;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(scratch), kUseTuple);
    if (rec) break;
    total += n;
  }
  lowest.expires_never();
}

// Takes a PROXY header off the front of the connection and not one byte more: what follows is
// the client's (HTTP or a TLS handshake). Bytes are peeked first, so only the header's own are
// consumed.
asio::awaitable<bool> ReadableBy(tcp::socket& s, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(s.get_executor());
  timer.expires_at(deadline);
  auto r = co_await (s.async_wait(tcp::socket::wait_read, kUseTuple) || timer.async_wait(kUseTuple));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

asio::awaitable<base::Result<ProxyHeader>> ReadProxyHeader(tcp::socket& s, Clock::time_point deadline) {
  std::string head;  // consumed so far, all of it header
  std::array<char, kMaxProxyHeaderBytes> buf;
  for (;;) {
    if (!co_await ReadableBy(s, deadline)) co_return base::Fail("proxy header: none in time");
    beast::error_code rec;
    const size_t n = s.receive(asio::buffer(buf.data(), buf.size() - head.size()),
                               tcp::socket::message_peek, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    if (rec || n == 0) co_return base::Fail("proxy header: connection closed");
    std::string seen = head;
    seen.append(buf.data(), n);
    auto parsed = ParseProxyHeader(seen);
    if (!parsed) co_return std::unexpected(parsed.error());
    const size_t take = *parsed ? (*parsed)->size - head.size() : n;
    asio::read(s, asio::buffer(buf.data(), take), rec);  // already buffered: does not wait
    if (rec) co_return base::Fail("proxy header: {}", rec.message());
    if (*parsed) co_return std::move(**parsed);
    head.append(buf.data(), take);
  }
}

// For a trusted PROXY-protocol peer: takes its header off the connection and gives the client's
// address (the peer's own for LOCAL), or nothing when the connection was refused and removed.
asio::awaitable<std::optional<std::string>> TakeProxyHeader(Server::Impl& impl,
                                                            const std::shared_ptr<ConnEntry>& entry,
                                                            tcp::socket& socket,
                                                            const std::string& remote) {
  entry->close = [&socket] {
    beast::error_code ignored;
    socket.close(ignored);
  };
  auto header = co_await ReadProxyHeader(socket, Clock::now() + impl.opts.read_header_timeout);
  entry->close = nullptr;
  if (!header) {
    base::log::Debug("http: connection closed", {{"remote", remote}, {"err", header.error()}});
    impl.Remove(entry);
    co_return std::nullopt;
  }
  co_return header->source.empty() ? remote : std::move(header->source);
}

bool ExpectsProxyHeader(const Server::Impl& impl, const tcp::endpoint& peer) {
  return impl.opts.proxy_protocol && impl.opts.trusted_proxies &&
         impl.opts.trusted_proxies->Contains(peer.address());
}

// `client`: the address a PROXY header named already, when the connection was sorted.
asio::awaitable<void> RunSession(std::shared_ptr<Server::Impl> impl,
                                 std::shared_ptr<ConnEntry> entry, tcp::socket socket,
                                 std::optional<std::string> client = std::nullopt) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : FormatEndpoint(peer);
  const bool trusted =
      !ec && impl->opts.trusted_proxies && impl->opts.trusted_proxies->Contains(peer.address());
  if (client) {
    remote = std::move(*client);
  } else if (trusted && impl->opts.proxy_protocol) {
    auto named = co_await TakeProxyHeader(*impl, entry, socket, remote);
    if (!named) co_return;
    remote = std::move(*named);
  }
  const bool forwarded = trusted && !impl->opts.proxy_protocol;
  // Replies leave in one write each; Nagle would hold every small one (stream frames above all)
  // until the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<ssl::context> ctx;
  if (impl->opts.tls) {
    ctx = impl->tls.load();
    if (!ctx) {
      base::log::Debug("http: tls config not loaded", {{"remote", remote}});
      impl->Remove(entry);
      co_return;
    }
  }
  try {
    if (!ctx) {
      beast::tcp_stream stream(std::move(socket));
      entry->close = [&stream] {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
      };
      Connection<beast::tcp_stream> conn(impl, entry, stream, stream, false, remote, forwarded);
      End end = co_await conn.Run();
      if (end == End::kLinger && stream.socket().is_open()) {
        // The half-close tells the client the reply is complete while its writes still land.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_await DrainUnread(stream, stream, impl->opts);
      }
      entry->close = nullptr;
      stream.close();
    } else {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ctx);
      auto& lowest = beast::get_lowest_layer(stream);
      entry->close = [&lowest] {
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
      };
      lowest.expires_after(impl->opts.read_header_timeout);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
      lowest.expires_never();
      if (!hec) {
        Connection<beast::ssl_stream<beast::tcp_stream>> conn(impl, entry, stream, lowest, true,
                                                              remote, forwarded);
        End end = co_await conn.Run();
        if (end == End::kLinger && lowest.socket().is_open()) {
          co_await DrainUnread(stream, lowest, impl->opts);
          lowest.expires_after(std::chrono::milliseconds(500));
          (void)co_await stream.async_shutdown(kUseTuple);
        }
      } else {
        base::log::Debug("http: tls handshake failed", {{"remote", remote}, {"err", hec.message()}});
      }
      entry->close = nullptr;
      lowest.close();
    }
  } catch (const std::exception& e) {
    entry->close = nullptr;
    base::log::Error("http connection failed", {{"err", e.what()}, {"remote", remote}});
  }
  impl->Remove(entry);
}

}  // namespace

asio::awaitable<base::Status> Server::Impl::AcceptLoop() {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(accept_ex);
  for (;;) {
    if (shutting_down.load() || !acceptor || !acceptor->is_open()) {
      co_return base::Fail(base::Error(ErrServerClosed));
    }
    // Connections are dealt to the threads in turn; the socket is born on its thread's context,
    // or on the probes' one, which sorts it first.
    asio::io_context* target = fast;
    if (target == nullptr) {
      target = contexts[next_context];
      next_context = (next_context + 1) % contexts.size();
    }
    auto [ec, socket] = co_await acceptor->async_accept(*target, kUseTuple);
    if (ec) {
      if (shutting_down.load()) co_return base::Fail(base::Error(ErrServerClosed));
      // Running out of descriptors or buffers passes: back off and retry, as servers do.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        base::log::Error("http: accept failed; retrying", {{"err", ec.message()}});
        pause.expires_after(backoff);
        (void)co_await pause.async_wait(kUseTuple);
        continue;
      }
      co_return base::Fail("accept: {}", ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    auto entry = std::make_shared<ConnEntry>();
    entry->ex = socket.get_executor();
    {
      std::lock_guard lock(mu);
      conns.insert(entry);
    }
    auto ex = socket.get_executor();
    if (fast != nullptr) {
      asio::co_spawn(ex, Sort(entry, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(ex, RunSession(self, entry, std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> Server::Impl::Sort(std::shared_ptr<ConnEntry> entry, tcp::socket socket) {
  auto self = shared_from_this();
  // How long a new connection may take to show its first bytes before it goes the common way.
  constexpr auto kSortWindow = std::chrono::milliseconds(100);
  bool probe = false;
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  std::optional<std::string> client;
  if (!ec && ExpectsProxyHeader(*this, peer)) {
    // The header is small and comes at once: read here, the request behind it can be sorted.
    client = co_await TakeProxyHeader(*this, entry, socket, FormatEndpoint(peer));
    if (!client) co_return;
  }
  if (!ec && !opts.tls) {
    const auto until = Clock::now() + kSortWindow;
    std::array<char, 64> head;
    for (;;) {
      if (!co_await ReadableBy(socket, until)) break;
      const size_t n = socket.receive(asio::buffer(head), tcp::socket::message_peek, ec);
      if (ec == asio::error::would_block) continue;
      if (ec || n == 0) break;
      const std::string_view seen(head.data(), n);
      bool undecided = false;
      for (const auto& path : opts.fast_paths) {
        const std::string want = "GET " + path + " ";
        if (seen.starts_with(want)) probe = true;
        if (seen.size() < want.size() && std::string_view(want).starts_with(seen)) undecided = true;
      }
      if (probe || !undecided) break;
      // Only part of a request line so far: wait for the rest, within the window.
      asio::steady_timer pause(socket.get_executor());
      pause.expires_after(std::chrono::milliseconds(1));
      (void)co_await pause.async_wait(kUseTuple);
    }
  }
  if (probe || !socket.is_open()) {
    co_await RunSession(self, entry, std::move(socket), std::move(client));
    co_return;
  }
  // Onto a request thread: the descriptor moves to a socket of that thread's context.
  asio::io_context& target = *contexts[next_context];
  next_context = (next_context + 1) % contexts.size();
  const auto protocol = socket.local_endpoint(ec).protocol();
  tcp::socket moved(target);
  if (!ec) {
    const int fd = socket.release(ec);
    if (!ec) moved.assign(protocol, fd, ec);
  }
  if (ec) {
    base::log::Debug("http: connection dropped", {{"err", ec.message()}});
    Remove(entry);
    co_return;
  }
  {
    std::lock_guard lock(mu);  // CloseConns reads it from other threads
    entry->ex = moved.get_executor();
  }
  asio::co_spawn(target, RunSession(self, entry, std::move(moved), std::move(client)),
                 asio::detached);
}

void RunLoop(asio::io_context& ioc) {
  // A handler that throws loses its own operation, never the thread and its other connections.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      base::log::Error("io thread: handler failed", {{"err", e.what()}});
    } catch (...) {
      base::log::Error("io thread: handler failed", {{"err", "unknown exception"}});
    }
  }
}

int DefaultIOThreads() { return UsableCPUs(); }

struct IOContextPool::Guard {
  explicit Guard(asio::io_context& ioc) : work(ioc.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

IOContextPool::IOContextPool(int n) {
  for (int i = 0; i < std::max(n, 1); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(std::make_unique<Guard>(*contexts_.back()));
  }
}

IOContextPool::~IOContextPool() {
  Stop();
  Join();
}

void IOContextPool::Start() {
  if (!threads_.empty()) return;
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { RunLoop(*c); });
}

void IOContextPool::Stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
}

void IOContextPool::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

namespace {
std::vector<asio::io_context*> ContextsOf(IOContextPool& pool) {
  std::vector<asio::io_context*> out;
  for (size_t i = 0; i < pool.size(); ++i) out.push_back(&pool.Get(i));
  return out;
}
}  // namespace

Server::Server(IOContextPool& pool, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(ContextsOf(pool), std::move(handler), std::move(options))) {
  if (!impl_->opts.fast_paths.empty()) {
    fast_ = std::make_unique<FastLane>();
    impl_->fast = &fast_->ctx;
    impl_->accept_ex = fast_->ctx.get_executor();
  }
}

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::vector<asio::io_context*>{&ioc}, std::move(handler),
                                   std::move(options))) {}

Server::~Server() {
  if (!fast_) return;
  fast_->Stop();
  // The acceptor belongs to the lane's context and must go before it.
  impl_->acceptor.reset();
}

base::Status Server::Listen() {
  const std::string& address = impl_->opts.address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseUint(port_text);
  if (!port || *port > 65535) {
    return base::Fail("listen tcp {}: invalid port {}", address, base::Quote(port_text));
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(*port));
    dual_stack = true;
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      // A host name: resolving once at start-up is fine, this never runs on an I/O thread.
      tcp::resolver resolver(*impl_->contexts.front());
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        return base::Fail("listen tcp {}: lookup {}: {}", address, host,
                          ec ? ec.message() : "no such host");
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, static_cast<uint16_t>(*port));
    }
  }
  auto open = [&](const tcp::endpoint& e, bool v6only_off) -> boost::system::error_code {
    boost::system::error_code err;
    impl_->acceptor.emplace(impl_->accept_ex);
    impl_->acceptor->open(e.protocol(), err);
    if (err) return err;
    if (v6only_off) impl_->acceptor->set_option(asio::ip::v6_only(false), err);
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true), err);
    impl_->acceptor->bind(e, err);
    if (err) return err;
    impl_->acceptor->listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep, dual_stack);
  if (ec && dual_stack) {
    // No IPv6 on this host: all IPv4 interfaces then.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*port));
    ec = open(ep, false);
  }
  if (ec) {
    impl_->acceptor.reset();
    return base::Fail("listen tcp {}: {}", address, ec.message());
  }
  impl_->port = impl_->acceptor->local_endpoint().port();
  return base::Ok();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::SetTLSContext(std::shared_ptr<ssl::context> ctx) { impl_->tls.store(std::move(ctx)); }

asio::awaitable<base::Status> Server::Serve() {
  if (!impl_->acceptor) co_return base::Fail("http: Serve before Listen");
  co_return co_await asio::co_spawn(impl_->accept_ex, impl_->AcceptLoop(), asio::use_awaitable);
}

asio::awaitable<base::Status> Server::Shutdown(Clock::time_point deadline) {
  auto impl = impl_;
  impl->shutting_down = true;
  asio::post(impl->accept_ex, [impl] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
  impl->CloseConns(/*only_idle=*/true);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (ConnectionCount() == 0) co_return base::Ok();
    auto now = Clock::now();
    if (now >= deadline) break;
    tick.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    (void)co_await tick.async_wait(kUseTuple);
  }
  impl->CloseConns(/*only_idle=*/false);
  co_return base::Fail(base::Error(ErrShutdownDeadline));
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace halyx::net
