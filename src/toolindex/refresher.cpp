/*
 * Polls a list of MCP servers over HTTP for their tools and puts the merged result into the Index.
 * Start runs RefreshOnce on a timer; each pass walks the upstreams one after another, and
 * PollTools does the handshake, the page walk and the closing DELETE for one of them, with every
 * request going through `exchange`. A failing upstream is put on a growing back-off and skipped
 * until it ends. Failure records and the outcome of the last pass are guarded by `mu_`, which is
 * not held while a coroutine waits, and the counters are atomics.
 */
#include "toolindex/refresher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/build_info.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/mcp_endpoint.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::toolindex {

namespace asio = boost::asio;
namespace log = base::log;
using asio::awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Overall timeout of the client the constructor makes itself; a client passed in the options keeps
// its own.
constexpr auto kPollExchangeLimit = std::chrono::seconds(10);

bool isEventStream(std::string_view contentType) {
  // Parameters are cut off before comparing, so "Text/Event-Stream; charset=utf-8" counts. Without
  // a semicolon `semi` is npos and substr keeps the whole value.
  const size_t semi = contentType.find(';');
  std::string_view media = base::TrimSpace(contentType.substr(0, semi));
  return base::json::EqualFoldASCII(media, "text/event-stream");
}

// Raw JSON ids compared as the values they spell (1 and 1.0 stay apart; whitespace does not
// matter because both sides are re-read).
bool sameID(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const boost::json::value va = boost::json::parse(a, ea);
  const boost::json::value vb = boost::json::parse(b, eb);
  // An id that does not parse equals nothing, not even the same broken text.
  return !ea && !eb && va == vb;
}

// The reply to the request with `id` in a whole body: the body itself (JSON), or the first event
// of a stream whose data is a response with that id. Errors: "parse response: %w".
base::Result<std::string> replyMessage(std::string_view contentType, std::string_view body,
                                       std::string_view id) {
  // A plain JSON body is handed back without looking at its id; only a stream can carry several
  // messages to choose from.
  if (!isEventStream(contentType)) return std::string(body);
  for (std::string& data : EventStreamData(body)) {
    auto obj = base::json::RawObject::Parse(data);
    if (!obj) continue;
    const std::string_view* got = obj->FindExact("id");
    // A message with "method" is a request or notification from the server. Its id is of the
    // server's own numbering and may happen to equal ours, so it must not pass for the reply.
    if (got == nullptr || obj->FindExact("method") != nullptr) continue;
    if (sameID(*got, id)) return std::move(data);
  }
  return base::Fail("parse response: no reply to request {} in event stream", id);
}

// Whether the stream read so far already holds the reply to `id`, so the read can end there
// (a server may keep a stream open after its answer).
bool streamHasReply(std::string_view stream, std::string_view id) {
  return static_cast<bool>(replyMessage("text/event-stream", stream, id));
}

// What one exchange brought back. `head` runs from just before sending until client.Do returns, so
// it leaves out the time spent reading the body.
struct exchangeReply {
  int status = 0;
  std::string sessionID;
  std::string message;  // the JSON-RPC reply; empty for a notification's answer
  SteadyClock::duration head{};
};

// Input of one exchange. Empty strings leave out the matching header or body, and an empty `id`
// also means that no reply body is read.
struct exchangeArgs {
  std::string endpoint;
  std::string method = "POST";
  std::string body;
  std::string id;  // raw JSON id of the request; empty for a notification or DELETE
  std::string session;
  std::string protocolVersion;
  size_t limit = kMaxPollReplyBytes;
};

