// The curl engine against real loopback peers: a net::Server whose handlers play the upstream.
#include "support/eventually.h"
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "net/http.h"
#include "net/http_server.h"
#include "net/http_tls.h"
#include "support/mock_upstream.h"
#include "support/process.h"

namespace halyx::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Suspends only the calling coroutine, on a timer bound to its own executor, so the thread stays
// free for other work during the wait.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

using testsupport::Eventually;

// What the upstream saw of one request.
struct Seen {
  // ConnectionIsReused compares remote between two requests to tell whether they came over the
  // same connection.
  std::string method, target, body, remote;
  Headers headers;
};

// An upstream on 127.0.0.1 (free port, two threads) that records requests and answers with the
// test's handler; shut down by the destructor.
class Upstream {
 public:
  // The order matters: the TLS context is set before Listen(), and Listen() comes before the pool
  // threads start. Port 0 lets the system pick a free port, so URL() has a real port to report
  // only once Listen() has run.
  explicit Upstream(Handler reply, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.tls = tls != nullptr;
    server_ = std::make_unique<Server>(
        pool_,
        [this, reply = std::move(reply)](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
          // The body is read before the request is recorded and answered, so a test that has its
          // response can already find the request in Requests(). A body that cannot be read is
          // recorded as an empty string.
          auto body = co_await req.ReadBody(64 << 20);
          {
            // Handlers run on two pool threads, hence the lock. Its scope closes before the
            // co_await below, because a mutex held across a suspension could block the other
            // thread or be released on the wrong one.
            std::lock_guard lock(mu_);
            seen_.push_back(Seen{req.Method(), req.Target(), body ? *body : "", req.RemoteAddr(),
                                 req.Header()});
          }
          co_await reply(req, w);
        },
        opts);
    // Has to be read before the next line moves tls away, since a moved-from shared_ptr is null
    // and would turn the scheme into http.
    scheme_ = tls ? "https" : "http";
    if (tls) server_->SetTLSContext(std::move(tls));
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value());
    serve_ = asio::co_spawn(pool_.Get(0), server_->Serve(), asio::use_future);
    pool_.Start();
  }
  // Shutdown runs as a coroutine on the pool, so the pool must still be running while get() blocks
  // on it. After Join() no handler can touch seen_ or mu_, and only then are the members
  // destroyed.
  ~Upstream() {
    (void)asio::co_spawn(pool_.Get(0), server_->Shutdown(std::chrono::steady_clock::now() + 2s),
                         asio::use_future)
        .get();
    pool_.Stop();
    pool_.Join();
  }
  std::string URL(std::string_view path = "/mcp") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  // Returns a copy taken under the lock, so a caller can look through it while handlers go on
  // appending.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Declared before server_ and so destroyed after it, since the server is built on this pool.
  IOContextPool pool_{2};
  std::unique_ptr<Server> server_;
  std::future<base::Status> serve_;
  std::string scheme_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The lambda's copies live in the handler object and not in the coroutine frame, so that object
// must stay alive until each reply has finished; Upstream keeps it inside its server. Fields go in
// with Add, so a repeated name such as X-Multi is sent twice, and they are set before WriteHeader
// sends the head.
Handler Reply(int status, std::string body, Headers headers = {}) {
  return [=](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (const auto& [k, v] : headers.Fields()) w.Header().Add(k, v);
    w.WriteHeader(status);
    (void)co_await w.Write(body);
  };
}

