// The server over real loopback sockets, with a small blocking client in the test thread.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/eventually.h"
#include "base/log.h"
#include "net/body_budget.h"
#include "net/http.h"
#include "net/http_server.h"
#include "net/http_tls.h"

namespace halyx::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Suspends on a timer of the coroutine's own executor, so the server thread stays free for its
// other connections; a blocking sleep here would stall all of them. With use_awaitable an aborted
// wait leaves as an exception rather than as a return value.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (in a handler) until the test sets the flag.
asio::awaitable<void> WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) co_await Sleep(2ms);
}

// Polls a condition from the test thread, for at most five seconds.
using testsupport::Eventually;

// A server on 127.0.0.1 and a free port, served by two threads (a context each); shut down by the
// destructor.
class TestServer {
 public:
  // Overwrites whatever address the caller put in opts. Port 0 lets the kernel choose a free port,
  // so tests must ask port() after Start instead of assuming a number.
  TestServer(Handler handler, ServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(pool_, std::move(handler), std::move(opts));
  }
  // Listening comes first so that the port is known and early clients can queue before Serve runs.
  // Serve is spawned before the pool's threads start and makes progress once they do. The ASSERT
  // returns from this method alone: after a failed Listen the test body goes on, with started_
  // still false.
  void Start() {
    auto st = server_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    serve_ = asio::co_spawn(pool_.Get(0), server_->Serve(), asio::use_future);
    pool_.Start();
    started_ = true;
  }
  ~TestServer() {
    // Shutdown needs running pool threads, because its coroutine executes on context 0, so
    // stopping and joining come after it. Tests that have already shut the server down pass
    // through here again, and the second result is dropped.
    if (started_) {
      (void)Shutdown(std::chrono::steady_clock::now() + 2s);
      pool_.Stop();
      pool_.Join();
    }
  }
  // Blocks the calling thread until the coroutine on context 0 has finished, so it belongs in the
  // test thread; called from context 0's own thread it would wait for itself.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    return ShutdownAsync(deadline).get();
  }
  std::future<base::Status> ShutdownAsync(std::chrono::steady_clock::time_point deadline) {
    return asio::co_spawn(pool_.Get(0), server_->Shutdown(deadline), asio::use_future);
  }
  Server& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  // Returned by reference because get() may be called once on this future; a test that takes the
  // result leaves it invalid for later use.
  std::future<base::Status>& serve() { return serve_; }

 private:
  // Declared before server_ and therefore destroyed after it, so the server never outlives the
  // contexts it was built on.
  IOContextPool pool_{2};
  std::unique_ptr<Server> server_;
  std::future<base::Status> serve_;
  // Set at the end of Start. It keeps the destructor from waiting on a shutdown coroutine that no
  // thread would ever run.
  bool started_ = false;
};

void SetReadTimeout(int fd, std::chrono::milliseconds d) {
  // The duration is split because tv_usec has to stay below one million: 1500 ms becomes 1 s and
  // 500000 us, and 5 s becomes 5 and 0.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking HTTP client over one connection, plain or TLS.
class Client {
 public:
  // Connects with the throwing overload, so a refused connection fails the test as an exception
  // and a constructed Client is known to be connected.
  explicit Client(uint16_t port) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SetReadTimeout(sock_.native_handle(), 5s);
  }
  // Delegating first means the TCP connection is up before the TLS stream wraps it by reference.
  // From then on a filled tls_ makes the send and read methods go through TLS, which requires a
  // successful Handshake beforehand.
  Client(uint16_t port, ssl::context& ctx) : Client(port) {
    tls_.emplace(sock_, ctx);
  }
  // Dereferences tls_ unchecked, so it is for clients built with an ssl::context. The error is
  // returned, not thrown, because some tests expect the handshake to fail.
  beast::error_code Handshake() {
    beast::error_code ec;
    tls_->handshake(ssl::stream_base::client, ec);
    return ec;
  }
  ssl::stream<tcp::socket&>& tls() { return *tls_; }

  // A write error is dropped here and shows up, if at all, in the next read. Tests that need to
  // see the write fail use socket() and write to it themselves.
  void Send(std::string_view bytes) {
    beast::error_code ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(bytes), ec);
    } else {
      asio::write(sock_, asio::buffer(bytes), ec);
    }
  }
  // One response; an error when the connection ended or timed out first.
  beast::error_code Read(bhttp::response<bhttp::string_body>& res, bool head = false) {
    beast::error_code ec;
    bhttp::response_parser<bhttp::string_body> parser;
    // A reply to HEAD announces the length of a body that is not sent. Without the skip the parser
    // would wait for those bytes, for example for 3 that never come.
    parser.skip(head);
    // Lifts the parser's default limit on body size, so that a large reply is not reported as an
    // error of the client.
    parser.body_limit(boost::none);
    if (tls_) {
      bhttp::read(*tls_, buf_, parser, ec);
    } else {
      bhttp::read(sock_, buf_, parser, ec);
    }
    // On failure res keeps its former contents, so a test that reuses one response object has to
    // check the returned code before looking at it.
    if (!ec) res = parser.release();
    return ec;
  }
  // Sends one request and reads its reply. A function that returns a value cannot use ASSERT, so
  // after a failed read the test carries on with a default-constructed response.
  bhttp::response<bhttp::string_body> Get(std::string target) {
    Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    bhttp::response<bhttp::string_body> res;
    auto ec = Read(res);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  // Raw bytes until `marker` has been seen (or the connection ended).
  std::string ReadUntil(std::string_view marker) {
    // The search covers everything received so far. A marker that is already in raw_ returns at
    // once without touching the socket, and a later call returns the earlier bytes as well.
    while (raw_.find(marker) == std::string::npos) {
      char chunk[4096];
      beast::error_code ec;
      size_t n = tls_ ? tls_->read_some(asio::buffer(chunk), ec)
                      : sock_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      raw_.append(chunk, n);
    }
    return raw_;
  }
  // True when the server closes the connection (end of stream or reset) within the read
  // time-out.
  bool ClosedByServer() {
    // Reads straight from the stream and consumes a byte if one is there, in which case the answer
    // is false. It therefore also shows that nothing more was sent before the close. Bytes that
    // Read has already pulled into buf_ are not looked at.
    char c;
    beast::error_code ec;
    if (tls_) {
      tls_->read_some(asio::buffer(&c, 1), ec);
    } else {
      sock_.read_some(asio::buffer(&c, 1), ec);
    }
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }
  void Close() {
    beast::error_code ec;
    sock_.close(ec);
  }
  tcp::socket& socket() { return sock_; }

 private:
  // Not run by anyone: the client uses synchronous calls, and the context merely satisfies the
  // socket's constructor. The order of these three members matters, since the socket refers to the
  // context and the TLS stream to the socket, and destruction goes the other way round.
  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  std::optional<ssl::stream<tcp::socket&>> tls_;
  // Holds what Read received beyond the end of one response, which is the start of the next when
  // replies arrive together. A local buffer would lose those bytes.
  beast::flat_buffer buf_;
  // Filled by ReadUntil alone and never trimmed. It is separate from buf_, so bytes taken by one
  // reading method are invisible to the other; the tests stay with one of the two per client.
  std::string raw_;
};

