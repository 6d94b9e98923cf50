/*
 * Fetches the metadata document found at a client's URL, checks that it names that same URL, and
 * caches the answer, failures included. Fetch first looks in the cache; on a miss, one caller
 * leads and runs fetchOnce while others asking for the same URL wait for its answer. The leader
 * stores the answer, removes the flight and then wakes the waiters. The cache, its recency list
 * and the flights share one mutex, which is not held during network work. NewCIMDFetcher fills in
 * defaults and attaches the state, without which a fetcher cannot be used.
 */
#include "oauth/cimd.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/quote.h"
#include "netsec/guard.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::oauth {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Answer = base::Result<ClientMetadata>;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the argument, whose text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unlisted status gives an empty string, and fetchOnce then reports the bare number without a
// trailing blank.
std::string_view reason(int status) {
  switch (status) {
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string_view kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    // Boost.JSON has three numeric kinds (signed, unsigned and double), and all of them end up
    // here.
    default: return "number";
  }
}

}  // namespace

base::Result<ClientMetadata> ParseClientMetadata(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!doc.is_object()) return base::Fail("cannot unmarshal {} into a client metadata document", kindOf(doc));
  ClientMetadata md;
  auto str = [](const json::value& v, std::string_view name, std::string& out) -> base::Status {
    // null counts as absent: the field keeps whatever it held, and no error is raised.
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) return base::Fail("cannot unmarshal {} into field {}", kindOf(v), name);
    out = std::string(v.as_string());
    return base::Ok();
  };
  auto list = [](const json::value& v, std::string_view name,
                 std::vector<std::string>& out) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) return base::Fail("cannot unmarshal {} into field {}", kindOf(v), name);
    // Two spellings of one name, such as "scopes" and "Scopes", both reach the same field;
    // clearing makes the later list replace the earlier one instead of adding to it.
    out.clear();
    for (const auto& e : v.as_array()) {
      if (!e.is_string()) return base::Fail("cannot unmarshal {} into field {}", kindOf(e), name);
      out.emplace_back(e.as_string());
    }
    return base::Ok();
  };
  for (const auto& [key, v] : doc.as_object()) {
    // Names are matched without regard to ASCII case, and unknown ones are ignored. The first
    // field of a wrong type ends the parse, and the partly filled result is dropped.
    const std::string k = lower(std::string_view(key));
    base::Status st = base::Ok();
    if (k == "client_id") st = str(v, "client_id", md.ClientID);
    else if (k == "client_name") st = str(v, "client_name", md.ClientName);
    else if (k == "client_uri") st = str(v, "client_uri", md.ClientURI);
    else if (k == "logo_uri") st = str(v, "logo_uri", md.LogoURI);
    else if (k == "tos_uri") st = str(v, "tos_uri", md.TOSURI);
    else if (k == "policy_uri") st = str(v, "policy_uri", md.PolicyURI);
    else if (k == "redirect_uris") st = list(v, "redirect_uris", md.RedirectURIs);
    else if (k == "scopes") st = list(v, "scopes", md.Scopes);
    if (!st) return base::Fail(st.error());
  }
  return md;
}

net::HttpClientOptions CIMDClientOptions(const CIMDConfig& cfg) {
  // The default is repeated here so that the function also works on a config that has not been
  // through NewCIMDFetcher.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      cfg.Timeout.count() > 0 ? cfg.Timeout : base::Duration(std::chrono::seconds(5)));
  net::HttpClientOptions o;
  o.overall_timeout = limit;
  o.connect_timeout = limit;
  o.tls_handshake_timeout = limit;
  o.response_header_timeout = limit;
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 10;
  o.idle_connection_lifetime = std::chrono::seconds(90);
  o.max_redirects = kCIMDMaxRedirects;
  o.https_only = true;
  // Through a proxy, the dial hook below would be judging the proxy's address and not that of the
  // document's host.
  o.use_env_proxy = false;
  o.dial_hook = netsec::DenyPrivateControl;
  return o;
}

struct CIMDFetcher::State {
  struct entry {
    // Repeats the map's key so that eviction, which starts from the list's tail, can find the map
    // entry to remove.
    std::string key;
    Answer md;
    base::Time expires;
  };
  using Waiter = std::move_only_function<void(const Answer&)>;