// Holds the head back until the client is gone (or two seconds passed).
asio::awaitable<void> StallUntilGone(Request& req) {
  for (int i = 0; i < 1000 && !req.ClientGone(); ++i) co_await Sleep(2ms);
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, PostSendsExactlyTheGivenHeadersAndBody) {
  Upstream up(Reply(200, "{}"));
  HttpClient client;
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    std::shared_ptr<const std::string> body;
  };
  Headers json;
  json.Add("Content-Type", "application/json");
  json.Add("Mcp-Session-Id", "s-1");
  // libcurl takes "Name:" without a value as an order to drop that header, so an empty value needs
  // its own handling in the client. The Has check further down tells an empty header from a lost
  // one, which Get alone might not.
  Headers empty_type;
  empty_type.Add("Content-Type", "");
  std::vector<Case> cases = {
      {"post json", "POST", json, std::make_shared<const std::string>(R"({"a":1})")},
      // Past libcurl's own threshold for adding "Expect: 100-continue".
      {"post large", "POST", json, std::make_shared<const std::string>(2 << 20, 'x')},
      {"post empty type", "POST", empty_type, std::make_shared<const std::string>("x")},
      {"post without type", "POST", {}, std::make_shared<const std::string>("x")},
      {"put", "PUT", json, std::make_shared<const std::string>("y")},
      {"get", "GET", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(up.URL("/mcp?k=v"));
    req.method = c.method;
    req.headers = c.headers;
    req.body = c.body;
    auto res = DoSync(client, req, 1024);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    // The cases run one after another and the upstream records a request before it answers, so the
    // last entry belongs to this case.
    auto seen = up.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/mcp?k=v");
    EXPECT_EQ(seen.body, c.body ? *c.body : "");
    // An HTTP library may add these on its own. The exact field count below also catches additions
    // not named here, such as the form Content-Type that libcurl gives a POST without one.
    for (const char* absent : {"Accept", "Expect", "Accept-Encoding", "Transfer-Encoding"}) {
      EXPECT_FALSE(seen.headers.Has(absent)) << absent;
    }
    EXPECT_TRUE(seen.headers.Get("User-Agent").starts_with("halyx/"));
    EXPECT_TRUE(seen.headers.Has("Host"));
    std::vector<std::string> names;
    for (const auto& [k, v] : seen.headers.Fields()) names.push_back(k);
    // "post json" gives 2 headers and must arrive with 2 + 3 = 5 fields, "post without type" with
    // 0 + 3 = 3, and "get" with 0 + 2 = 2 because it has no body and so no Content-Length.
    size_t extra = 2 + (c.body ? 1 : 0);  // Host, User-Agent, Content-Length
    EXPECT_EQ(seen.headers.Fields().size(), c.headers.Fields().size() + extra)
        << testing::PrintToString(names);
    for (const auto& [k, v] : c.headers.Fields()) {
      EXPECT_TRUE(seen.headers.Has(k)) << k;
      EXPECT_EQ(seen.headers.Get(k), v) << k;
    }
    if (c.body) {
      EXPECT_EQ(seen.headers.Get("Content-Length"), std::to_string(c.body->size()));
    }
  }
}