// Sets neither status nor length, leaving both to the server: tests using it see 200 and a
// computed Content-Length.
Handler Text(std::string body) {
  return [body](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write(body);
  };
}

// Checks that a connection survives complete replies. The handler runs on a pool thread, so its
// record of peer addresses is guarded by a mutex that the test thread takes as well.
TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::vector<std::string> remotes;
  std::mutex mu;
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      remotes.push_back(req.RemoteAddr());
    }
    w.Header().Set("X-Path", std::string(req.Path()));
    (void)co_await w.Write("hello");
  });
  ts.Start();
  Client c(ts.port());
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/r" + std::to_string(i) + "?q=1");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello");
    EXPECT_EQ(res[bhttp::field::content_length], "5");
    EXPECT_EQ(res["X-Path"], "/r" + std::to_string(i));
    EXPECT_TRUE(res.keep_alive());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 3u);
  // The address includes the client's port, so equal first and last entries show that the requests
  // shared a connection instead of opening new ones.
  EXPECT_EQ(remotes[0], remotes[2]);
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the port
  // after the colon varies.
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u);
}

// Covers the ways a reply can be framed: a body finished without a flush gets a computed length, a
// declared length is kept even across a flush, a flush without a length switches to chunks, and a
// 204 carries no length at all.
TEST(HttpServerTest, ContentLengthWhenCompleteChunkedWhenFlushed) {
  // Handlers capture these flags by reference. Declaring them before the TestServer makes them
  // outlive it, so a handler still running while the server shuts down does not touch dead
  // objects.
  std::atomic<bool> release{false};
  std::atomic<bool> handler_done{false};
  Router router;
  router.Handle("GET", "/whole", Text("abc"));
  router.Handle("GET", "/declared",
                [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
                  w.Header().Set("Content-Length", "6");
                  (void)co_await w.Write("one");
                  (void)co_await w.Flush();
                  (void)co_await w.Write("two");
                });
  router.Handle("GET", "/stream", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)co_await w.Write("one");
    (void)co_await w.Flush();
    // Holds the handler open after its first flush. The test can then prove that the first piece
    // reached the client before the handler finished, not merely that both pieces came in the end.
    co_await WaitFor(release);
    (void)co_await w.Write("two");
    (void)co_await w.Flush();
    handler_done = true;
  });
  router.Handle("GET", "/empty", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(204);
    co_return;
  });
  TestServer ts(router.AsHandler());
  ts.Start();

  Client c(ts.port());
  auto whole = c.Get("/whole");
  EXPECT_EQ(whole.body(), "abc");
  EXPECT_EQ(whole[bhttp::field::content_length], "3");
  EXPECT_FALSE(whole.chunked());

  auto declared = c.Get("/declared");
  EXPECT_EQ(declared.body(), "onetwo");
  EXPECT_EQ(declared[bhttp::field::content_length], "6");
  EXPECT_FALSE(declared.chunked());

  auto empty = c.Get("/empty");
  EXPECT_EQ(empty.result_int(), 204);
  EXPECT_EQ(empty.count(bhttp::field::content_length), 0u);

  c.Send("HEAD /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  bhttp::response<bhttp::string_body> head;
  ASSERT_FALSE(c.Read(head, /*head=*/true));
  EXPECT_EQ(head[bhttp::field::content_length], "3");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(c.Get("/whole").body(), "abc");  // nothing stray was left on the connection

  Client s(ts.port());
  s.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // A chunk is its size in hex, a line break, the data and another line break, so "one" travels as
  // 3, one. Waiting for the whole chunk guarantees that the header lines before it are in the
  // string too.
  std::string first = s.ReadUntil("3\r\none\r\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
  EXPECT_NE(first.find("3\r\none\r\n"), std::string::npos) << first;
  EXPECT_FALSE(handler_done.load());  // the first chunk arrived while the handler still ran
  release = true;
  // The zero-sized chunk marks the end of the body. It must come right after "two", which rules
  // out an additional empty or repeated chunk from the second flush.
  std::string all = s.ReadUntil("0\r\n\r\n");
  EXPECT_NE(all.find("3\r\ntwo\r\n0\r\n\r\n"), std::string::npos) << all;
}

// Turns the two kinds of read failure into different statuses, so a test can tell them apart from
// outside: over the limit is 413, anything else is 400. Success echoes the body unchanged, whereas
// WriteText ends its text with a newline, which the expected strings account for.
Handler BodyEcho(size_t limit) {
  return [limit](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody(limit);
    if (!body) {
      int status = base::Is(body.error(), ErrBodyTooLarge) ? 413 : 400;
      co_await WriteText(w, status, body.error().message());
      co_return;
    }
    (void)co_await w.Write(*body);
  };
}

// The limit is 10 bytes, inclusive. The oversized chunked case sends two chunks of 8, passes the
// limit at 16 and omits the final chunk, so a server that waited for the end before refusing would
// leave the client without an answer.
TEST(HttpServerTest, BodyIsReadOnDemandWithinTheLimit) {
  TestServer ts(BodyEcho(10));
  ts.Start();
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"exactly the limit",
       "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789"},
      {"chunked within the limit",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"empty", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, ""},
      // Declared too large: refused before a single body byte arrives.
      {"declared over the limit",
       "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n", 413,
       "http: request body too large\n"},
      // Chunked and never ending: refused as soon as the limit is passed.
      {"chunked over the limit",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n",
       413, "http: request body too large\n"},
      {"malformed chunk",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.Send(c.request);
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.result_int(), c.status);
    // The wording of a 400 is not pinned down; the empty string in that row is a filler and not an
    // expected body.
    if (c.status != 400) {
      EXPECT_EQ(res.body(), c.body);
    }
    // After a refused body the position of the next request is unknown or costly to reach, so the
    // reply has to announce the close. Reusing the connection could read leftover body bytes as a
    // request.
    if (c.status != 200) {
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

TEST(HttpServerTest, HandlerAnswersBeforeTheBodyArrives) {
  // Like an input rate limit: the reply goes out without the body being read.
  TestServer ts([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await WriteText(w, 429, "rate_limited");
  });
  ts.Start();
  Client big(ts.port());
  big.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(big.Read(res));
  EXPECT_EQ(res.result_int(), 429);
  EXPECT_FALSE(res.keep_alive());  // the unread body is too large to skip

  // A small unread body is skipped and the connection kept.
  Client small(ts.port());
  small.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_FALSE(small.Read(res));
  EXPECT_EQ(res.result_int(), 429);
  EXPECT_TRUE(res.keep_alive());
  // A second request on the same connection proves that the five unread bytes were really
  // consumed; left in place, "hello" would have been parsed as the start of this one.
  EXPECT_EQ(small.Get("/again").result_int(), 429);
}

// A small unread body is skipped only for as long as a linger lasts: a refused client that
// stalls mid-body cannot hold the connection for the whole request time-out.
TEST(HttpServerTest, SkippingAnUnreadBodyIsBoundedByTheLinger) {
  ServerOptions opts;
  // The client declares 100000 bytes and sends 3, so skipping can never complete and the linger
  // has to end it. The limit of 3 s checked below leaves slack for a slow machine over these 300
  // ms.
  opts.linger_timeout = 300ms;
  TestServer ts(
      [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        co_await WriteText(w, 401, "unauthorized");
      },
      opts);
  ts.Start();
  Client c(ts.port());
  c.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(c.Read(res));
  EXPECT_EQ(res.result_int(), 401);
  // The clock starts after the reply has been read, so the measured time is the wait for the close
  // and not the handling of the request.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Clients that write the whole body before reading (many simple ones do) must still see an early
// reply; one that never stops sending is cut within the bounds.
TEST(HttpServerTest, EarlyReplyReachesAClientStillWritingItsBody) {
  ServerOptions opts;
  opts.linger_timeout = 2s;
  // Chosen above the 16 MiB + 1 body that must be drained and far below what the endless client
  // offers. Lowering it under the body size would make the first half of the test fail, since
  // closing with unread input can reset the connection and destroy the reply in transit.
  opts.linger_max_bytes = 24 << 20;
  TestServer ts(
      [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        auto body = co_await req.ReadBody(1024);
        co_await WriteText(w, body ? 200 : 413, body ? "ok" : "body_too_large");
      },
      opts);
  ts.Start();

  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    Client c(ts.port());
    const std::string body((16 << 20) + 1, 'x');
    std::string head = "POST /mcp HTTP/1.1\r\nHost: t\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    c.Send(head);
    if (chunked) {
      c.Send(fmt::format("{:x}\r\n", body.size()));
      c.Send(body);
      c.Send("\r\n0\r\n\r\n");
    } else {
      c.Send(body);
    }
    bhttp::response<bhttp::string_body> res;
    auto ec = c.Read(res);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "body_too_large\n");
  }

  // Sending forever: the server stops reading after the byte bound and resets the connection.
  Client endless(ts.port());
  endless.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string piece(1 << 20, 'y');
  beast::error_code ec;
  size_t sent = 0;
  // Writes to the socket directly because Client::Send would hide the error this loop waits for.
  // The 20 s are an emergency exit; a pass needs the error within 10 s.
  while (!ec && std::chrono::steady_clock::now() - start < 20s) {
    sent += asio::write(endless.socket(), asio::buffer(piece), ec);
  }
  EXPECT_TRUE(ec) << "still accepting after " << sent << " bytes";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The bound is looser than the server's 24 MiB because the client also counts bytes that the
  // kernel's socket buffers accepted and the server never read.
  EXPECT_LT(sent, size_t{64} << 20);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count (its allocator bypasses malloc's statistics); g++ ships no header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated and not freed.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  // The allocator maps large blocks separately and reports them in hblkhd, outside uordblks.
  // Without the second term a big body buffer could go unnoticed.
  return mi.uordblks + mi.hblkhd;
#endif
}

// A client that declares a huge body and sends little of it holds little memory.
TEST(HttpServerTest, BodyBufferFollowsTheBytesThatArrived) {
  std::atomic<bool> done{false};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // The limit of 4 GiB lies above the declared 2 GiB, so the request is not refused by length
    // and the read really starts buffering.
    auto body = co_await req.ReadBody(size_t{4} << 30);
    done = true;
    co_await WriteText(w, body ? 200 : 400, "");
  });
  ts.Start();
  // Taken after the server has started, so its own setup is not attributed to the body. The value
  // is a process-wide total, which is why the upper check allows a generous 16 MiB over it.
  const size_t before = AllocatedBytes();
  Client c(ts.port());
  c.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 2147483648\r\n\r\n");
  // The temporary string is freed when this statement ends. What the following check sees growing
  // by 512 KiB is therefore the server's buffer and not the client's copy.
  c.Send(std::string(512 << 10, 'x'));
  // The buffer grows as the bytes come in; it is not sized from the declared 2 GiB.
  ASSERT_TRUE(Eventually([&] { return AllocatedBytes() >= before + (512 << 10); }));
  EXPECT_LT(AllocatedBytes(), before + (16 << 20));
  // The body can no longer be completed, so closing is what ends the pending read. The handler
  // sets done whether the read succeeded or failed.
  c.Close();
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

// Over its reservation's bounds a body is refused: a declared one before any of it is asked
// for, one without a length as soon as its buffer would pass the bound.
TEST(HttpServerTest, BodyOverItsBudgetIsRefused) {
  // The bounds are 1048576 and 262144 bytes. The refused length of 300000 lies between them, so it
  // is the smaller bound that stops it, while 200000 fits under both.
  auto budget = std::make_shared<BodyBudget>(1 << 20, 256 << 10);
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Lives in the coroutine's frame and is destroyed when the handler returns, on the refusing
    // path too. The final check for zero bytes held depends on that.
    BodyReservation held(budget, "client");
    auto body = co_await req.ReadBody(1 << 20, &held);
    if (!body) {
      co_await WriteText(w, base::Is(body.error(), ErrBodyBudget) ? 503 : 400, "");
      co_return;
    }
    co_await WriteText(w, 200, std::to_string(held.Held()));
  });
  ts.Start();

  Client declared(ts.port());
  declared.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n"
                "Expect: 100-continue\r\n\r\n");
  // Stops at the first blank line, which would be the end of an interim 100 reply if one had been
  // sent; seeing 503 there shows that the refusal came first.
  const std::string got = declared.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;  // no 100 Continue first

  Client fits(ts.port());
  fits.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n");
  fits.Send(std::string(200000, 'x'));
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(fits.Read(res));
  EXPECT_EQ(res.result_int(), 200);
  // For a declared length the reservation equals the body exactly, with nothing added for buffer
  // growth. The newline comes from WriteText.
  EXPECT_EQ(res.body(), "200000\n");

  Client chunked(ts.port());
  chunked.Send("POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(64 << 10, 'y');
  // Five chunks of 65536 bytes make 327680. The fourth brings the body to exactly 262144, the
  // bound itself, and the fifth goes past it. The final chunk is left out, so the refusal cannot
  // depend on the body's end.
  for (int i = 0; i < 5; ++i) chunked.Send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  ASSERT_FALSE(chunked.Read(res));
  EXPECT_EQ(res.result_int(), 503);
  // Polled, because the client can have the reply in hand before the handler's frame and its
  // reservation are gone.
  EXPECT_TRUE(Eventually([&] { return budget->Held() == 0; }));
}