  CIMDConfig cfg;
  size_t maxKeys = 1024;
  std::shared_ptr<net::HttpClient> client;
  std::function<base::Time()> now;
  // Counts calls of fetchOnce, failed ones included. It is atomic so that NetworkFetches can read
  // it without the mutex.
  std::atomic<size_t> fetches{0};

  std::mutex mu;  // guards lru, cache and flights
  std::list<entry> lru;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> cache;
  // Fetches under way, with who waits for each.
  std::unordered_map<std::string, std::vector<Waiter>> flights;

  // A remembered answer, or nothing.
  std::optional<Answer> lookupLocked(const std::string& url, base::Time t) {
    // Needs mu held. A remembered failure is a hit as well: the optional tells whether there is an
    // entry, the Answer inside whether the fetch succeeded.
    auto it = cache.find(url);
    if (it == cache.end()) return std::nullopt;
    // An entry is already stale at its expiry instant: one that expires at 160 s is served at 159
    // s and dropped at 160 s.
    if (!t.Before(it->second->expires)) {
      lru.erase(it->second);
      cache.erase(it);
      return std::nullopt;
    }
    // splice relinks the node without copying it, so the iterator stored in cache stays valid.
    lru.splice(lru.begin(), lru, it->second);
    return it->second->md;
  }

  // Needs mu held. Any old entry goes first, so that the list never has two nodes for one URL.
  // With maxKeys 2 and the list b, a, adding c gives c, b, a, and a is evicted.
  void rememberLocked(const std::string& url, const Answer& a, base::Time expires) {
    if (auto it = cache.find(url); it != cache.end()) {
      lru.erase(it->second);
      cache.erase(it);
    }
    lru.push_front(entry{url, a, expires});
    cache[url] = lru.begin();
    while (lru.size() > maxKeys) {
      // The key is stored in the list node, so the map entry has to go before pop_back destroys
      // it.
      cache.erase(lru.back().key);
      lru.pop_back();
    }
  }

  // Runs without mu. url is a reference, so the caller must keep the string alive until the
  // coroutine ends; Fetch does so with its own parameter.
  asio::awaitable<Answer> fetchOnce(const std::string& url) {
    fetches.fetch_add(1, std::memory_order_relaxed);
    net::HttpRequest req;
    req.url = url;
    req.headers.Set("Accept", "application/json");
    auto resp = co_await client->Do(std::move(req));
    if (!resp) {
      if (base::Is(resp.error(), net::ErrRequestInvalid)) {
        co_return base::Fail(base::Wrap(resp.error(), "cimd: build request: %w"));
      }
      co_return base::Fail(base::Wrap(resp.error(), fmt::format("cimd: fetch {}: %w", url)));
    }
    const int status = (*resp)->Status();
    if (status != 200) {
      std::string_view why = reason(status);
      co_return base::Fail("cimd: server returned {}{}{}", status, why.empty() ? "" : " ", why);
    }
    const std::string type((*resp)->Header().Get("Content-Type"));
    // Parameters after the first semicolon are ignored: "application/json; charset=utf-8" is cut
    // at 16 and matches. Without a semicolon, find gives npos and the whole value is compared.
    if (lower(trim(std::string_view(type).substr(0, type.find(';')))) != "application/json") {
      co_return base::Fail("cimd: unexpected content-type {} (want application/json)",
                           base::Quote(type));
    }
    // The cast cannot wrap, because NewCIMDFetcher has replaced a zero or negative limit.
    const auto limit = static_cast<size_t>(cfg.MaxBodyBytes);
    auto body = co_await (*resp)->ReadAll(limit);
    if (!body) {
      if (base::Is(body.error(), net::ErrResponseTooLarge)) {
        co_return base::Fail("cimd: response body exceeds {} byte limit", cfg.MaxBodyBytes);
      }
      co_return base::Fail(base::Wrap(body.error(), "cimd: read body: %w"));
    }
    auto md = ParseClientMetadata(*body);
    if (!md) co_return base::Fail(base::Wrap(md.error(), "cimd: parse JSON: %w"));
    if (md->ClientID.empty()) co_return base::Fail("cimd: document missing required client_id field");
    // A document speaks only for the URL it is at.
    if (md->ClientID != url) {
      // The match is exact and against the URL as requested, so a different trailing slash or the
      // address of a redirect target fails here.
      co_return base::Fail("cimd: client_id {} does not match the document URL",
                           base::Quote(md->ClientID));
    }
    co_return std::move(*md);
  }
};