// One HTTP exchange of the poll. A status of 400 or more is an ErrPollStatus error.
awaitable<base::Result<exchangeReply>> exchange(net::HttpClient& client, exchangeArgs a,
                                                asio::cancellation_slot cancel) {
  net::HttpRequest req;
  req.method = a.method;
  req.url = a.endpoint;
  if (!a.body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_shared<const std::string>(std::move(a.body));
  }
  req.headers.Set("Accept", "application/json, text/event-stream");
  if (!a.session.empty()) req.headers.Set("Mcp-Session-Id", a.session);
  if (!a.protocolVersion.empty()) req.headers.Set("MCP-Protocol-Version", a.protocolVersion);
  const auto sent = SteadyClock::now();
  auto res = co_await client.Do(std::move(req), cancel);
  if (!res) co_return base::Fail(res.error());
  net::HttpResponse& resp = **res;
  exchangeReply out;
  out.head = SteadyClock::now() - sent;
  out.status = resp.Status();
  out.sessionID = std::string(resp.Header().Get("Mcp-Session-Id"));
  // Tested before the empty-id return below, so a refused notification is an error too.
  if (out.status >= 400) {
    co_return base::Fail(base::Error(ErrPollStatus, "HTTP " + StatusLine(out.status)));
  }
  if (a.id.empty()) co_return out;  // nothing to read: a notification's answer, a DELETE
  const std::string contentType(resp.Header().Get("Content-Type"));
  std::string body;
  if (isEventStream(contentType)) {
    for (;;) {
      auto chunk = co_await resp.ReadChunk();
      if (!chunk) co_return base::Fail(base::Wrap(chunk.error(), "read response: %w"));
      // An empty chunk ends the stream. If the reply never came, replyMessage below reports it.
      if (chunk->empty()) break;
      body.append(*chunk);
      // Checked after appending, so the body can pass the limit by part of one chunk before the
      // read fails.
      if (body.size() > a.limit) {
        co_return base::Fail("parse response: reply longer than {} bytes", a.limit);
      }
      // EventStreamData ignores an unfinished line, so a chunk without a newline cannot complete
      // the reply, and re-reading the whole body for it would be wasted work.
      if (chunk->find('\n') != std::string_view::npos && streamHasReply(body, a.id)) break;
    }
  } else {
    auto all = co_await resp.ReadAll(a.limit);
    if (!all) {
      // Gives an overlong plain body the same message as an overlong stream.
      if (base::Is(all.error(), net::ErrResponseTooLarge)) {
        co_return base::Fail("parse response: reply longer than {} bytes", a.limit);
      }
      co_return base::Fail(base::Wrap(all.error(), "read response: %w"));
    }
    body = std::move(*all);
  }
  auto msg = replyMessage(contentType, body, a.id);
  if (!msg) co_return base::Fail(msg.error());
  out.message = std::move(*msg);
  co_return out;
}

// The "result" of a JSON-RPC reply, or its error as "JSON-RPC error %d: %s".
base::Result<std::string_view> resultOf(const base::json::RawObject& reply) {
  // An "error" of null counts as no error. The returned view does not own its text, so the reply's
  // text must outlive it.
  if (const std::string_view* e = reply.Find("error"); e != nullptr && *e != "null") {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(*e, ec);
    // These defaults stay when the error is not an object or a member has another type: an error
    // sent as a bare string is reported with code 0 and an empty message.
    int64_t code = 0;
    std::string message;
    if (!ec && v.is_object()) {
      if (const auto* c = v.as_object().if_contains("code"); c != nullptr && c->is_int64()) {
        code = c->get_int64();
      }
      if (const auto* m = v.as_object().if_contains("message"); m != nullptr && m->is_string()) {
        message = std::string(m->get_string());
      }
    }
    return base::Fail("JSON-RPC error {}: {}", code, message);
  }
  const std::string_view* r = reply.Find("result");
  // A missing result is treated like an explicit null, which appendTools takes as an empty list
  // and pollInSession as a failed handshake.
  return r == nullptr ? std::string_view("null") : *r;
}

std::string stringMember(const base::json::RawObject& o, std::string_view name) {
  const std::string_view* v = o.Find(name);
  // A missing member and one that is not a string both give an empty string, so callers cannot
  // tell them apart. The substr below strips the two quotes.
  if (v == nullptr || !v->starts_with('"')) return {};
  return base::json::UnescapeString(v->substr(1, v->size() - 2));
}