// Plays the client that holds its body back until told to go on. Sending nothing before the
// interim reply proves that the server asks for the body when the handler reads it, instead of
// waiting for bytes that would not come.
TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer ts(BodyEcho(100));
  ts.Start();
  Client c(ts.port());
  c.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ping");
  // The returned text still begins with the interim reply, since the client keeps all raw bytes;
  // hence the search for the status line instead of a comparison from the start.
  std::string all = c.ReadUntil("ping");
  EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << all;
}

TEST(HttpServerTest, BadRequestsAreAnsweredAndClosed) {
  ServerOptions opts;
  // With 4096 bytes allowed, one field of 8192 is over by itself, while two parts of 3000 pass
  // singly and fail as a sum. The limit must therefore cover the whole head, request line
  // included.
  opts.max_header_bytes = 4096;
  TestServer ts(Text("ok"), opts);
  ts.Start();
  struct Case {
    std::string name, request;
    int status;
    std::string then = {};  // sent once the server has parsed what came before
  };
  const std::vector<Case> cases = {
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      // Each under the limit, together over it.
      {"request line and fields over the limit",
       "GET /" + std::string(3000, 'p') + " HTTP/1.1\r\nHost: t\r\nX-Big: " +
           std::string(3000, 'a') + "\r\n\r\n",
       431},
      // Each piece under the limit, the head over it: the server parses the first piece's
      // fields before the rest arrives.
      {"head over the limit in two pieces",
       "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(3000, 'a') + "\r\nX-B", 431,
       ": " + std::string(3000, 'b') + "\r\n\r\n"},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\nHost: t\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.Send(c.request);
    if (!c.then.empty()) {
      // Gives the server time to consume the first piece. Sent back to back, both could arrive in
      // one read, and the case would no longer differ from the one before it.
      std::this_thread::sleep_for(100ms);
      client.Send(c.then);
    }
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A fresh connection after the refused ones shows that they cost the server nothing beyond
  // themselves.
  Client ok(ts.port());
  EXPECT_EQ(ok.Get("/").body(), "ok");
}

TEST(HttpServerTest, ReadHeaderTimeoutCutsStalledClientsWithoutHoldingThreads) {
  ServerOptions opts;
  // Bounds the wait for the blank line that ends a head. The clients below send two complete lines
  // and stop short of it.
  opts.read_header_timeout = 200ms;
  TestServer ts(Text("ok"), opts);
  ts.Start();
  // More stalled clients than the server has threads.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(ts.port()));
    stalled.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  Client ok(ts.port());
  // Four connections are stuck while the pool has two threads, so an answer here shows that a
  // pending head occupies a coroutine and not a thread.
  EXPECT_EQ(ok.Get("/").body(), "ok");
  auto start = std::chrono::steady_clock::now();
  for (auto& c : stalled) EXPECT_TRUE(c->ClosedByServer());
  // The clients are checked one after another, but their time-outs run side by side on the server,
  // so the total stays near a single time-out rather than four.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpServerTest, IdleTimeoutClosesKeptAliveConnections) {
  ServerOptions opts;
  // Applies after the first reply, when the connection waits for another request that the client
  // does not send.
  opts.idle_timeout = 150ms;
  TestServer ts(Text("ok"), opts);
  ts.Start();
  Client c(ts.port());
  EXPECT_EQ(c.Get("/").body(), "ok");
  EXPECT_TRUE(c.ClosedByServer());
  // The client can notice the close before the server has taken the connection off its count, so
  // the count is polled.
  EXPECT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
}

// Runs one idle and one busy connection through the same shutdown. The idle one must go at once,
// the busy one must be allowed to finish, and the shutdown's result has to wait for it.
TEST(HttpServerTest, GracefulShutdownClosesIdleAndWaitsForBusy) {
  std::atomic<bool> release{false};
  std::atomic<bool> busy_started{false};
  Router router;
  router.Handle("GET", "/fast", Text("fast"));
  router.Handle("GET", "/slow", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    busy_started = true;
    co_await WaitFor(release);
    (void)co_await w.Write("slow");
  });
  TestServer ts(router.AsHandler());
  ts.Start();

  Client idle(ts.port());
  EXPECT_EQ(idle.Get("/fast").body(), "fast");
  Client busy(ts.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Without this wait the shutdown could begin before the slow request had reached its handler,
  // and the connection might not count as busy.
  ASSERT_TRUE(Eventually([&] { return busy_started.load(); }));

  auto shutdown = ts.ShutdownAsync(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(idle.ClosedByServer());
  // A shutdown still pending after 50 ms, with the idle connection already gone, shows that it is
  // the busy handler it waits for; release is not set until further down.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  // Serving has ended: the listener is closed.
  ASSERT_EQ(ts.serve().wait_for(2s), std::future_status::ready);
  auto served = ts.serve().get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(base::Is(served.error(), ErrServerClosed));

  release = true;
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(busy.Read(res));
  EXPECT_EQ(res.body(), "slow");
  // The reply to a request caught by the shutdown is delivered in full but announces the close, so
  // the client does not try to send another.
  EXPECT_FALSE(res.keep_alive());
  auto st = shutdown.get();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
}

TEST(HttpServerTest, ShutdownDeadlineCutsBusyConnections) {
  // Stays false through the shutdown, so the handler cannot finish in time and the 100 ms deadline
  // has to cut it.
  std::atomic<bool> never{false};
  std::atomic<bool> started{false};
  TestServer ts([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    started = true;
    co_await WaitFor(never);
    (void)co_await w.Write("late");
  });
  ts.Start();
  Client busy(ts.port());
  busy.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto st = ts.Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrShutdownDeadline));
  EXPECT_TRUE(busy.ClosedByServer());
  // Lets a handler that is still polling leave its loop before the TestServer's destructor begins
  // its own shutdown.
  never = true;
}