TEST(HttpClient, StatusHeadersAndUndecodedGzipBody) {
  // The length is passed explicitly because the data holds zero bytes; built from the bare
  // pointer, the string would end after three bytes.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x48\xcd\xc9\xc9\x57\xb2\x52\x2a\xcf"
      "\x2f\xca\x49\x51\xaa\x05\x00\xd1\x41\x09\xd8\x11\x00\x00\x00",
      37);
  Headers h;
  h.Add("Content-Encoding", "gzip");
  h.Add("X-Multi", "one");
  h.Add("X-Multi", "two");
  // The surrounding blanks are not part of a header's value, so the client must hand back "padded"
  // without them.
  h.Add("Mcp-Session-Id", "  padded  ");
  Upstream up(Reply(201, gz, h));
  HttpClient client;
  auto res = DoSync(client, Get(up.URL()), 1024);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, gz);
  EXPECT_EQ(res->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(res->headers.Values("x-multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(res->headers.Get("Mcp-Session-Id"), "padded");
  EXPECT_EQ(res->headers.Get("Content-Length"), "37");
}

TEST(HttpClient, ReadAllLimit) {
  Upstream up(Reply(200, std::string(1000, 'b')));
  HttpClient client;
  // The limit is inclusive: the 1000-byte body passes at 1000 and fails at 999. A body over the
  // limit is an error and never a shortened success, and 0 means nothing may arrive, not that
  // there is no limit.
  struct Case {
    size_t limit;
    bool ok;
  } cases[] = {{1000, true}, {5000, true}, {999, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto res = DoSync(client, Get(up.URL()), c.limit);
    EXPECT_EQ(res.has_value(), c.ok);
    if (res) {
      EXPECT_EQ(res->body.size(), 1000u);
    }
    if (!res) {
      EXPECT_TRUE(base::Is(res.error(), ErrResponseTooLarge)) << res.error().message();
    }
  }
}

TEST(HttpClient, BrokenUpstreams) {
  using testsupport::MockReply;
  // The expected error depends on how far the exchange got: without a usable response head it is
  // ErrRequestFailed, and once the body has begun it is ErrResponseRead.
  struct Case {
    std::string name;
    MockReply reply;
    const base::Sentinel* want;
  };
  MockReply cut;
  cut.pieces = {"partial"};
  cut.cut = true;
  MockReply garbage;
  garbage.raw = "this is not http\r\n\r\n";
  MockReply drop;
  drop.drop = true;
  MockReply short_body;
  // Promises 100 bytes while the single piece holds 10, so the close comes 90 bytes early. Chunked
  // coding is turned off below because it would take the place of Content-Length as the body's
  // framing.
  short_body.headers.push_back({"Content-Length", "100"});
  short_body.raw.clear();
  short_body.pieces = {"only a few"};
  short_body.chunked = false;
  short_body.cut = true;
  std::vector<Case> cases = {
      {"cut stream", cut, &ErrResponseRead},
      {"garbage", garbage, &ErrRequestFailed},
      {"dropped", drop, &ErrRequestFailed},
      {"short body", short_body, &ErrResponseRead},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream is new for each case but the client is shared, so one broken exchange must not
    // spoil the next.
    testsupport::MockUpstream up;
    up.Always(c.reply);
    auto res = DoSync(client, Get(up.URL() + "/mcp"), 1 << 20);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << res.error().message();
  }
}

TEST(HttpClient, InterimAndOddHeads) {
  using testsupport::MockReply;
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  // Interim 1xx heads have to be skipped until the final one arrives, so the first case reports
  // 200 and the second 404. The HTTP/1.0 reply has neither a length nor chunks, which makes the
  // close of the connection its regular end and not an error.
  Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nX-Folded: a\r\n  b\r\nContent-Length: 0\r\n\r\n",
       404, ""},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    testsupport::MockUpstream up;
    MockReply r;
    r.raw = c.raw;
    up.Always(r);
    auto res = DoSync(client, Get(up.URL() + "/mcp"), 100);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // Link came with the 103 head. Headers of an interim head must be dropped when the final head
    // begins, or they would leak into the result.
    EXPECT_FALSE(res->headers.Has("Link"));
    if (c.status == 404) {
      EXPECT_EQ(res->headers.Get("X-Folded"), "a b");
    }
  }
}

TEST(HttpClient, TLSWithExtraRoots) {
  char tmpl[] = "/tmp/halyx-client-tls-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
  // not a pointer to a literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto gen = testsupport::RunProcess(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem"});
  ASSERT_EQ(gen.status, 0) << gen.err << gen.start_error;
  auto ctx = LoadListenerTLSContext(dir + "/cert.pem", dir + "/key.pem", "");
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  Upstream up(Reply(200, "secure"), *ctx);
  struct Case {
    std::string name;
    std::string ca_file;
    bool insecure;
    bool ok;
  } cases[] = {
      {"extra root", dir + "/cert.pem", false, true},
      {"system roots only", "", false, false},
      {"verification skipped", "", true, true},
      {"unreadable roots", dir + "/missing.pem", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions opts;
    opts.ca_file = c.ca_file;
    opts.insecure_skip_verify = c.insecure;
    HttpClient client(opts);
    auto res = DoSync(client, Get(up.URL()), 100);
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message());
    if (res) {
      EXPECT_EQ(res->body, "secure");
    } else {
      // A missing roots file is reported by the exchange, in the same way as a failed
      // verification; building the client gives no sign of it.
      EXPECT_TRUE(base::Is(res.error(), ErrRequestFailed));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, ProxyFromUpperCaseEnvironment) {
  Upstream proxy(Reply(200, "via proxy"));
  const char* saved = std::getenv("http_proxy");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  // With the lower-case name gone, only HTTP_PROXY can supply the proxy. libcurl by itself ignores
  // the upper-case form for http URLs, so the client has to pick it up.
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", proxy.URL("").c_str(), 1);
  setenv("NO_PROXY", "", 1);
  HttpClient client;
  // Names under .invalid never resolve, so a reply can only have come through the proxy. The
  // environment is put back before the first ASSERT, which could otherwise leave the test early.
  auto res = DoSync(client, Get("http://upstream.invalid/mcp"), 100);
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  if (keep) setenv("http_proxy", keep->c_str(), 1);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A plain http request to a proxy carries the whole URL as its target, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://upstream.invalid/mcp");
}

// Connections are pooled per thread: two exchanges on one thread share one.
TEST(HttpClient, ConnectionIsReused) {
  Upstream up(Reply(200, "ok"));
  HttpClient client;
  base::RunSync([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto res = co_await client.Do(Get(up.URL()));
      EXPECT_TRUE(res.has_value());
      if (!res) continue;
      // The body is read to its end before the next round, because an HTTP/1.1 connection that
      // still carries a response cannot be handed to another request.
      auto body = co_await (*res)->ReadAll(10);
      EXPECT_TRUE(body.has_value());
    }
  }());
  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
}

TEST(HttpClient, RequestErrors) {
  // A port nobody listens on: bind one, then let it go.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one; getsockname then writes that
  // port back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  close(fd);

  HttpClient client;
  // Malformed URLs and schemes other than http and https must be refused as ErrRequestInvalid,
  // even ftp and file, which libcurl could serve itself. Only the well-formed URL to the closed
  // port gets as far as a connection attempt.
  struct Case {
    std::string url;
    const base::Sentinel* want;
  } cases[] = {
      {"", &ErrRequestInvalid},
      {"not a url", &ErrRequestInvalid},
      {"ftp://127.0.0.1/x", &ErrRequestInvalid},
      {"file:///etc/passwd", &ErrRequestInvalid},
      {"http://", &ErrRequestInvalid},
      {"http://exa mple.com/", &ErrRequestInvalid},
      {closed, &ErrRequestFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = DoSync(client, Get(c.url), 10);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << res.error().message();
  }
  // The closed port shows which check comes first: a line break in a header value has to be
  // refused before connecting, since an attempt would end in ErrRequestFailed.
  HttpRequest injected = Get(closed);
  injected.headers.Add("X-Evil", "a\r\nHost: other");
  auto res = DoSync(client, injected, 10);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrRequestInvalid));
}

TEST(HttpClient, DialHookSeesTheAddressAndCanRefuse) {
  Upstream up(Reply(200, "ok"));
  std::mutex mu;
  std::vector<std::string> dialed;
  static const base::Sentinel kRefused{"egress refused"};
  HttpClientOptions opts;
  // The error returned here must stay in the chain, so the result matches both ErrRequestFailed
  // and kRefused and a caller can tell a refusal from a network fault.
  opts.dial_hook = [&](std::string_view ip, unsigned short port) -> base::Status {
    std::lock_guard lock(mu);
    dialed.push_back(std::string(ip) + ":" + std::to_string(port));
    return base::Fail(base::Error(kRefused));
  };
  HttpClient client(opts);
  auto res = DoSync(client, Get(up.URL()), 10);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrRequestFailed));
  EXPECT_TRUE(base::Is(res.error(), kRefused)) << res.error().message();
  ASSERT_FALSE(dialed.empty());
  // The hook receives the numeric address and port about to be connected to, so putting them back
  // into a URL must give the upstream's own.
  EXPECT_EQ("http://" + dialed[0] + "/mcp", up.URL());
  EXPECT_TRUE(up.Requests().empty());
}