// The tools of one tools/list result and its next cursor. A tool without a name is dropped: it
// could never be called; so is one over the per-tool size. The list ends (no cursor) at the tool
// count or list size of the options.
base::Status appendTools(std::string_view result, const PollOptions& opts, PollResult& out,
                         size_t& listBytes, std::string& cursor) {
  std::vector<Tool>& tools = out.tools;
  // Cleared first, so that each early return leaves no cursor and the page walk stops.
  cursor.clear();
  if (result == "null") return base::Ok();
  auto obj = base::json::RawObject::ParseValidated(result);
  if (!obj) return base::Fail(base::Wrap(obj.error(), "parse response: %w"));
  if (const std::string_view* list = obj->Find("tools"); list != nullptr && *list != "null") {
    if (!list->starts_with('[')) return base::Fail("parse response: result.tools is not a list");
    for (std::string_view raw : base::json::SplitArray(*list)) {
      auto t = base::json::RawObject::ParseValidated(raw);
      if (!t) return base::Fail("parse response: a tool is not an object");
      Tool tool;
      tool.Name = stringMember(*t, "name");
      if (tool.Name.empty()) continue;
      tool.Description = stringMember(*t, "description");
      if (const std::string_view* s = t->Find("inputSchema"); s != nullptr && *s != "null") {
        tool.InputSchema = std::string(*s);
      }
      const size_t bytes = ToolBytes(tool);
      // A tool of exactly maxToolBytes stays. An oversized one is only counted and uses up none of
      // the list's tool count or bytes.
      if (bytes > opts.maxToolBytes) {
        ++out.oversized;
        continue;
      }
      // `tools` and `listBytes` carry over from earlier pages, so both limits hold for the whole
      // list. With 90 of 100 bytes used, a 20-byte tool ends the list even if a 5-byte one
      // follows.
      if (tools.size() >= opts.maxTools || listBytes + bytes > opts.maxListBytes) {
        out.truncated = true;
        break;
      }
      listBytes += bytes;
      tools.push_back(std::move(tool));
    }
  }
  // After a cut no further page could add anything, so the cursor stays empty.
  if (!out.truncated) cursor = stringMember(*obj, "nextCursor");
  return base::Ok();
}

// Words for what the caps cut, empty when nothing was.
std::string describeCut(const PollResult& r, const PollOptions& opts) {
  std::string out;
  if (r.oversized > 0) {
    out = fmt::format("{} tool(s) over {} bytes left out", r.oversized, opts.maxToolBytes);
  }
  if (r.truncated) {
    if (!out.empty()) out += "; ";
    // The count is the number of tools kept, which can be below maxTools when the byte limit
    // struck first.
    out += fmt::format("list cut at {} tools (limits: {} tools, {} bytes)", r.tools.size(),
                       opts.maxTools, opts.maxListBytes);
  }
  return out;
}

std::string initializeBody() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  // Must stay equal to the "0" that pollInSession sets as `init.id`, or a reply in an event stream
  // would not be recognized.
  w.Key("id").Int(0);
  w.Key("method").String("initialize");
  w.Key("params").BeginObject();
  w.Key("protocolVersion").String(kProtocolVersion);
  w.Key("capabilities").BeginObject().EndObject();
  w.Key("clientInfo").BeginObject();
  w.Key("name").String("halyx");
  w.Key("version").String(base::build::kVersion);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string listBody(std::string_view id, std::string_view cursor) {
  std::string body = R"({"jsonrpc":"2.0","id":)";
  // The id goes in as raw JSON, so it must already be a valid JSON value, with quotes if it is a
  // string. The cursor is server text and is escaped. Id 1 and cursor p2 give
  // {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"p2"}}.
  body += id;
  body += R"(,"method":"tools/list")";
  if (!cursor.empty()) {
    body += R"(,"params":{"cursor":)";
    base::json::AppendString(body, cursor);
    body += "}";
  }
  body += "}";
  return body;
}