// Event streams open on both threads when the shutdown comes: each is cut at the deadline on its
// own thread and every connection is gone afterwards.
TEST(HttpServerTest, ShutdownWithStreamsOnEveryThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> streaming{0};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    w.Header().Set("Content-Type", "text/event-stream");
    streaming++;
    // The loop has three ways out: the client is seen to be gone, a write fails or a flush fails.
    // The short sleep between rounds gives the other stream on the same thread its turn.
    while (!req.ClientGone()) {
      auto wrote = co_await w.Write("data: tick\n\n");
      if (!wrote) break;
      auto flushed = co_await w.Flush();
      if (!flushed) break;
      co_await Sleep(5ms);
    }
  });
  ts.Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    clients.back()->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return streaming.load() == 4; }));
  // Read without the mutex, which works because a handler inserts its thread id before it
  // increments the atomic counter: once the test has seen 4, the four insertions have happened and
  // no more follow.
  EXPECT_EQ(threads.size(), 2u);
  auto st = ts.Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrShutdownDeadline));
  EXPECT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
  // A cut stream may end without its final chunk. ReadUntil then stops at the end of the
  // connection, and the check is satisfied by data that arrived before the cut.
  for (auto& c : clients) EXPECT_NE(c->ReadUntil("\r\n0\r\n").find("data: tick"), std::string::npos);
}