TEST(HttpClient, ResponseHeaderTimeout) {
  Upstream up([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await StallUntilGone(req);
    co_await WriteText(w, 200, "late");
  });
  HttpClientOptions opts;
  opts.response_header_timeout = 200ms;
  HttpClient client(opts);
  auto start = std::chrono::steady_clock::now();
  auto res = DoSync(client, Get(up.URL()), 10);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrRequestFailed));
  EXPECT_TRUE(base::Is(res.error(), ErrRequestTimeout)) << res.error().message();
  // The lower bound shows that the client really waited. The upper one stays under the two seconds
  // for which StallUntilGone holds the head, so the end cannot have come from the upstream giving
  // up.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

// A stream that sends `piece` every few milliseconds until the client goes away, then notes it.
Handler Endless(std::shared_ptr<std::atomic<bool>> gone, std::string piece = "data: x\n\n") {
  return [=](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (;;) {
      // A failed Write or Flush is how the handler learns that the client has left. Each piece is
      // flushed so that it goes out at once and does not wait in a buffer.
      if (!co_await w.Write(piece) || !co_await w.Flush()) break;
      co_await Sleep(5ms);
    }
    gone->store(true);
  };
}

TEST(HttpClient, StreamArrivesPieceByPiece) {
  auto second = std::make_shared<std::atomic<bool>>(false);
  Upstream up([second](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(200);
    (void)co_await w.Write("first");
    (void)co_await w.Flush();
    // "second" is held back until the client has read "first". A client that collected the whole
    // body before returning would wait here until the loop gives up after about five seconds, and
    // its first chunk would then not equal "first".
    for (int i = 0; i < 2500 && !second->load(); ++i) co_await Sleep(2ms);
    (void)co_await w.Write("second");
  });
  HttpClient client;
  base::RunSync([&]() -> asio::awaitable<void> {
    auto res = co_await client.Do(Get(up.URL()));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    auto& r = **res;
    auto c1 = co_await r.ReadChunk();
    EXPECT_TRUE(c1.has_value());
    if (c1) {
      EXPECT_EQ(*c1, "first");
    }
    second->store(true);
    std::string rest;
    for (;;) {
      auto c = co_await r.ReadChunk();
      EXPECT_TRUE(c.has_value());
      // An empty chunk marks the regular end of the body, while a missing value means the read
      // failed.
      if (!c || c->empty()) break;
      rest += *c;
    }
    EXPECT_EQ(rest, "second");
  }());
}