CIMDFetcher::CIMDFetcher() = default;
CIMDFetcher::~CIMDFetcher() = default;

size_t CIMDFetcher::NetworkFetches() const { return state_->fetches.load(); }

asio::awaitable<Answer> CIMDFetcher::Fetch(std::string url) const {
  // Keeps the state alive until this call ends, even if the fetcher is destroyed while it is
  // suspended.
  std::shared_ptr<State> st = state_;
  bool lead = false;
  {
    std::lock_guard lk(st->mu);
    if (auto hit = st->lookupLocked(url, st->now())) co_return std::move(*hit);
    // Lookup and insertion share one lock, so just one caller per URL becomes the leader. The
    // entry starts with no waiters; its presence alone marks the fetch as under way.
    auto [it, inserted] = st->flights.try_emplace(url);
    lead = inserted;
  }
  if (!lead) {
    // Another request fetches this document now: wait for its answer on this thread.
    auto init = [st, url](auto handler) {
      // The work guard keeps the waiter's io_context from running out of work while its handler is
      // parked in flights.
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      State::Waiter w = [handler = std::move(handler), work = std::move(work)](const Answer& a) mutable {
        auto ex = work.get_executor();
        // The answer is captured by copy, since the reference points into the leader's frame,
        // which may be gone when the handler runs. Posting resumes the waiter on its own executor,
        // not the leader's.
        asio::post(ex, [handler = std::move(handler), a]() mutable { std::move(handler)(a); });
        work.reset();
      };
      std::unique_lock lk(st->mu);
      // The lock was released after the first check, so the leader may have finished since. A
      // handler queued without a flight would never be called, hence this second look.
      if (auto f = st->flights.find(url); f != st->flights.end()) {
        f->second.push_back(std::move(w));
        return;
      }
      // It finished in between: its answer is in the cache (or was evicted at once).
      std::optional<Answer> a = st->lookupLocked(url, st->now());
      lk.unlock();
      w(a ? *a : Answer(base::Fail("cimd: fetch {}: concurrent fetch left no answer", url)));
    };
    Answer a = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
        std::move(init), asio::use_awaitable);
    co_return a;
  }

  Answer a = co_await st->fetchOnce(url);
  std::vector<State::Waiter> waiters;
  {
    std::lock_guard lk(st->mu);
    // Read after the fetch, so a slow download does not shorten the time the answer is kept.
    const base::Time t = st->now();
    st->rememberLocked(url, a, t.Add(a ? st->cfg.CacheTTL : kCIMDFailureTTL));
    // The flight is removed under the same lock that stored the answer, so a newcomer does not
    // find both missing and fetch again.
    if (auto f = st->flights.find(url); f != st->flights.end()) {
      waiters = std::move(f->second);
      st->flights.erase(f);
    }
  }
  // Called after the lock is released, so no handler is posted while mu is held.
  for (auto& w : waiters) w(a);
  co_return a;
}

std::shared_ptr<const CIMDFetcher> NewCIMDFetcher(CIMDConfig cfg, CIMDOptions opts) {
  // Zero or negative means unset for these three limits. They are settled before CIMDClientOptions
  // reads cfg below, and cfg is moved from only after its last use.
  if (cfg.Timeout.count() <= 0) cfg.Timeout = std::chrono::seconds(5);
  if (cfg.MaxBodyBytes <= 0) cfg.MaxBodyBytes = 65536;
  if (cfg.CacheTTL.count() <= 0) cfg.CacheTTL = std::chrono::seconds(3600);
  auto st = std::make_shared<CIMDFetcher::State>();
  st->maxKeys = cfg.MaxEntries > 0 ? static_cast<size_t>(cfg.MaxEntries) : 1024;
  // A client passed in is used as it stands; the time-outs, redirect limit and dial hook from
  // CIMDClientOptions apply just to the one made here.
  st->client = opts.client ? std::move(opts.client)
                           : std::make_shared<net::HttpClient>(CIMDClientOptions(cfg));
  st->now = opts.now ? std::move(opts.now) : std::function<base::Time()>(base::Now);
  st->cfg = std::move(cfg);
  std::shared_ptr<CIMDFetcher> f(new CIMDFetcher());
  f->state_ = std::move(st);
  return f;
}

}  // namespace halyx::oauth