TEST(HttpServerTest, ClientGoneCancelsUpstreamWork) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> flag_seen{false};
  std::atomic<bool> waiting{false};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody(1024);
    // Stands in for an upstream transfer bound to the client's presence.
    asio::steady_timer upstream(co_await asio::this_coro::executor);
    // Longer than the five seconds for which the test polls, so an expiring timer cannot pass for
    // a cancellation.
    upstream.expires_after(10s);
    waiting = true;
    // as_tuple delivers the error as a value. With plain use_awaitable the cancellation would be
    // thrown, and the lines that record it would be skipped. Binding the slot is what connects the
    // client's departure to this wait.
    auto [ec] = co_await upstream.async_wait(
        asio::bind_cancellation_slot(req.ClientGoneSlot(), asio::as_tuple(asio::use_awaitable)));
    cancelled = ec == asio::error::operation_aborted;
    flag_seen = req.ClientGone();
    (void)co_await w.Write("too late");
  });
  ts.Start();
  Client c(ts.port());
  c.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  c.Close();
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_TRUE(flag_seen.load());
  EXPECT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
}

// HTTP/1.0 has no chunked coding, so a flushed reply of unknown length can be ended just by
// closing the connection. A reply that is complete when the handler returns has a known length and
// can keep the connection open.
TEST(HttpServerTest, Http10RepliesAreNeverChunked) {
  Router router;
  router.Handle("GET", "/stream", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write("one");
    (void)co_await w.Flush();
    (void)co_await w.Write("two");
  });
  router.Handle("GET", "/whole", Text("abc"));
  TestServer ts(router.AsHandler());
  ts.Start();

  Client stream(ts.port());
  stream.Send("GET /stream HTTP/1.0\r\n\r\n");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(stream.Read(res));
  EXPECT_FALSE(res.chunked());
  EXPECT_EQ(res.body(), "onetwo");  // delimited by the end of the connection

  Client kept(ts.port());
  // The second round is the actual check of reuse. An HTTP/1.0 connection closes by default, so
  // the server has to confirm keep-alive in its reply, as asserted below.
  for (int i = 0; i < 2; ++i) {
    kept.Send("GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_FALSE(kept.Read(res));
    EXPECT_EQ(res.body(), "abc");
    EXPECT_EQ(res[bhttp::field::connection], "keep-alive");
  }
}

TEST(HttpServerTest, FailingHandlerEndsOnlyItsConnection) {
  TestServer ts([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Thrown inside the coroutine before anything is written. The client must then see the
    // connection end without a single reply byte, as ClosedByServer would return false if one
    // arrived.
    if (req.Path() == "/throw") throw std::runtime_error("boom");
    (void)co_await w.Write("fine");
  });
  std::mutex mu;
  std::vector<std::string> lines;
  // Installed before Start, so lines from the server's whole run are captured. It refers to mu and
  // lines, which are local to this test, and must be removed before they go out of scope.
  base::log::SetSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ts.Start();
  Client bad(ts.port());
  bad.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(bad.ClosedByServer());
  Client good(ts.port());
  EXPECT_EQ(good.Get("/").body(), "fine");
  base::log::SetSinkForTest(nullptr);
  std::lock_guard lock(mu);
  // Exactly one line: neither the start of the server nor the good request may log anything that
  // reaches the sink.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR http handler failed err=boom remote=127.0.0.1:"), std::string::npos)
      << lines[0];
}