TEST(HttpClient, SlowReaderPausesTheTransfer) {
  // 48 MiB in pieces of 64 KiB makes 768 writes, meant to be far more than the socket buffers on
  // both sides take in.
  constexpr size_t kTotal = 48 << 20;
  constexpr size_t kPiece = 64 << 10;
  auto written = std::make_shared<std::atomic<size_t>>(0);
  Upstream up([written](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(200);
    const std::string piece(kPiece, 'p');
    while (written->load() < kTotal) {
      if (!co_await w.Write(piece) || !co_await w.Flush()) break;
      written->fetch_add(kPiece);
    }
  });
  HttpClientOptions opts;
  opts.stream_buffer_bytes = 16 << 10;
  HttpClient client(opts);
  base::RunSync([&]() -> asio::awaitable<void> {
    auto res = co_await client.Do(Get(up.URL()));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    // Not reading: the server's writes must stall at what the socket buffers hold.
    size_t last = 0;
    // Counts as stalled after 25 polls in a row without progress, about half a second; any
    // progress sets the count back to 0.
    for (int stable = 0; stable < 25;) {
      co_await Sleep(20ms);
      size_t now = written->load();
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
    // If nothing held the server back, the loop above would end only after all 48 MiB were
    // written, and last would then fail this 24 MiB bound.
    EXPECT_LT(last, kTotal / 2);
    size_t got = 0, largest = 0;
    for (;;) {
      auto c = co_await (*res)->ReadChunk();
      EXPECT_TRUE(c.has_value());
      if (!c || c->empty()) break;
      got += c->size();
      // The largest chunk stands for how full the buffer got: at most 16 KiB of bound plus one 16
      // KiB write, so 32 KiB.
      largest = std::max(largest, c->size());
    }
    EXPECT_EQ(got, kTotal);
    // The buffer never holds much more than its bound: one libcurl write (16 KiB) past it at most.
    EXPECT_LE(largest, opts.stream_buffer_bytes + (16 << 10));
  }());
}

TEST(HttpClient, CancelMidStreamEndsTheTransfer) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Upstream up(Endless(gone));
  HttpClient client;
  base::RunSync([&]() -> asio::awaitable<void> {
    asio::cancellation_signal sig;
    auto res = co_await client.Do(Get(up.URL()), sig.slot());
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    auto first = co_await (*res)->ReadChunk();
    EXPECT_TRUE(first.has_value() && !first->empty());
    sig.emit(asio::cancellation_type::terminal);
    // Data that arrived before the cancel may still be handed out, so chunks are skipped until
    // something else comes. That has to be an error; an empty chunk would pass a cancelled stream
    // off as complete.
    for (;;) {
      auto c = co_await (*res)->ReadChunk();
      if (c && !c->empty()) continue;
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_TRUE(base::Is(c.error(), ErrResponseRead));
        EXPECT_TRUE(base::Is(c.error(), ErrRequestCancelled)) << c.error().message();
      }
      break;
    }
  }());
  // The upstream notices the closed connection only at a later write, so the flag is polled and
  // not read once.
  EXPECT_TRUE(Eventually([&] { return gone->load(); }));
}

