/*
 * Answers a tool listing and calls of the search tool with JSON built here, and leaves any other
 * message to the caller. A search call has its arguments decoded, its limit settled and the index
 * searched; the hits are then serialised and embedded as text in a content block. Both replies
 * share the same opening and are sent through the same small writer coroutine.
 */
#include "proxy/synthesize.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "proxy/handler_impl.h"
#include "telemetry/tracer.h"
#include "toolindex/index.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

namespace {

using boost::asio::awaitable;

// Serves both as the advertised schema default and as the fallback when no usable limit is asked.
// The description text of "limit" repeats the number by hand, so change both together.
constexpr int64_t kDefaultSearchLimit = 10;

constexpr std::string_view kSearchDescription =
    "Search available tools by keyword. Returns ranked matches with full definitions. Call this "
    "with {query: \"...\"} before tools/call when you don't know the exact tool name.";

// {"id":<id>,"jsonrpc":"2.0","result": — the members before "result" in ascending order.
void beginReply(base::json::Writer& w, std::string_view rawID) {
  // The object is left open after the last key: the caller must write exactly one value and then
  // close it.
  w.BeginObject();
  // Copied as raw JSON so the client gets its id back in the same type: 7 stays a number and "7" a
  // string.
  w.Key("id").Raw(rawID);
  w.Key("jsonrpc").String("2.0");
  w.Key("result");
}

// The result of the write is dropped, so synthesize reports the exchange as answered even when the
// client has gone.
awaitable<void> writeJSON(net::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

}  // namespace

std::string listStubReply(std::string_view rawID) {
  base::json::Writer w;
  beginReply(w, rawID);
  // Members are in ascending name order at every level, as in beginReply; keep that order when
  // adding one.
  w.BeginObject().Key("tools").BeginArray().BeginObject();
  w.Key("description").String(kSearchDescription);
  w.Key("inputSchema").BeginObject();
  w.Key("properties").BeginObject();
  w.Key("limit").BeginObject();
  w.Key("default").Int(kDefaultSearchLimit);
  w.Key("description").String("Max results (default 10)");
  w.Key("type").String("integer");
  w.EndObject();
  w.Key("query").BeginObject();
  w.Key("description").String("Keyword query");
  w.Key("type").String("string");
  w.EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("query").EndArray();
  w.Key("type").String("object");
  w.EndObject();
  w.Key("name").String(kSearchToolName);
  w.EndObject().EndArray().EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

searchArgs decodeSearchArgs(std::string_view rawParams) {
  searchArgs out;
  auto params = base::json::RawObject::Parse(rawParams);
  if (!params) return out;
  const std::string_view* rawArgs = params->Find("arguments");
  if (rawArgs == nullptr) return out;
  // The text was already validated as part of the params, so it is not checked again.
  auto args = base::json::RawObject::ParseValidated(*rawArgs);
  if (!args) return out;
  if (const std::string_view* q = args->Find("query"); q != nullptr && q->starts_with('"')) {
    // A valid JSON string also ends in a quote, so at least two characters are there to cut: "git"
    // with its quotes has 5, and 3 remain.
    out.query = base::json::UnescapeString(q->substr(1, q->size() - 2));
  }
  if (const std::string_view* l = args->Find("limit"); l != nullptr) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(*l, ec);
    // An integer only: a fraction, an exponent or a value beyond 64 bits reads as absent.
    if (!ec && v.is_int64()) out.limit = v.get_int64();
  }
  return out;
}

// The cap also lowers the default: asked 0 with cap 5 gives 5, asked 50 with cap 20 gives 20, and
// asked 50 with cap 0 stays 50.
int64_t effectiveSearchLimit(int64_t asked, int64_t cap) {
  int64_t limit = asked < 1 ? kDefaultSearchLimit : asked;
  if (cap >= 1 && cap < limit) limit = cap;
  return limit;
}

searchReply handleSearchReply(std::string_view rawID, std::string_view rawParams,
                              const toolindex::Index& index, int64_t cap) {
  const searchArgs args = decodeSearchArgs(rawParams);
  const auto found = index.Search(args.query, effectiveSearchLimit(args.limit, cap));
  // The list gets its own writer because it travels as a string inside the reply: its quotes are
  // escaped there, and the client has to parse the text a second time.
  base::json::Writer list;
  list.BeginArray();
  for (const toolindex::Tool& t : found) toolindex::WriteToolJSON(list, t, true);
  list.EndArray();

  base::json::Writer w;
  beginReply(w, rawID);
  w.BeginObject().Key("content").BeginArray().BeginObject();
  w.Key("text").String(list.str());
  w.Key("type").String("text");
  w.EndObject().EndArray().EndObject();
  w.EndObject();
  // The hits are the tools returned after the limit, not the number that matched.
  return {w.Take() + "\n", static_cast<int64_t>(found.size())};
}

// kSynthesized means the reply has been written and the message must go no further; kContinue
// means nothing in the exchange was touched.
awaitable<Outcome> Handler::Impl::synthesize(Exchange& x, const toolindex::Index& index) const {
  if (x.method == "tools/call" && x.tool == kSearchToolName) {
    searchReply reply = handleSearchReply(x.env->ID, x.env->Params, index, toolSearchMax);
    x.span->SetString("mcp.synthesized", "tools_call_search");
    x.span->SetInt("mcp.toolsearch.hits", reply.hits);
    x.action = kSynthesizeSearch;
    co_await writeJSON(x.w, reply.body);
    co_return Outcome::kSynthesized;
  }
  if (x.method == "tools/list") {
    x.span->SetString("mcp.synthesized", "tools_list");
    x.action = kSynthesizeList;
    // writeJSON takes only a view, so the text needs an owner that outlives the await.
    const std::string body = listStubReply(x.env->ID);
    co_await writeJSON(x.w, body);
    co_return Outcome::kSynthesized;
  }
  co_return Outcome::kContinue;
}

}  // namespace halyx::proxy
