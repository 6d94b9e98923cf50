/*
 * A small HTTP/1.1 server on a loopback port that records requests and answers them as a test's
 * script says. One I/O thread runs all connections as coroutines: Accept starts a Serve for each
 * socket, which parses a request, stores it, calls the script and passes the result to Reply, then
 * goes on to the next request or closes. Test threads set the script and read the records under
 * one mutex. The free functions build replies, including a scripted MCP server with sessions and
 * paged tool lists.
 */
#include "support/mock_upstream.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/utf8.h"

namespace halyx::testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bounds the read buffer for heads, chunk size lines and trailers. A longer one makes the read
// fail, and Serve then drops the connection.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = 256u << 20;

// A substring match, so "gzip, Chunked" contains "chunked". The size test comes first because the
// loop relies on the needle fitting.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (base::json::EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool HasHeaderIn(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return base::json::EqualFoldASCII(h.first, name); });
}

std::string_view Reason(int status) {
  // Beast returns a text in angle brackets for codes it does not know; those get a neutral phrase.
  std::string_view r =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return r.starts_with("<") ? "Status" : r;
}

// Parses the request line and header lines of a head without its final blank line.
bool ParseHead(std::string_view head, RecordedRequest& req) {
  // For "GET /a HTTP/1.1" the spaces are at 3 and 15 counted from the line's two ends, so the
  // target is what lies between the first and the last space.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/")) {
    return false;
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    // The head still ends with the line break of its last header, so the last round sees an empty
    // line and the loop then stops.
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(base::TrimSpace(h.substr(0, colon))),
                             std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  return true;
}

// Chunk sizes are hexadecimal: a piece of 26 bytes goes out as "1a", a line break, the piece and
// another line break.
std::string ChunkOf(std::string_view piece) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(piece);
  out.append("\r\n");
  return out;
}

}  // namespace

// The first match wins, ignoring ASCII case. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::json::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const { return HasHeaderIn(headers, name); }

// The script keeps its own copy of opts and no other state, so the session id is the same for all
// clients and is accepted even before initialize. opts.pages needs at least one entry for
// tools/list.
std::function<MockReply(const RecordedRequest&)> MCPServer(MCPServerOptions opts) {
  return [opts](const RecordedRequest& req) {
    const bool inSession = req.Header("Mcp-Session-Id") == opts.session;
    auto bad = [] {
      MockReply r;
      r.status = 400;
      r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})";
      return r;
    };
    if (req.method == "DELETE") {
      MockReply r;
      r.status = inSession ? 200 : 404;
      r.body = "";
      return r;
    }
    auto obj = base::json::RawObject::Parse(req.body);
    std::string method;
    std::string cursor;
    if (obj) {
      // FindExact yields raw JSON text, so the surrounding quotes are cut off. Escapes inside are
      // not decoded.
      if (const auto* m = obj->FindExact("method"); m && m->size() >= 2) {
        method = std::string(m->substr(1, m->size() - 2));
      }
      if (const auto* p = obj->FindExact("params")) {
        if (auto params = base::json::RawObject::Parse(*p)) {
          if (const auto* c = params->FindExact("cursor"); c && c->size() >= 2) {
            cursor = std::string(c->substr(1, c->size() - 2));
          }
        }
      }
    }
    // In SSE mode a notification precedes the real response, so a client has to skip it to find
    // its answer. Only the body of r survives.
    auto wrap = [&](MockReply r) {
      if (!opts.sse) return r;
      return SSEReply({SSEFrame(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"),
                       SSEFrame(r.body, true)});
    };
    if (method == "initialize") {
      MockReply r = JSONResult(req.body, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"mock","version":"1"}})");
      r = wrap(std::move(r));
      // Added after wrap, which builds a new reply in SSE mode and would lose the header.
      r.headers.emplace_back("Mcp-Session-Id", opts.session);
      return r;
    }
    if (!inSession) return bad();
    if (method == "notifications/initialized") {
      MockReply r;
      r.status = 202;
      r.headers.clear();
      return r;
    }
    if (method != "tools/list") return wrap(JSONResult(req.body, "{}"));
    // With three pages and no cursors given, "c1" selects page 1 and "c2" page 2. A cursor that is
    // unknown or past the end gets the last page.
    size_t page = 0;
    if (!cursor.empty()) {
      page = opts.pages.size();
      for (size_t i = 0; i < opts.pages.size(); ++i) {
        const std::string after =
            opts.cursors.empty() ? "c" + std::to_string(i + 1) : opts.cursors[i];
        if (after == cursor) page = i + 1;
      }
      if (page >= opts.pages.size()) page = opts.pages.size() - 1;
    }
    std::string result = R"({"tools":)" + opts.pages[page];
    // Given cursors name what follows each page, so there must be one per page and an empty one
    // ends the listing. Two pages with cursors "a" and "a" never end: "a" matches last at index 1,
    // is held to page 1, and that page names "a" again.
    const std::string next = !opts.cursors.empty() ? opts.cursors[page]
                             : page + 1 < opts.pages.size() ? "c" + std::to_string(page + 1)
                                                            : "";
    if (!next.empty()) result += R"(,"nextCursor":")" + next + "\"";
    result += "}";
    return wrap(JSONResult(req.body, result));
  };
}