TEST(HttpServerTest, ReadTimeoutBoundsTheWholeRequestAndLetsTheHandlerAnswer) {
  ServerOptions opts;
  // The client announces 10 bytes and sends 3, so the body read runs into this limit. The handler
  // still gets to answer, which means the time-out must not block the write of the reply.
  opts.read_timeout = 200ms;
  std::atomic<bool> read_failed{false};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody(1024);
    read_failed = !body && base::Is(body.error(), ErrBodyRead);
    w.WriteHeader(400);
    const std::string text = body ? "read" : body.error().message();
    (void)co_await w.Write(text);
  }, opts);
  ts.Start();
  Client c(ts.port());
  c.Send("POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  auto start = std::chrono::steady_clock::now();
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(c.Read(res));
  EXPECT_EQ(res.result_int(), 400);
  // No newline at the end, since this handler uses Write directly and not WriteText.
  EXPECT_EQ(res.body(), "http: read request body: i/o timeout");
  // Seven announced bytes are still outstanding, so the connection cannot carry another request.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(read_failed.load());
}

// Beast's field storage cannot hold a name or value of 65,534 bytes or more and throws from inside
// the read; the server must answer instead, and keep serving.
TEST(HttpServerTest, OversizedFieldsAreRefusedNotThrown) {
  std::atomic<int> body_errors{0};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody(1 << 20);
    if (!body) body_errors++;
    const std::string_view text = body ? "ok" : "bad body";
    (void)co_await w.Write(text);
  });
  ts.Start();
  // The two lengths sit on either side of the boundary: 65533 must still be accepted and 65534
  // must not.
  const std::string over(65534, 'a'), fits(65533, 'a');
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // An oversized field in the head is refused before the handler is called. In a trailer it turns
  // up during ReadBody, so the handler has already started and its own answer, 200 with "bad
  // body", is what the client gets.
  const std::vector<Case> cases = {
      {"value fits", "GET / HTTP/1.1\r\nHost: t\r\nX: " + fits + "\r\n\r\n", 200, "ok"},
      {"value over", "GET / HTTP/1.1\r\nHost: t\r\nX: " + over + "\r\n\r\n", 431, "*"},
      {"name over", "GET / HTTP/1.1\r\nHost: t\r\n" + over + ": v\r\n\r\n", 431, "*"},
      {"trailer over",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " + over +
           "\r\n\r\n",
       200, "bad body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.Send(c.request);
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.result_int(), c.status);
    // The star marks rows in which the server wrote the reply itself; its text is not part of the
    // check.
    if (c.body != "*") {
      EXPECT_EQ(res.body(), c.body);
    }
  }
  // Counts the trailer case alone. A higher number would mean that a request with an oversized
  // head had reached the handler.
  EXPECT_EQ(body_errors.load(), 1);
  Client ok(ts.port());
  EXPECT_EQ(ok.Get("/").body(), "ok");
}

// Framing that a front proxy could read differently from us is refused, and nothing after it on
// the connection runs as a request.
TEST(HttpServerTest, AmbiguousFramingIsRefused) {
  std::atomic<int> handled{0};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    handled++;
    auto body = co_await req.ReadBody(1 << 20);
    const std::string text = body ? *body : "bad body";
    (void)co_await w.Write(text);
  });
  ts.Start();
  // A valid request placed behind the doubtful one. If the server guessed at the body's length and
  // went on reading, this would be executed and would raise handled above zero.
  const std::string next = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name, head, body;
  };
  // The rows mix both orders of the two length fields, repeated and unknown codings, conflicting
  // lengths and a second Host, which conflicts with the one that the loop puts in front.
  const std::vector<Case> cases = {
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "3\r\nabc\r\n0\r\n\r\n"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "abc"},
      {"gzip", "Transfer-Encoding: gzip\r\n", "abc"},
      {"quoted", "Transfer-Encoding: \"chunked\"\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"lengths differ", "Content-Length: 3\r\nContent-Length: 4\r\n", "abc"},
      {"two hosts", "Host: u\r\nContent-Length: 3\r\n", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.Send("POST / HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n" + c.body + next);
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(handled.load(), 0);
  // The counterpart to the refusals: a coding name in another case or with surrounding blanks is
  // unambiguous and must still work.
  for (const std::string head : {"Transfer-Encoding: Chunked\r\n", "Transfer-Encoding:  chunked \r\n"}) {
    Client client(ts.port());
    client.Send("POST / HTTP/1.1\r\nHost: t\r\n" + head + "\r\n3\r\nabc\r\n0\r\n\r\n");
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.body(), "abc");
  }
  Client same(ts.port());
  // A repeated length with the same value leaves no doubt about the framing, unlike the pair 3 and
  // 4 in the table.
  same.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(same.Read(res));
  EXPECT_EQ(res.body(), "abc");
}

// Clients that ask for a large reply and never read it are cut once their writes stall, and
// their memory with them.
TEST(HttpServerTest, StalledWritesEndTheirConnections) {
  ServerOptions opts;
  // Measures lack of progress, not total duration. The slow reader at the end of this test goes on
  // taking bytes and must receive its whole reply.
  opts.write_stall_timeout = 300ms;
  const std::string chunk(64 * 1024, 'x');
  std::atomic<int> started{0}, failed_writes{0};
  TestServer ts([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    started++;
    for (int i = 0; i < 256; ++i) {  // 16 MiB
      // The write suspends while the peer's window is full and reports failure once the stall
      // limit has passed. Returning then releases the coroutine; ignoring the result would keep
      // the loop going on a dead connection.
      if (!co_await w.Write(chunk)) {
        failed_writes++;
        co_return;
      }
    }
  }, opts);
  ts.Start();
  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 50; ++i) {
    tcp::socket& s = clients.emplace_back(ioc);
    s.open(tcp::v4());
    // Set before connecting, so the small window applies from the start. Together with a reply of
    // 16 MiB it makes the server's writes block instead of vanishing into kernel buffers.
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ts.port()));
    asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
  }
  EXPECT_TRUE(Eventually([&] { return started.load() == 50; }));
  EXPECT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
  EXPECT_EQ(failed_writes.load(), 50);

  // A reader that keeps taking bytes, however slowly, is not cut.
  Client slow(ts.port());
  slow.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  size_t got = 0;
  // Counts raw bytes including the reply's head, so the total is compared as at least 16 MiB. The
  // pauses stop after the first 2 MiB to keep the test short.
  for (char buf[65536]; got < 16u * 1024 * 1024;) {
    beast::error_code ec;
    got += slow.socket().read_some(asio::buffer(buf), ec);
    if (ec) break;
    if (got < 2u * 1024 * 1024) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(got, 16u * 1024 * 1024);
}