// The handshake and the page walk; the caller ends the session.
awaitable<base::Result<PollResult>> pollInSession(net::HttpClient& client,
                                                  const std::string& endpoint,
                                                  asio::cancellation_slot cancel,
                                                  const PollOptions& opts, std::string& session) {
  exchangeArgs init;
  init.endpoint = endpoint;
  init.body = initializeBody();
  init.id = "0";
  init.limit = opts.maxReplyBytes;
  auto initialized = co_await exchange(client, std::move(init), cancel);
  if (!initialized) co_return base::Fail(initialized.error());
  // Handed to the caller before any later step can fail, so PollTools can end the session even
  // when the poll breaks off.
  session = initialized->sessionID;
  std::string version;
  {
    auto reply = base::json::RawObject::Parse(initialized->message);
    if (!reply) co_return base::Fail(base::Wrap(reply.error(), "parse response: %w"));
    // A server that does not know "initialize" keeps no sessions: ask it without one.
    if (auto result = resultOf(*reply); result && *result != "null") {
      if (auto r = base::json::RawObject::ParseValidated(*result)) {
        version = stringMember(*r, "protocolVersion");
      }
      // A server that names no version is taken to speak ours. When "initialize" was answered with
      // an error, `version` stays empty and the page requests carry no version header.
      if (version.empty()) version = std::string(kProtocolVersion);
      // `note.id` stays empty, so the exchange returns without waiting for a reply body. This must
      // finish before the first tools/list, since it tells the server that the handshake is
      // complete.
      exchangeArgs note;
      note.endpoint = endpoint;
      note.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
      note.session = session;
      note.protocolVersion = version;
      auto noted = co_await exchange(client, std::move(note), cancel);
      if (!noted) co_return base::Fail(noted.error());
    }
  }

  PollResult out;
  std::string cursor;
  size_t listBytes = 0;
  std::set<std::string> seen;
  // Bounds the walk even if the server invents a new cursor for every page.
  while (out.pages < kMaxToolPages) {
    exchangeArgs page;
    page.endpoint = endpoint;
    page.body = listBody(opts.listID, cursor);
    page.id = opts.listID;
    page.session = session;
    page.protocolVersion = version;
    page.limit = opts.maxReplyBytes;
    auto got = co_await exchange(client, std::move(page), cancel);
    if (!got) co_return base::Fail(got.error());
    // Latency and status describe the first page only; later pages do not overwrite them.
    if (out.pages == 0) {
      out.listLatency = got->head;
      out.status = got->status;
    }
    ++out.pages;
    auto reply = base::json::RawObject::Parse(got->message);
    if (!reply) co_return base::Fail(base::Wrap(reply.error(), "parse response: %w"));
    auto result = resultOf(*reply);
    if (!result) co_return base::Fail(result.error());
    // An error on any page fails the whole poll, and the tools of earlier pages are dropped with
    // it.
    if (auto st = appendTools(*result, opts, out, listBytes, cursor); !st) {
      co_return base::Fail(st.error());
    }
    // A cursor met before would walk the same pages again: the list ends here.
    if (cursor.empty() || !seen.insert(cursor).second) break;
  }
  out.cut = describeCut(out, opts);
  co_return out;
}

}  // namespace

// The size all byte limits here are measured in. It is the same sum as Index::RawBytes adds up per
// tool, and the upstream name does not count.
size_t ToolBytes(const Tool& t) {
  return t.Name.size() + t.Description.size() + t.InputSchema.size();
}

std::string StatusLine(int status) {
  static const std::unordered_map<int, std::string_view> kReasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  // A status outside the table is given as its bare number: 404 becomes "404 Not Found", 599
  // becomes "599".
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status)
                              : fmt::format("{} {}", status, it->second);
}