TEST(HttpClient, CancelWhileWaitingForTheHead) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Upstream up([gone](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await StallUntilGone(req);
    // Stores the actual state and not simply true, because StallUntilGone also returns when its
    // time runs out with the client still there.
    gone->store(req.ClientGone());
    co_await WriteText(w, 200, "late");
  });
  HttpClient client;
  base::RunSync([&]() -> asio::awaitable<void> {
    asio::cancellation_signal sig;
    // Waits until the upstream has recorded the request, so that the cancel falls between sending
    // and the head. Do() then fails with ErrRequestFailed, where a cancel in mid-stream gives
    // ErrResponseRead.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          while (up.Requests().empty()) co_await Sleep(2ms);
          sig.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    auto res = co_await client.Do(Get(up.URL()), sig.slot());
    EXPECT_FALSE(res.has_value());
    if (res) co_return;
    EXPECT_TRUE(base::Is(res.error(), ErrRequestFailed));
    EXPECT_TRUE(base::Is(res.error(), ErrRequestCancelled)) << res.error().message();
  }());
  EXPECT_TRUE(Eventually([&] { return gone->load(); }));
}

TEST(HttpClient, OverallTimeoutCoversTheStream) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Upstream up(Endless(gone));
  HttpClientOptions opts;
  // The limit runs on past the head: Do() succeeds because the head comes quickly, and the time
  // then runs out inside ReadAll.
  opts.overall_timeout = 300ms;
  HttpClient client(opts);
  base::RunSync([&]() -> asio::awaitable<void> {
    auto res = co_await client.Do(Get(up.URL()));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    // At 9 bytes every 5 ms, 300 ms bring about 540 bytes, far below 1 MiB, so the size limit
    // cannot be what ends the read.
    auto all = co_await (*res)->ReadAll(1 << 20);
    EXPECT_FALSE(all.has_value());
    if (!all) {
      EXPECT_TRUE(base::Is(all.error(), ErrResponseRead));
      EXPECT_TRUE(base::Is(all.error(), ErrRequestTimeout)) << all.error().message();
    }
  }());
}