// Connections are dealt to the pool's threads, and each stays on its own thread throughout.
TEST(HttpServerTest, ConnectionsSpreadOverThePoolsThreads) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> moved{0};
  TestServer ts([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    const auto before = std::this_thread::get_id();
    // Suspends the coroutine so that it has to be resumed. If connections were not tied to one
    // context, the thread id compared on the next line could differ.
    co_await Sleep(1ms);
    if (std::this_thread::get_id() != before) moved++;
    {
      std::lock_guard lock(mu);
      seen.insert(before);
    }
    (void)co_await w.Write("ok");
  });
  ts.Start();
  std::vector<std::unique_ptr<Client>> clients;
  // The clients stay open in the vector, so the four connections exist together and are dealt out
  // over both threads instead of following one another.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    EXPECT_EQ(clients.back()->Get("/").body(), "ok");
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(moved.load(), 0);
}

// A handler that throws outside any coroutine's reach costs its own operation, never the thread.
TEST(RunLoop, SurvivesAThrowingHandler) {
  asio::io_context ioc;
  int ran = 0;
  // An exception from a handler leaves io_context::run, with the remaining handlers still queued.
  // RunLoop must enter it again for the second post to run, and must return when no work is left,
  // or the join below would hang.
  asio::post(ioc, [] { throw std::runtime_error("boom"); });
  asio::post(ioc, [&] { ran++; });
  std::thread t([&] { RunLoop(ioc); });
  t.join();
  // A plain int is enough for the count, because it is written before the join and read after it.
  EXPECT_EQ(ran, 1);
}

// Both requests go out in a single write, so the second one's bytes are readable while the first
// handler runs. A watch for the client's departure must take them as input to keep, not as the end
// of the connection.
TEST(HttpServerTest, PipelinedRequestIsNotMistakenForADeparture) {
  TestServer ts(BodyEcho(100));
  ts.Start();
  Client c(ts.port());
  c.Send(
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
      "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\ntwo");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(c.Read(res));
  EXPECT_EQ(res.body(), "one");
  ASSERT_FALSE(c.Read(res));
  EXPECT_EQ(res.body(), "two");
}

TEST(HttpServerTest, ListenErrors) {
  asio::io_context ioc;
  // No port at all, a port beyond 65535 and one that is not a number. The context is never run in
  // this test, as Listen does its work synchronously.
  for (const std::string addr : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x"}) {
    Server s(ioc, Text(""), ServerOptions{.address = addr});
    EXPECT_FALSE(s.Listen().has_value()) << addr;
  }
  Server first(ioc, Text(""), ServerOptions{.address = "127.0.0.1:0"});
  ASSERT_TRUE(first.Listen().has_value());
  // Asks for the port that first was given by the kernel and still holds, which provokes the
  // conflict without relying on a fixed number.
  Server second(ioc, Text(""),
                ServerOptions{.address = "127.0.0.1:" + std::to_string(first.Port())});
  auto st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("in use"), std::string::npos) << st.error().message();
}

// ---- TLS ----

struct PKeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, PKeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

// Keeps a certificate with its private key. The unique_ptr members make it movable but not
// copyable, so issuers are handed around by pointer.
struct Issued {
  Key key;
  Cert cert;
};