MockReply JSONResult(std::string_view request_body, std::string_view result_json) {
  // The id is copied as raw text, so 7 and "7" keep their types. It stays null when the request
  // does not parse or has no id.
  std::string id = "null";
  if (auto obj = base::json::RawObject::Parse(request_body); obj.has_value()) {
    if (const std::string_view* raw = obj->FindExact("id")) id = std::string(*raw);
  }
  MockReply reply;
  reply.body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + std::string(result_json) + "}";
  return reply;
}

// The JSON has to be a single line, since only its start gets the data: prefix. The blank line
// ends the event.
std::string SSEFrame(std::string_view json, bool event) {
  std::string out = event ? "event: message\n" : "";
  out.append("data: ").append(json).append("\n\n");
  return out;
}

MockReply SSEReply(std::vector<std::string> pieces) {
  MockReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.pieces = std::move(pieces);
  reply.chunked = true;
  return reply;
}

// 15 is zlib's largest window; adding 16 selects the gzip wrapper.
std::string Gzip(std::string_view bytes) { return Deflate(bytes, 15 + 16); }

std::string Deflate(std::string_view bytes, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete the stream;
  // any result but Z_STREAM_END is an error.
  out.resize(deflateBound(&zs, bytes.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
}

// mu guards script, requests, accepted and peer_gone. The sockets list has no lock because only
// the I/O thread uses it.
struct MockUpstream::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  std::vector<RecordedRequest> requests;
  // Counts connections, not requests: three requests over one kept-alive connection add 1 here and
  // 3 to requests.
  size_t accepted = 0;
  // Set when a write of a streamed reply fails, and not reset afterwards.
  bool peer_gone = false;
  // Touched only on the I/O thread.
  std::vector<std::weak_ptr<tcp::socket>> sockets;

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> sock);
  // Returns false when the connection must close afterwards.
  asio::awaitable<bool> Reply(tcp::socket& sock, const MockReply& reply);
  void MarkPeerGone() {
    std::lock_guard lock(mu);
    peer_gone = true;
    cv.notify_all();
  }
};

asio::awaitable<void> MockUpstream::Impl::Accept() {
  for (;;) {
    boost::system::error_code ec;
    auto sock = std::make_shared<tcp::socket>(ioc);
    co_await acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in the destructor ends the loop here; other errors only skip that
    // connection.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    {
      std::lock_guard lock(mu);
      ++accepted;
    }
    // The list holds weak pointers, so a socket lives as long as its Serve coroutine. Expired
    // entries are dropped at each accept to keep the list short.
    std::erase_if(sockets, [](const auto& w) { return w.expired(); });
    sockets.push_back(sock);
    asio::co_spawn(ioc, Serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> MockUpstream::Impl::Serve(std::shared_ptr<tcp::socket> sock) {
  // Kept across requests: a read may bring in bytes of the next message, and these must stay for
  // the next round.
  std::string buf;
  boost::system::error_code ec;
  // Each await that uses tok stores its result in ec instead of throwing, so ec has to be tested
  // before the next one overwrites it.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    size_t head_len = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxHead),
                                                      "\r\n\r\n", tok);
    if (ec) co_return;
    RecordedRequest req;
    // Leaves out the blank line's two bytes but keeps the line break of the last header.
    if (!ParseHead(std::string_view(buf).substr(0, head_len - 2), req)) co_return;
    buf.erase(0, head_len);

    if (base::json::EqualFoldASCII(req.Header("Expect"), "100-continue")) {
      co_await asio::async_write(
          *sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), tok);
      if (ec) co_return;
    }
    if (ContainsFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t n = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxHead),
                                                   "\r\n", tok);
        if (ec) co_return;
        // Parsing stops at the first character that is not hexadecimal, so "1a;x=y" gives 26 and a
        // chunk extension is ignored.
        size_t size = std::strtoul(buf.c_str(), nullptr, 16);
        buf.erase(0, n);
        if (size == 0) {
          // Trailers, up to the blank line.
          for (;;) {
            n = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxHead), "\r\n",
                                                tok);
            if (ec) co_return;
            bool blank = n == 2;
            buf.erase(0, n);
            if (blank) break;
          }
          break;
        }
        // Testing size alone first keeps the sum from wrapping around.
        if (size > kMaxBody || req.body.size() + size > kMaxBody) co_return;
        // The 2 is the line break after the chunk's data. With a size of 26 and 10 bytes buffered,
        // 18 more are read.
        if (buf.size() < size + 2) {
          co_await asio::async_read(*sock, asio::dynamic_buffer(buf),
                                    asio::transfer_exactly(size + 2 - buf.size()), tok);
          if (ec) co_return;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      size_t len = std::strtoul(cl.c_str(), nullptr, 10);
      if (len > kMaxBody) co_return;
      if (buf.size() < len) {
        co_await asio::async_read(*sock, asio::dynamic_buffer(buf),
                                  asio::transfer_exactly(len - buf.size()), tok);
        if (ec) co_return;
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
    }

    bool keep_alive = !ContainsFold(req.Header("Connection"), "close");
    Script current;
    {
      // The request is stored before the script runs, so a test can see it while the reply is
      // still delayed. The script is copied and called without the lock, so it may itself call
      // SetScript or Requests; while it blocks, all connections wait.
      std::lock_guard lock(mu);
      requests.push_back(req);
      current = script;
    }
    MockReply reply = current ? current(req) : JSONResult(req.body, "{}");
    bool open = co_await Reply(*sock, reply);
    if (!open || !keep_alive) {
      sock->shutdown(tcp::socket::shutdown_both, ec);
      sock->close(ec);
      co_return;
    }
  }
}