// A bare HTTP/1.1 peer for connection-level faults: it answers each connection's requests as
// `script` says (reply bytes, or "" to close without answering; a reply ending in "CLOSE" is sent
// without that word and the connection closed after it) and counts what it received.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string(int conn, int request)> script)
      : script_(std::move(script)) {
    // The socket is listening before the thread starts, so URL() works as soon as the constructor
    // returns, and an early connection waits in the backlog until Run() accepts it.
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set before the knock, so Run() sees it as soon as accept returns. Run() may also be
  // waiting for data on a kept connection, which ends only when the client closes it; clients must
  // therefore be destroyed before the peer, as they are when declared after it.
  ~RawPeer() {
    stop_ = true;
    // A blocking accept does not notice a close from another thread: knock instead.
    beast::error_code ec;
    tcp::socket knock(ioc_);
    knock.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/mcp";
  }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time, so a second one waits until the first has ended. The script
  // gets both numbers counted from 0, and the request number starts again with each connection.
  void Run() {
    for (int conn = 0; !stop_; ++conn) {
      beast::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      connections_++;
      // Lives as long as the connection, so bytes of a following request that came in with the
      // current one are kept.
      std::string buf;
      for (int req = 0;; ++req) {
        // One request: a head, then Content-Length bytes.
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          char chunk[4096];
          size_t n = s.read_some(asio::buffer(chunk), ec);
          if (ec) break;
          buf.append(chunk, n);
        }
        if (ec) break;
        size_t length = 0;
        // The p < end test accepts a match only inside the head, not in a body that holds the same
        // text. The name with its colon and blank is 16 characters long, and stoul stops at the
        // carriage return.
        if (auto p = buf.find("Content-Length: "); p != std::string::npos && p < end) {
          length = std::stoul(buf.substr(p + 16));
        }
        while (buf.size() < end + 4 + length) {
          char chunk[4096];
          size_t n = s.read_some(asio::buffer(chunk), ec);
          if (ec) break;
          buf.append(chunk, n);
        }
        if (ec) break;
        // Drops the head, its 4-byte blank line and the body: with end at 100 and a length of 2,
        // that is 106 bytes.
        buf.erase(0, end + 4 + length);
        // Counted before the script is asked, so a request that gets no answer counts too. The
        // retry test depends on this.
        requests_++;
        std::string reply = script_(conn, req);
        if (reply.empty()) break;
        const bool close = reply.ends_with("CLOSE");
        if (close) reply.resize(reply.size() - 5);
        asio::write(s, asio::buffer(reply), ec);
        if (close) break;
      }
      s.close(ec);
    }
  }

  std::function<std::string(int, int)> script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, connections_{0};
  std::thread thread_;
};

HttpRequest Post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

// A kept connection that the upstream closes: before the next request was sent, the request goes
// out on a fresh connection; after (the upstream may have run it), it is never sent again.
TEST(HttpClient, DeadKeptConnectionsAndRetries) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  {
    // Closed right after the first reply (nothing of the second request was sent on it).
    RawPeer peer([&](int, int) { return ok + "CLOSE"; });
    HttpClient client;
    base::RunSync([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        if (i == 1) {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_after(50ms);  // the peer's FIN arrives first
          co_await t.async_wait(asio::use_awaitable);
        }
        auto res = co_await client.Do(Post(peer.URL(), "{}"));
        EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
      }
    }());
    // Two requests over two connections: the second POST went out once, on a new connection,
    // because the first was already closed.
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(peer.connections(), 2);
  }
  {
    // The second POST reached the peer, which closed without answering: no second copy.
    RawPeer peer([&](int conn, int req) { return conn == 0 && req == 1 ? std::string() : ok; });
    HttpClient client;
    base::RunSync([&]() -> asio::awaitable<void> {
      auto first = co_await client.Do(Post(peer.URL(), "{\"n\":1}"));
      EXPECT_TRUE(first.has_value());
      // Reading the body to its end frees the connection, so the second POST travels on it as
      // request 1 of connection 0, the one the script leaves unanswered.
      if (first) (void)co_await (*first)->ReadAll(10);
      auto second = co_await client.Do(Post(peer.URL(), "{\"n\":2}"));
      EXPECT_FALSE(second.has_value());
      if (!second) {
        EXPECT_TRUE(base::Is(second.error(), ErrRequestFailed));
      }
    }());
    // A resend would arrive as a third request on connection 1, which the script answers, so the
    // second Do() would wrongly succeed as well.
    EXPECT_EQ(peer.requests(), 2);
  }
}

