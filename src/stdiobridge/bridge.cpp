/*
 * Relays newline-delimited JSON-RPC messages from an input descriptor to an HTTP endpoint and
 * writes the replies back as single lines. Run drives one coroutine on a private io_context: loop
 * gets a line from LineReader on a one-thread pool, exchange posts it and passes each reply
 * message to emit, which checks it before writeLine. The next line is read only after the previous
 * exchange has ended, so session_id and protocol_version, learned from replies, need no lock. Stop
 * sets a flag, wakes the blocking read through a pipe and posts the cancellation to the
 * io_context. A failed status from a step ends the loop and becomes Run's result.
 */
#include "stdiobridge/bridge.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/async.h"
#include "base/files.h"
#include "stdiobridge/event_scanner.h"
#include "stdiobridge/line_reader.h"

namespace halyx::stdiobridge {

namespace asio = boost::asio;

namespace {

using internal::EventScanner;
using internal::LineReader;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61), while '@'
  // and '[' land just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so without the second test a zero byte would count as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// What the bridge needs from a request line.
struct RequestInfo {
  std::string id;  // raw JSON of "id"; empty for a notification or a line that is not JSON
  bool is_json = false;
  bool initialize = false;
};

// A line that does not parse is still posted by exchange; is_json only steers how emit treats the
// reply. An array parses too and leaves id empty.
RequestInfo inspect(std::string_view line) {
  RequestInfo info;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec) return info;
  info.is_json = true;
  if (const auto* obj = v.if_object()) {
    // Serialising keeps the id's type, so emit can splice it in as it is: 7 stays 7 and "7" keeps
    // its quotes. An explicit null gives the text null, which is not empty.
    if (const auto* id = obj->if_contains("id")) info.id = boost::json::serialize(*id);
    if (const auto* m = obj->if_contains("method"); m && m->is_string())
      info.initialize = m->as_string() == "initialize";
  }
  return info;
}

}  // namespace

std::string EndpointURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Slashes are cut first, so "host/mcp/" ends as "host/mcp" and does not gain a second "/mcp".
  if (base.ends_with("/mcp")) return std::string(base);
  return std::string(base) + "/mcp";
}

// Works in one pass: a variable's value goes straight to the output and is not scanned again, so a
// "$" inside it stays. With X=1, "a$X-b" gives "a1-b"; "$5" is kept because a digit cannot start a
// name.
std::string ExpandEnv(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    std::string name;
    size_t next = i;
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is consumed; the loop goes on at "{" and copies it
        // as plain text.
        out.push_back('$');
        continue;
      }
      name = std::string(text.substr(i + 2, close - i - 2));
      next = close;
    } else if (isNameStart(text[i + 1])) {
      size_t j = i + 1;
      while (j < text.size() && isNameChar(text[j])) ++j;
      name = std::string(text.substr(i + 1, j - i - 1));
      // Index of the last character used, since the loop's own increment steps past it: for "$AB"
      // at 0, j stops at 3 and next is 2.
      next = j - 1;
    } else {
      out.push_back('$');
      continue;
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = next;
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> ParseHeaderFlag(std::string_view flag) {
  // The first colon splits, so a value may hold more of them.
  const size_t colon = flag.find(':');
  if (colon == std::string_view::npos) {
    return base::Fail("--header wants \"Name: value\"");
  }
  const std::string_view name = trim(flag.substr(0, colon));
  if (name.empty()) return base::Fail("--header wants \"Name: value\"");
  for (char c : name) {
    if (!isTokenChar(c)) return base::Fail("--header: invalid header name");
  }
  // Trimmed before expansion, so blanks that come from a variable's value are kept.
  std::string value = ExpandEnv(trim(flag.substr(colon + 1)));
  for (char c : value) {
    // Checked after expansion, because a variable may bring in a line break that would end the
    // header early and start another one.
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::Fail("--header {}: value contains a line break", name);
    }
  }
  return std::pair{std::string(name), std::move(value)};
}

struct Bridge::Impl {
  explicit Impl(Options o) : options(std::move(o)), client(options.http) {}