// Collects the data of each event and ignores the other fields. The lines "data: a" and "data: b"
// followed by a blank line give one entry, "a\nb". It is also called on streams still being read,
// so the last entry may be an event whose later lines have yet to arrive.
std::vector<std::string> EventStreamData(std::string_view stream) {
  std::vector<std::string> out;
  std::string data;
  bool have = false;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find('\n', pos);
    if (end == std::string_view::npos) break;  // an unfinished line is no event yet
    std::string_view line = stream.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (have) out.push_back(std::move(data));
      // Needed after the move above, which leaves `data` in an unspecified state.
      data.clear();
      have = false;
      continue;
    }
    if (!line.starts_with("data")) continue;
    std::string_view rest = line.substr(4);
    // Rejects names such as "database". A bare "data" without a colon is accepted as an empty line
    // of data.
    if (!rest.empty() && rest.front() != ':') continue;  // a field named otherwise
    if (!rest.empty()) rest.remove_prefix(1);
    // Only one space belongs to the syntax; further ones are part of the data.
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // Tests `have` rather than whether `data` is empty, so an empty first data line still
    // contributes its line break.
    if (have) data += '\n';
    data.append(rest);
    have = true;
  }
  // A stream that ends without the blank line still delivered its last event.
  if (have) out.push_back(std::move(data));
  return out;
}

awaitable<base::Result<PollResult>> PollTools(net::HttpClient& client, std::string endpoint,
                                              asio::cancellation_slot cancel, PollOptions opts) {
  std::string session;
  // The result is held until the session has been ended, so success and failure take the same way
  // out.
  auto got = co_await pollInSession(client, endpoint, cancel, opts, session);
  if (!session.empty()) {
    exchangeArgs end;
    end.endpoint = endpoint;
    end.method = "DELETE";
    end.session = std::move(session);
    end.protocolVersion = std::string(kProtocolVersion);
    // Ending the session is a courtesy: a server that refuses it loses nothing.
    (void)co_await exchange(client, std::move(end), cancel);
  }
  co_return got;
}

Refresher::Refresher(std::shared_ptr<Index> idx, std::vector<UpstreamSpec> upstreams,
                     base::Duration interval, RefresherOptions opts)
    : idx_(std::move(idx)),
      upstreams_(std::move(upstreams)),
      interval_(interval),
      hc_(std::move(opts.client)),
      failureInitialBackoff_(opts.failureInitialBackoff),
      failureMaxBackoff_(opts.failureMaxBackoff),
      now_(std::move(opts.now)),
      maxToolsPerUpstream_(opts.maxToolsPerUpstream),
      maxToolBytes_(opts.maxToolBytes),
      maxIndexBytes_(opts.maxIndexBytes) {
  if (!hc_) {
    net::HttpClientOptions o;
    o.overall_timeout = kPollExchangeLimit;
    hc_ = std::make_shared<net::HttpClient>(o);
  }
  if (!now_) now_ = [] { return base::Now(); };
  // Must end up positive: the loop in Start divides by the interval to count missed ticks.
  if (interval_ <= base::Duration::zero()) interval_ = std::chrono::minutes(5);
  if (failureInitialBackoff_ <= base::Duration::zero()) {
    failureInitialBackoff_ = std::chrono::seconds(30);
  }
  // The size limits, unlike these durations, are used as given.
  if (failureMaxBackoff_ <= base::Duration::zero()) failureMaxBackoff_ = std::chrono::minutes(30);
}

awaitable<base::Result<PollResult>> Refresher::fetchOne(const UpstreamSpec& u,
                                                        asio::cancellation_slot cancel) {
  // Named first: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
  std::string endpoint = net::upstreamMCPURL(u.URL);
  PollOptions opts;
  opts.maxTools = maxToolsPerUpstream_;
  opts.maxToolBytes = maxToolBytes_;
  // One upstream may fill the whole index but not exceed it, so polling more than that would be of
  // no use.
  opts.maxListBytes = maxIndexBytes_;
  auto polled = co_await PollTools(*hc_, std::move(endpoint), cancel, std::move(opts));
  if (!polled) co_return base::Fail(polled.error());
  co_return std::move(*polled);
}

