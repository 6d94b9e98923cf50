// A small MCP server (Streamable HTTP, POST /mcp) to put behind the gateway in the demo:
//   echo         returns its text argument
//   countdown    answers as an event stream: progress notifications, then the result
//   show_widget  returns a text block and a UI block (which a strip_app rule removes)
// Usage: halyx-demo-upstream [--listen 127.0.0.1:7333]
#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http_server.h"

namespace asio = boost::asio;
namespace json = boost::json;
using halyx::net::Request;
using halyx::net::ResponseWriter;

namespace {

constexpr std::string_view kServerName = "halyx-demo-upstream";
// The fallback for initialize when the client names no usable protocolVersion.
constexpr std::string_view kDefaultProtocol = "2025-06-18";

// Builds the list that tools/list returns. The names must match the strings answer() compares in
// tools/call, and the 1 to 10 range for from is enforced separately in countdown(), so a change to
// either has to be made in both places.
json::value tools() {
  // An empty required array leaves an argument optional: countdown may be called without from, and
  // then Countdown's default of 3 applies.
  auto schema = [](json::object props, json::array required) {
    return json::object{
        {"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
  };
  return json::array{
      json::object{{"name", "echo"},
                   {"description", "Returns the text it is given."},
                   {"inputSchema", schema({{"text", {{"type", "string"}}}}, {"text"})}},
      json::object{
          {"name", "countdown"},
          {"description", "Counts down from `from` (1-10), one progress notification per step."},
          {"inputSchema",
           schema({{"from", {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}}}}, {})}},
      json::object{{"name", "show_widget"},
                   {"description", "Returns a text summary and an interactive UI widget."},
                   {"inputSchema", schema({}, {})}},
  };
}

// The id is copied in as a JSON value, so a numeric id goes back as a number and a string id as a
// string.
std::string reply(const json::value& id, json::value result) {
  return json::serialize(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string errorReply(const json::value& id, int code, std::string_view message) {
  return json::serialize(json::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

json::value textContent(std::string_view text) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
}

// The body is taken by reference and the coroutine may suspend in Write, so the caller has to keep
// the string alive until its co_await finishes. Headers are set before WriteHeader, as countdown()
// also does.
asio::awaitable<void> sendJSON(ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

// The pieces of a countdown call, read outside the coroutine (see Answer).
struct Countdown {
  std::string id;     // the request's id, as JSON
  std::string token;  // the progress token, as JSON
  int64_t from = 3;
};

// Reads the body a second time, because Answer carries only a flag for this tool. The throwing
// parse and the at() calls rely on answer() having accepted the same bytes: it returns countdown
// only for an object that has an id and a params object naming the tool. The strings are copies,
// so nothing points into msg after the return.
Countdown countdownArgs(std::string_view body) {
  Countdown c;
  const json::value msg = json::parse(body);  // already validated by answer()
  const json::object& obj = msg.as_object();
  c.id = json::serialize(obj.at("id"));
  // The quotes belong to the value, since progressFrame pastes the token into its JSON unescaped.
  // A token sent by the client is serialized for the same reason, so 7 stays 7 and "a" keeps its
  // quotes.
  c.token = "\"countdown\"";
  const json::object& params = obj.at("params").as_object();
  if (const auto* args = params.if_contains("arguments"); args && args->is_object()) {
    // A from that is not an integer, such as "5" or 5.0, is passed over and leaves the default of
    // 3; an integer out of range is kept here and refused in countdown().
    if (const auto* f = args->as_object().if_contains("from"); f && f->is_int64())
      c.from = f->as_int64();
  }
  if (const auto* meta = params.if_contains("_meta"); meta && meta->is_object()) {
    if (const auto* t = meta->as_object().if_contains("progressToken"))
      c.token = json::serialize(*t);
  }
  return c;
}

// Progress counts up while the message counts down. With from 3, step 1 gives progress 1 of 3 and
// "3...", and step 3 gives progress 3 and "1...". The doubled braces are fmt's escape for literal
// ones, and the blank line at the end closes the event.
std::string progressFrame(const Countdown& c, int64_t step) {
  return fmt::format(
      "event: message\ndata: {{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
      "\"params\":{{\"progressToken\":{},\"progress\":{},\"total\":{},\"message\":\"{}...\"}}}}"
      "\n\n",
      c.token, step, c.from, c.from - step + 1);
}

std::string resultFrame(const Countdown& c) {
  return "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + c.id +
         ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"liftoff\"}]}}\n\n";
}

asio::awaitable<void> countdown(ResponseWriter& w, const std::string& body) {
  const Countdown c = countdownArgs(body);
  // Checked before any header goes out, because once the event stream has begun the reply can no
  // longer be a plain JSON error.
  if (c.from < 1 || c.from > 10) {
    const std::string out =
        "{\"jsonrpc\":\"2.0\",\"id\":" + c.id +
        ",\"error\":{\"code\":-32602,\"message\":\"countdown: from must be between 1 and 10\"}}";
    co_await sendJSON(w, 200, out);
    co_return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int64_t step = 1; step <= c.from; step++) {
    // A failed write or flush ends the call at once, without the remaining steps or the result
    // frame.
    if (!co_await w.Write(progressFrame(c, step))) co_return;
    if (!co_await w.Flush()) co_return;
    // The pause also follows the last step, so from 3 reaches the result after about 600 ms and
    // from 10 after about 2 seconds. as_tuple hands back a timer error as a value instead of
    // throwing it.
    timer.expires_after(std::chrono::milliseconds(200));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  (void)co_await w.Write(resultFrame(c));
}

// The answer to one message; `countdown` asks for the event-stream reply instead. Kept apart
// from the coroutine: GCC 12 cannot keep braced JSON initialisers inside a coroutine frame.
struct Answer {
  int status = 200;
  std::string body;  // empty: 202 without a body
  bool countdown = false;
};

// Turns one message into a status and body without doing any I/O. Text that does not parse, or is
// not an object, gets 400 with a null id; an unknown method or tool is a JSON-RPC error carried by
// a 200.
Answer answer(std::string_view body) {
  boost::system::error_code ec;
  json::value msg = json::parse(body, ec);
  if (ec || !msg.is_object()) return {400, errorReply(nullptr, -32700, "Parse error")};
  const json::object& obj = msg.as_object();
  const json::value* method = obj.if_contains("method");
  const json::value* id = obj.if_contains("id");
  if (method == nullptr || !method->is_string()) {
    // Without an id it is a client's reply to a server request: nothing to answer.
    if (id == nullptr) return {202, ""};
    return {400, errorReply(*id, -32600, "Invalid Request")};
  }
  const std::string_view name = method->as_string();
  // Notifications get 202 even if they carry an id. Past this point id is never null, which the
  // later *id uses depend on.
  if (id == nullptr || name.starts_with("notifications/")) return {202, ""};
  // Static so that params can bind to it by reference when the message has no params object;
  // lookups then simply find nothing.
  static const json::object kEmpty;
  const json::value* p = obj.if_contains("params");
  const json::object& params = p != nullptr && p->is_object() ? p->as_object() : kEmpty;

  if (name == "initialize") {
    json::value version = json::string(kDefaultProtocol);
    // A version string from the client is echoed as it is.
    if (const auto* v = params.if_contains("protocolVersion"); v && v->is_string()) version = *v;
    return {200, reply(*id, json::object{
                                {"protocolVersion", version},
                                {"capabilities", {{"tools", json::object{}}}},
                                {"serverInfo", {{"name", kServerName}, {"version", "0.6.0"}}}})};
  }
  if (name == "ping") return {200, reply(*id, json::object{})};
  if (name == "tools/list") return {200, reply(*id, json::object{{"tools", tools()}})};
  if (name != "tools/call") return {200, errorReply(*id, -32601, "Method not found")};

  const json::value* tool = params.if_contains("name");
  const std::string_view toolName =
      tool && tool->is_string() ? std::string_view(tool->as_string()) : "";
  if (toolName == "echo") {
    std::string text;
    if (const auto* args = params.if_contains("arguments"); args && args->is_object()) {
      if (const auto* t = args->as_object().if_contains("text"); t && t->is_string())
        text = t->as_string();
    }
    return {200, reply(*id, textContent(text))};
  }
  // The body stays empty here, so serveMCP has to test the flag before it tests for an empty body.
  if (toolName == "countdown") return {200, "", true};
  if (toolName == "show_widget") {
    json::array content{
        json::object{{"type", "text"}, {"text", "Here is your widget."}},
        json::object{{"type", "ui"},
                     {"mimeType", "application/vnd.mcp-ui.widget+html"},
                     {"uri", "ui://demo/widget"},
                     {"text", "<div class=\"widget\">Hello from the demo upstream</div>"}}};
    return {200, reply(*id, json::object{{"content", std::move(content)}})};
  }
  return {200, errorReply(*id, -32602, "Unknown tool: " + std::string(toolName))};
}

asio::awaitable<void> serveMCP(Request& req, ResponseWriter& w) {
  // The limit is 1 << 20, or 1048576 bytes.
  auto body = co_await req.ReadBody(1 << 20);
  if (!body) {
    const std::string out = errorReply(nullptr, -32600, "request body too large or unreadable");
    co_await sendJSON(w, 413, out);
    co_return;
  }
  const Answer a = answer(*body);
  if (a.countdown) {
    co_await countdown(w, *body);
  } else if (a.body.empty()) {
    w.WriteHeader(a.status);
  } else {
    co_await sendJSON(w, a.status, a.body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:7333";
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    // A --listen with no value after it fails this test and ends in the usage message with exit
    // code 2.
    if ((a == "--listen" || a == "-listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("--listen=")) {
      listen = a.substr(9);
    } else {
      std::fprintf(stderr, "usage: %s [--listen host:port]\n", argv[0]);
      return 2;
    }
  }

  // Declared first, so it is destroyed after the server and signal set that use it.
  asio::io_context ioc;
  halyx::net::Router router;
  router.Handle("POST", "/mcp", serveMCP);
  halyx::net::Server server(ioc, router.AsHandler(), {.address = listen});
  // Listening before the event loop starts lets a bad or busy address end the program with exit
  // code 1.
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s: listen %s: %s\n", argv[0], listen.c_str(),
                 st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: serving MCP on http://%s/mcp\n", argv[0], listen.c_str());

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  // The wait is armed once, so the first signal alone starts Shutdown, with a deadline 2 seconds
  // away.
  signals.async_wait([&](boost::system::error_code, int) {
    asio::co_spawn(ioc, server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                   asio::detached);
  });
  asio::co_spawn(ioc, server.Serve(), asio::detached);
  ioc.run();
  return 0;
}