  // Must stay declared before client: members are initialised in this order, and client is built
  // from options.http.
  Options options;
  asio::io_context ioc;
  net::HttpClient client;
  asio::cancellation_signal cancel;
  // Set by Stop, possibly on another thread. The coroutine tests it after each wait, before it
  // looks at that wait's own result.
  std::atomic<bool> stopped{false};
  // Stop writes to [1] and LineReader polls [0]. Both are -1 when the pipe could not be made, and
  // Run then refuses to start.
  int wake[2] = {-1, -1};
  // Taken from the latest reply that carried the header, and kept when a reply has none.
  std::string session_id;
  std::string protocol_version;
  int out_fd = 1;
  int err_fd = 2;

  void diag(std::string_view text) { (void)base::WriteAll(err_fd, "stdio bridge: " + std::string(text) + "\n"); }

  base::Status writeLine(std::string_view message) {
    std::string line(message);
    // JSON allows a line break only as white space, so a blank keeps the message the same.
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    return base::WriteAll(out_fd, line);
  }

  // One reply message to the output: an error without an id gets the request's, and anything
  // that is not JSON never reaches the client's stream.
  base::Status emit(std::string_view message, const RequestInfo& req, int status) {
    message = trim(message);
    // Blank bodies and frames produce no output line.
    if (message.empty()) return base::Ok();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(message, ec);
    if (ec) {
      diag("upstream reply is not JSON (HTTP " + std::to_string(status) + ")");
      if (req.id.empty()) return base::Ok();
      return writeLine(R"({"jsonrpc":"2.0","id":)" + req.id +
                       R"(,"error":{"code":-32002,"message":"upstream_invalid"}})");
    }
    auto* obj = v.if_object();
    if (obj != nullptr && req.initialize) {
      // Only a reply to initialize that has a result object sets the version; other messages in
      // the same stream pass through without touching it.
      if (const auto* res = obj->if_contains("result"); res && res->is_object()) {
        if (const auto* pv = res->as_object().if_contains("protocolVersion"); pv && pv->is_string()) {
          protocol_version = std::string(pv->as_string());
        }
      }
    }
    if (obj != nullptr && obj->contains("error") && !obj->contains("id")) {
      // An empty id has two meanings. With is_json the line was valid but asked for no answer;
      // without it the line was unreadable, and the client does get the error, with a null id.
      if (req.id.empty() && req.is_json) {
        // A notification gets no reply; the client learns nothing from an error it cannot match.
        diag("upstream refused a notification: " + std::string(message.substr(0, 512)));
        return base::Ok();
      }
      // The trimmed message parsed as an object, so its last character is "}". It is cut off, the
      // id added and the brace put back: {"error":{}} for request 7 becomes {"error":{},"id":7}.
      std::string fixed(message.substr(0, message.size() - 1));
      fixed += obj->empty() ? "" : ",";
      fixed += "\"id\":";
      fixed += req.id.empty() ? "null" : req.id;
      fixed += "}";
      return writeLine(fixed);
    }
    return writeLine(message);
  }