void Refresher::recordFailure(const std::string& name, const std::string& err, base::Time at) {
  std::unique_lock lock(mu_);
  failureState& st = failures_[name];
  // Failures before this one: 0 on the first, when operator[] has just created the entry.
  const int64_t k = st.consecutive;
  base::Duration backoff = failureMaxBackoff_;
  if (k < 63) {
    // Doubling k times overflows past the longest back-off long before 64 bits do.
    base::Duration d = failureInitialBackoff_;
    // Stops as soon as `d` passes the maximum. With 30 seconds and a maximum of 30 minutes the
    // waits are 30 s, 1, 2, 4, 8 and 16 minutes; the seventh would be 32 and becomes 30.
    for (int64_t i = 0; i < k && d <= failureMaxBackoff_; ++i) d *= 2;
    if (d > base::Duration::zero() && d <= failureMaxBackoff_) backoff = d;
  }
  st.consecutive = k + 1;
  // Counted from the `at` the caller gives, which in RefreshOnce is the start of the pass and not
  // the moment of the failure.
  st.nextAttempt = at.Add(backoff);
  st.lastError = err;
}

void Refresher::clearFailure(const std::string& name) {
  std::unique_lock lock(mu_);
  // Removes the count as well, so the next failure starts again from the initial back-off.
  failures_.erase(name);
}

awaitable<base::Status> Refresher::RefreshOnce(asio::cancellation_slot cancel) {
  // Read once, so back-off checks, new back-offs and lastRefresh_ of one pass all rest on the same
  // instant.
  const base::Time now = now_();
  std::vector<std::string> messages;
  std::vector<Tool> merged;
  std::unordered_map<std::string, std::string> owner;  // tool name -> upstream that keeps it
  size_t indexBytes = 0;
  int attempted = 0;
  int succeeded = 0;
  for (const UpstreamSpec& u : upstreams_) {
    // A copy, so the lock is released before the co_await below and the state stays usable without
    // it.
    std::optional<failureState> st;
    {
      std::shared_lock lock(mu_);
      if (auto it = failures_.find(u.Name); it != failures_.end()) st = it->second;
    }
    // An upstream whose back-off ends exactly now is tried again.
    if (st && now.Before(st->nextAttempt)) {
      messages.push_back(fmt::format("{}: skipped (backoff until {}): {}", u.Name,
                                     base::FormatRFC3339(st->nextAttempt), st->lastError));
      skipped_.fetch_add(1);
      continue;
    }
    ++attempted;
    auto polled = co_await fetchOne(u, cancel);
    if (!polled) {
      messages.push_back(fmt::format("{}: {}", u.Name, polled.error().message()));
      errors_.fetch_add(1);
      recordFailure(u.Name, polled.error().message(), now);
      continue;
    }
    clearFailure(u.Name);
    ++succeeded;
    std::string cut = std::move(polled->cut);
    size_t left = 0;
    for (Tool& t : polled->tools) {
      const size_t bytes = ToolBytes(t);
      // Checked before the name is claimed, so a tool that does not fit leaves its name free for a
      // later upstream. The loop goes on, since a smaller tool may still fit.
      if (indexBytes + bytes > maxIndexBytes_) {
        ++left;
        continue;
      }
      // The order of `upstreams_` decides who keeps a name. A name repeated within one upstream's
      // list is dropped the same way.
      auto [it, added] = owner.try_emplace(t.Name, u.Name);
      if (!added) {
        log::Debug("toolindex: duplicate tool name; first wins",
                   {{"name", t.Name}, {"kept_upstream", it->second}, {"skipped_upstream", u.Name}});
        continue;
      }
      // Charged only for tools that are kept; duplicates cost nothing.
      indexBytes += bytes;
      t.Upstream = u.Name;
      merged.push_back(std::move(t));
    }
    if (left > 0) {
      if (!cut.empty()) cut += "; ";
      cut += fmt::format("{} tool(s) left out: the index is full ({} bytes)", left, maxIndexBytes_);
    }
    if (!cut.empty()) log::Warn("toolindex: tool list cut", {{"upstream", u.Name}, {"why", cut}});
  }
  // If no upstream answered, the index keeps its previous content. Otherwise the new content holds
  // just the tools of those that answered in this pass. An answer with an empty list counts as a
  // success.
  if (succeeded > 0) idx_->Replace(std::move(merged));
  // Built before `messages` is moved into lastErrors_ below.
  std::string joined;
  for (const auto& m : messages) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  {
    std::unique_lock lock(mu_);
    lastRefresh_ = now;
    lastErrors_ = std::move(messages);
  }
  // A pass in which each upstream was in back-off attempted nothing and counts as done. With one
  // skipped and two failed, `attempted` is 2 and the pass fails; the joined text names the skipped
  // one too.
  if (attempted == 0 || succeeded > 0) {
    refreshes_.fetch_add(1);
    co_return base::Ok();
  }
  co_return base::Fail("toolindex: all {} attempted upstream(s) failed: {}", attempted, joined);
}