// A reader that takes one small piece at a time from a transfer paused after every byte still
// gets the whole body, in order.
TEST(HttpClient, PauseResumeStorm) {
  std::string big(256 * 1024, '\0');
  // The pattern repeats every 26 bytes, which does not divide 16 KiB (16384 leaves 4), so two such
  // blocks in the wrong order would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Upstream up(Reply(200, big));
  HttpClientOptions opts;
  opts.stream_buffer_bytes = 1;
  HttpClient client(opts);
  std::string got;
  int reads = 0;
  base::RunSync([&]() -> asio::awaitable<void> {
    auto res = co_await client.Do(Get(up.URL()));
    if (!res) co_return;
    for (;;) {
      auto c = co_await (*res)->ReadChunk();
      if (!c || c->empty()) break;
      got.append(*c);
      ++reads;
    }
  }());
  EXPECT_EQ(got, big);
  // With a bound of one byte, each chunk holds about one libcurl write of at most 16 KiB, so 256
  // KiB takes around 16 reads; a count of 4 or fewer would mean the transfer was not being paused.
  EXPECT_GT(reads, 4);
}

TEST(HttpClient, ManyConcurrentExchanges) {
  Upstream up([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await WriteText(w, 200, std::string(req.Target()));
  });
  HttpClient client;
  // Two I/O threads, each with its own context: each uses the client's engine of its own thread.
  asio::io_context ioc[2];
  std::atomic<int> ok{0};
  constexpr int kN = 50;
  // All 50 coroutines are queued before either context runs, 25 on each, so they overlap once the
  // threads start. i is captured by value because the loop has moved on by then.
  for (int i = 0; i < kN; ++i) {
    asio::co_spawn(
        ioc[i % 2],
        [&, i]() -> asio::awaitable<void> {
          auto target = "/r" + std::to_string(i);
          auto res = co_await client.Do(Get(up.URL(target)));
          if (!res) co_return;
          auto body = co_await (*res)->ReadAll(100);
          // Each target is different, so a body delivered to the wrong exchange is not counted.
          // WriteText ends the text with a newline, hence the addition.
          if (body && *body == target + "\n") ok.fetch_add(1);
        },
        asio::detached);
  }
  // run() returns once its context has no work left, so after both joins each exchange has ended
  // and ok is final.
  std::thread a([&] { ioc[0].run(); });
  std::thread b([&] { ioc[1].run(); });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), kN);
}

TEST(HttpClient, DestroyedWithTransfersInFlight) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Upstream up(Endless(gone));
  auto client = std::make_unique<HttpClient>();
  IOContextPool pool(2);
  std::atomic<int> heads{0}, ended{0};
  std::vector<std::unique_ptr<HttpResponse>> kept;
  std::mutex mu;
  for (int i = 0; i < 4; ++i) {
    // The lambda refers to the test's locals, which therefore have to stay in place until the pool
    // is joined. The coroutines run on two threads, so mu guards kept.
    asio::co_spawn(
        pool.Get(i % 2),
        [&]() -> asio::awaitable<void> {
          auto res = co_await client->Do(Get(up.URL()));
          if (!res) co_return;
          heads.fetch_add(1);
          for (;;) {
            auto c = co_await (*res)->ReadChunk();
            if (!c || c->empty()) break;
          }
          ended.fetch_add(1);
          std::lock_guard lock(mu);
          kept.push_back(std::move(*res));  // outlives the client
        },
        asio::detached);
  }
  pool.Start();
  // Waits until all four transfers have their heads, so that the client is destroyed while the
  // bodies are still streaming.
  ASSERT_TRUE(Eventually([&] { return heads.load() == 4; }));
  client.reset();
  // Destroying the client must wake each pending ReadChunk, or the endless streams would never let
  // these loops finish. The pool is stopped only afterwards, because a stopped pool could no
  // longer resume the readers.
  ASSERT_TRUE(Eventually([&] { return ended.load() == 4; }));
  pool.Stop();
  pool.Join();
  // The responses are released after both the client and the pool threads are gone, so their
  // destructors must not depend on either.
  kept.clear();
  EXPECT_TRUE(Eventually([&] { return gone->load(); }));
}

}  // namespace
}  // namespace halyx::net