  asio::awaitable<base::Status> exchange(std::string line) {
    const RequestInfo req = inspect(line);
    net::HttpRequest hr;
    hr.method = "POST";
    hr.url = EndpointURL(options.upstream);
    hr.headers.Set("Content-Type", "application/json");
    hr.headers.Set("Accept", "application/json, text/event-stream");
    for (const auto& [name, value] : options.headers.Fields()) hr.headers.Set(name, value);
    if (!session_id.empty()) hr.headers.Set("Mcp-Session-Id", session_id);
    if (!protocol_version.empty()) hr.headers.Set("MCP-Protocol-Version", protocol_version);
    hr.body = std::make_shared<const std::string>(std::move(line));

    auto slot = cancel.slot();
    auto call = client.Do(std::move(hr), slot);
    auto sent = co_await std::move(call);
    // Stop makes the call in flight fail, so the flag is tested first to report ErrCancelled and
    // not an upstream error.
    if (stopped) co_return base::Fail(base::Error(ErrCancelled));
    if (!sent) co_return base::Fail(sent.error().Wrap("upstream: %w"));
    std::unique_ptr<net::HttpResponse> resp = std::move(*sent);
    const int status = resp->Status();
    if (auto sid = resp->Header().Get("Mcp-Session-Id"); !sid.empty()) session_id = std::string(sid);

    std::string content_type(resp->Header().Get("Content-Type"));
    // Media types ignore case, and the prefix test lets parameters such as a charset follow.
    for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (content_type.starts_with("text/event-stream")) {
      EventScanner scanner;
      for (;;) {
        auto chunk = co_await resp->ReadChunk();
        if (stopped) co_return base::Fail(base::Error(ErrCancelled));
        if (!chunk) co_return base::Fail(chunk.error().Wrap("upstream: %w"));
        // An empty chunk is the end of the body. A frame not yet closed by a blank line is dropped
        // with the scanner.
        if (chunk->empty()) break;
        auto st = scanner.Feed(*chunk, [&](std::string frame) { return emit(frame, req, status); });
        if (!st) co_return st;
      }
      co_return base::Ok();
    }
    auto body = co_await resp->ReadAll(kMaxMessage);
    if (stopped) co_return base::Fail(base::Error(ErrCancelled));
    if (!body) {
      if (base::Is(body.error(), net::ErrResponseTooLarge)) {
        co_return base::Fail("upstream response exceeds {} byte limit", kMaxMessage);
      }
      co_return base::Fail(body.error().Wrap("upstream: %w"));
    }
    resp->Close();
    // 202 (an accepted notification or response) and empty bodies carry no message.
    if (status == 202) co_return base::Ok();
    co_return emit(*body, req, status);
  }

  // Next blocks in poll, so it runs on the pool; the io_context thread stays free for signals and
  // the posted cancellation.
  asio::awaitable<base::Status> loop(LineReader& reader, asio::thread_pool& pool) {
    for (;;) {
      auto read = [&reader] { return reader.Next(); };
      auto next = co_await base::RunBlocking(pool, read);
      if (stopped) co_return base::Fail(base::Error(ErrCancelled));
      if (!next) co_return base::Fail(next.error());
      if (!next->has_value()) co_return base::Ok();
      std::string line = std::move(**next);
      if (trim(line).empty()) continue;
      auto step = exchange(std::move(line));
      auto st = co_await std::move(step);
      if (!st) co_return st;
    }
  }
};

// The pipe exists from construction on, so a Stop before Run leaves its byte waiting and the first
// wait for input ends at once.
Bridge::Bridge(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (::pipe(impl_->wake) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

Bridge::~Bridge() {
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

// The flag is set before either wake-up, because the coroutine tests it as soon as it resumes. The
// signal is emitted through the io_context since a cancellation_signal is not thread-safe and its
// slot is used there.
void Bridge::Stop() {
  impl_->stopped = true;
  if (impl_->wake[1] >= 0) {
    const char b = 1;
    (void)!::write(impl_->wake[1], &b, 1);
  }
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->cancel.emit(asio::cancellation_type::terminal); });
}

base::Status Bridge::Run(int in_fd, int out_fd, int err_fd) {
  Impl& b = *impl_;
  if (b.wake[0] < 0) return base::Fail("wake pipe: {}", std::strerror(errno));
  b.out_fd = out_fd;
  b.err_fd = err_fd;
  LineReader reader(in_fd, b.wake[0]);
  asio::thread_pool pool(1);
  std::optional<asio::signal_set> signals;
  if (b.options.handle_signals) {
    signals.emplace(b.ioc, SIGINT, SIGTERM);
    // The handler runs as ordinary code on the io_context, not in signal context, so it may call
    // Stop.
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Stop();
    });
  }
  std::optional<base::Status> result;
  auto main_loop = b.loop(reader, pool);
  asio::co_spawn(b.ioc, std::move(main_loop), [&](std::exception_ptr e, base::Status st) {
    if (e) {
      result = base::Fail("internal error");
    } else {
      result = std::move(st);
    }
    // A pending signal wait counts as work and would keep run() from returning. Cancelling it
    // calls the handler with an error, which skips Stop.
    if (signals) signals->cancel();
  });
  b.ioc.run();
  pool.join();
  if (!result) return base::Fail("internal error");
  return std::move(*result);
}

}  // namespace halyx::stdiobridge