RefresherStats Refresher::Stats() const {
  RefresherStats s;
  {
    std::shared_lock lock(mu_);
    s.LastRefresh = lastRefresh_;
    s.LastErrors = lastErrors_;
    for (const auto& [name, st] : failures_) {
      s.Backoffs.push_back({name, st.nextAttempt, st.consecutive, st.lastError});
    }
  }
  // Read after the lock is released, so these numbers may already belong to a later moment than
  // the fields above.
  s.ToolCount = idx_->Len();
  s.Refreshes = refreshes_.load();
  s.Errors = errors_.load();
  s.Skipped = skipped_.load();
  return s;
}

// The background task's state: lives as long as the task or a stop operation needs it.
struct Refresher::task {
  explicit task(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool stopped = false;  // touched on the task's executor only
};

std::function<void()> Refresher::Start(asio::any_io_executor executor) {
  // The atomic exchange lets one caller start the loop; the others get a stop function that does
  // nothing.
  if (started_.exchange(true)) return [] {};
  auto t = std::make_shared<task>(executor);
  // Requires that a shared_ptr already owns this object. The loop holds its own reference, so the
  // Refresher lives at least until the loop ends.
  std::shared_ptr<Refresher> self = shared_from_this();
  // Parameters by value, not captures: the frame keeps them for the coroutine's whole life.
  struct loop {
    static awaitable<void> run(std::shared_ptr<Refresher> r, std::shared_ptr<task> t) {
      bool first = true;
      // Ticks fall on start + k * interval. One that falls due during a pass runs right after
      // it; any further ones missed meanwhile are dropped.
      auto next = SteadyClock::now() + r->interval_;
      while (!t->stopped) {
        auto st = co_await r->RefreshOnce(t->cancel.slot());
        // A pass cut short by a stop is not logged as a failed refresh.
        if (t->stopped) break;
        if (!st) {
          log::Warn(first ? "toolindex: initial refresh failed" : "toolindex: refresh failed",
                    {{"err", st.error()}});
        }
        first = false;
        const auto now = SteadyClock::now();
        auto waitUntil = next;
        // With a 5-minute interval and a pass that ends at minute 12, `next` is 5: the wait ends
        // at once and `next` becomes 5 + (7 / 5 + 1) * 5 = 15. A pass that ends at minute 2 waits
        // until 5 and leaves `next` at 10.
        if (next <= now) {
          waitUntil = now;
          next += ((now - next) / r->interval_ + 1) * r->interval_;
        } else {
          next += r->interval_;
        }
        t->timer.expires_at(waitUntil);
        // as_tuple delivers a cancelled wait as an error code instead of an exception; the loop
        // condition then decides whether to go on. No suspension lies between the check of
        // `stopped` above and this wait.
        auto [ec] = co_await t->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
  };
  asio::co_spawn(executor, loop::run(self, t), asio::detached);
  return [t, executor] {
    // Posted, because `stopped` and the timer belong to the executor. The stop function therefore
    // returns before the loop has ended.
    asio::post(executor, [t] {
      // Set first, so that whatever the next two calls wake finds it true. The timer's cancel ends
      // a wait between passes, and the signal reaches the exchange of a running pass.
      t->stopped = true;
      t->timer.cancel();
      t->cancel.emit(asio::cancellation_type::all);
    });
  };
}

}  // namespace halyx::toolindex