// Builds an extension from OpenSSL's text notation and appends it. X509_add_ext stores a
// duplicate, so the local one is freed here. The ASSERT leaves this helper alone, and the caller
// continues without the extension.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed CA when null).
Issued MakeCert(const char* cn, const Issued* issuer, bool server) {
  // Gives each certificate its own serial number, as certificates from one issuer must be
  // distinguishable.
  static int serial = 1;
  Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* x = out.cert.get();
  // The field counts from zero, so 2 stands for X.509 version 3, the version that allows
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day from now, in seconds relative to the current time, so no
  // fixed date can run out.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  // The root may sign other certificates. A server's is bound to the loopback address and to
  // server use, a client's to client use, so neither can stand in for the other.
  if (!issuer) {
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (server) {
    AddExt(x, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1");
    AddExt(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  } else {
    AddExt(x, issuer_cert, NID_ext_key_usage, "clientAuth");
  }
  // Comes last because the signature covers the names, dates, key and extensions set above; a
  // change after it would make the certificate invalid. Without an issuer the certificate's own
  // key signs.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string CertPEM(const Issued& i) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, i.cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the bytes have to be copied
  // before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(const Issued& i) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
  // without a prompt.
  PEM_write_bio_PrivateKey(bio, i.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Gives each test a fresh directory with one CA, two server certificates from it and the PEM files
// that the loader reads. Two server identities make a context swap visible, since the peer's
// common name changes with it. The client certificate stays in memory.
class HttpTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so this must be a modifiable array; dir_ takes
    // the result afterwards.
    char tmpl[] = "/tmp/halyx-net-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ca_ = MakeCert("test ca", nullptr, false);
    server_a_ = MakeCert("server-a", &ca_, true);
    server_b_ = MakeCert("server-b", &ca_, true);
    client_ = MakeCert("client", &ca_, false);
    Write("ca.pem", CertPEM(ca_));
    Write("a.pem", CertPEM(server_a_));
    Write("a.key", KeyPEM(server_a_));
    Write("b.pem", CertPEM(server_b_));
    Write("b.key", KeyPEM(server_b_));
    // Readable but without any PEM block, to separate a file that cannot be opened from one with
    // nothing usable in it.
    Write("empty.pem", "no certificates here\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the contents are in the file
    // before a loader opens it.
    std::ofstream(Path(name)) << data;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::shared_ptr<ssl::context> Load(const std::string& cert, const std::string& key,
                                     const std::string& ca = "") {
    auto ctx = LoadListenerTLSContext(Path(cert), Path(key), ca.empty() ? "" : Path(ca));
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    // EXPECT does not stop the function, so a failed load is reported and then passed on as null.
    return ctx ? *ctx : nullptr;
  }

  // A client context trusting the test CA, optionally presenting the client certificate.
  std::unique_ptr<ssl::context> ClientContext(bool with_cert) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    std::string ca = CertPEM(ca_);
    ctx->add_certificate_authority(asio::buffer(ca));
    // Makes the handshake fail unless the server's certificate chains to the test CA added above.
    ctx->set_verify_mode(ssl::verify_peer);
    if (with_cert) {
      // OpenSSL takes its own references to both objects, so client_ remains their owner and
      // further contexts can be made from it.
      SSL_CTX_use_certificate(ctx->native_handle(), client_.cert.get());
      SSL_CTX_use_PrivateKey(ctx->native_handle(), client_.key.get());
    }
    return ctx;
  }

  static std::string PeerCN(Client& c) {
    // The get1 call returns a new reference that has to be freed here. Without a peer certificate
    // the name comes back empty.
    X509* peer = SSL_get1_peer_certificate(c.tls().native_handle());
    if (!peer) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
    X509_free(peer);
    return buf;
  }

  std::string dir_;
  Issued ca_, server_a_, server_b_, client_;
};

TEST_F(HttpTLSTest, ServesOverTLSAndSwapsContextForNewConnectionsOnly) {
  ServerOptions opts;
  opts.tls = true;
  TestServer ts(Text("secure"), opts);
  // Supplied before Start, so a context is in place by the time the first client shakes hands.
  ts.server().SetTLSContext(Load("a.pem", "a.key"));
  ts.Start();
  auto cctx = ClientContext(false);

  Client first(ts.port(), *cctx);
  ASSERT_FALSE(first.Handshake());
  EXPECT_EQ(PeerCN(first), "server-a");
  first.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(first.Read(res));
  EXPECT_EQ(res.body(), "secure");

  ts.server().SetTLSContext(Load("b.pem", "b.key"));
  Client second(ts.port(), *cctx);
  ASSERT_FALSE(second.Handshake());
  EXPECT_EQ(PeerCN(second), "server-b");

  // The established connection keeps working on its own context.
  first.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_FALSE(first.Read(res));
  EXPECT_EQ(res.body(), "secure");
  EXPECT_EQ(PeerCN(first), "server-a");
}

TEST_F(HttpTLSTest, RequiredClientCertificate) {
  ServerOptions opts;
  opts.tls = true;
  TestServer ts(Text("mutual"), opts);
  ts.server().SetTLSContext(Load("a.pem", "a.key", "ca.pem"));
  ts.Start();

  {
    // Declared ahead of the client, so the context is still there when the client's TLS stream is
    // destroyed.
    auto cctx = ClientContext(false);
    Client c(ts.port(), *cctx);
    // With TLS 1.3 the refusal may surface on the first read rather than in the handshake.
    bool refused = static_cast<bool>(c.Handshake());
    if (!refused) {
      c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      bhttp::response<bhttp::string_body> res;
      refused = static_cast<bool>(c.Read(res));
    }
    EXPECT_TRUE(refused);
  }
  {
    auto cctx = ClientContext(true);
    Client c(ts.port(), *cctx);
    ASSERT_FALSE(c.Handshake());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(c.Read(res));
    EXPECT_EQ(res.body(), "mutual");
  }
}

TEST_F(HttpTLSTest, StreamsAndNoticesTheClientLeaving) {
  ServerOptions opts;
  opts.tls = true;
  std::atomic<bool> cancelled{false};
  TestServer ts([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.Write("one");
    (void)co_await w.Flush();
    asio::steady_timer upstream(co_await asio::this_coro::executor);
    upstream.expires_after(10s);
    auto [ec] = co_await upstream.async_wait(
        asio::bind_cancellation_slot(req.ClientGoneSlot(), asio::as_tuple(asio::use_awaitable)));
    // Both conditions go into a single store, so the polling test thread cannot observe one
    // without the other.
    cancelled = ec == asio::error::operation_aborted && req.ClientGone();
  }, opts);
  ts.server().SetTLSContext(Load("a.pem", "a.key"));
  ts.Start();
  auto cctx = ClientContext(false);
  Client c(ts.port(), *cctx);
  ASSERT_FALSE(c.Handshake());
  c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  // Receiving the first chunk shows that the reply has begun and was flushed through TLS before
  // the client leaves.
  std::string first = c.ReadUntil("3\r\none\r\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  SSL_shutdown(c.tls().native_handle());  // close_notify, without waiting for the reply
  c.Close();
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
}

TEST_F(HttpTLSTest, RefusesVersionsBelowTLS12) {
  ServerOptions opts;
  opts.tls = true;
  TestServer ts(Text("x"), opts);
  ts.server().SetTLSContext(Load("a.pem", "a.key"));
  ts.Start();
  auto cctx = ClientContext(false);
  // At OpenSSL's usual security level the client itself would decline these old versions. Level 0
  // lets it offer them, so the failure comes from the server's refusal, which is what is being
  // tested.
  SSL_CTX_set_security_level(cctx->native_handle(), 0);
  SSL_CTX_set_min_proto_version(cctx->native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx->native_handle(), TLS1_1_VERSION);
  Client c(ts.port(), *cctx);
  EXPECT_TRUE(c.Handshake());
}

TEST_F(HttpTLSTest, LoadErrors) {
  struct Case {
    std::string cert, key, ca, want;
  };
  // The third row pairs two valid files that do not belong together, so it gets past parsing and
  // fails at the comparison of the keys. The last two concern the client CA after the server's own
  // pair has been accepted.
  const std::vector<Case> cases = {
      {"missing.pem", "a.key", "", "load tls certificate: open "},
      {"empty.pem", "a.key", "", "load tls certificate: tls: failed to find any PEM data"},
      {"a.pem", "b.key", "", "load tls certificate: tls: private key does not match public key"},
      {"a.pem", "a.key", "missing.pem", "read tls client_ca: open "},
      {"a.pem", "a.key", "empty.pem", "parse tls client_ca: no certificates found"},
  };
  for (const auto& c : cases) {
    auto ctx = LoadListenerTLSContext(Path(c.cert), Path(c.key), c.ca.empty() ? "" : Path(c.ca));
    ASSERT_FALSE(ctx.has_value()) << c.want;
    // Compares the beginning of the message only, since the open errors go on with text that
    // depends on the temporary directory.
    EXPECT_EQ(ctx.error().message().rfind(c.want, 0), 0u) << ctx.error().message();
  }
}

}  // namespace
}  // namespace halyx::net