// The cases are tried in order: drop, delay, raw bytes, whole body, pieces. A drop therefore
// ignores the delay, and raw bytes still wait for it.
asio::awaitable<bool> MockUpstream::Impl::Reply(tcp::socket& sock, const MockReply& reply) {
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  if (reply.drop) co_return false;
  asio::steady_timer timer(ioc);
  if (reply.head_delay.count() > 0) {
    timer.expires_after(reply.head_delay);
    co_await timer.async_wait(tok);
    if (ec) co_return false;
  }
  if (!reply.raw.empty()) {
    co_await asio::async_write(sock, asio::buffer(reply.raw), tok);
    co_return false;
  }

  bool streamed = !reply.pieces.empty();
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
  for (const auto& [k, v] : reply.headers) head.append(k).append(": ").append(v).append("\r\n");
  if (!streamed) {
    // A script's own Content-Length is left alone, so a test can announce a length that differs
    // from the body.
    if (!HasHeaderIn(reply.headers, "Content-Length") &&
        !HasHeaderIn(reply.headers, "Transfer-Encoding")) {
      head.append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n");
    }
    head.append("\r\n").append(reply.body);
    co_await asio::async_write(sock, asio::buffer(head), tok);
    co_return !ec && !reply.cut;
  }

  if (reply.chunked && !HasHeaderIn(reply.headers, "Transfer-Encoding")) {
    head.append("Transfer-Encoding: chunked\r\n");
  }
  head.append("\r\n");
  co_await asio::async_write(sock, asio::buffer(head), tok);
  if (ec) {
    MarkPeerGone();
    co_return false;
  }
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // The delay falls between pieces, not before the first.
    if (i > 0 && reply.piece_delay.count() > 0) {
      timer.expires_after(reply.piece_delay);
      co_await timer.async_wait(tok);
      if (ec) co_return false;
    }
    const std::string& piece = reply.pieces[i];
    // An empty chunk would end the body early.
    if (reply.chunked && piece.empty()) continue;
    std::string bytes = reply.chunked ? ChunkOf(piece) : piece;
    co_await asio::async_write(sock, asio::buffer(bytes), tok);
    // The peer's closing shows only when a write fails, and TCP may still accept a write or two
    // after it, so a test needs enough pieces to notice.
    if (ec) {
      MarkPeerGone();
      co_return false;
    }
  }
  // A cut reply lacks the final chunk, so the client sees a broken body. Without chunking, closing
  // the connection is what ends the body.
  if (reply.cut || !reply.chunked) co_return false;
  co_await asio::async_write(sock, asio::buffer(std::string_view("0\r\n\r\n")), tok);
  co_return !ec;
}

MockUpstream::MockUpstream() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back below for URL().
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

MockUpstream::~MockUpstream() {
  Impl* impl = impl_.get();
  // The closing is posted so that sockets are touched only on the I/O thread. The join then keeps
  // Impl alive until that thread, and a script it may be running, has finished.
  asio::post(impl->ioc, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& w : impl->sockets) {
      if (auto s = w.lock()) s->close(ec);
    }
    impl->ioc.stop();
  });
  impl->thread.join();
}

std::string MockUpstream::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

uint16_t MockUpstream::Port() const { return impl_->port; }

void MockUpstream::SetScript(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void MockUpstream::Always(MockReply reply) {
  SetScript([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> MockUpstream::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t MockUpstream::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Returns true at once when the peer is already gone, and false on timeout.
bool MockUpstream::WaitPeerGone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [this] { return impl_->peer_gone; });
}

size_t MockUpstream::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace halyx::testsupport
