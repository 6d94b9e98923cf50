/*
 * Checks signed OAuth tokens against a key set that a background task keeps fresh. Verify splits
 * the token, waits or fetches when keys are lacking, checks the signature and only then reads the
 * claims into an Identity. One State is shared by the Verifier, its running calls and the refresh
 * task; the key set in it is replaced whole through an atomic pointer, so a call keeps using the
 * set it loaded. NewVerifier fills in defaults, makes the first fetch or leaves it to the task,
 * and starts that task; destroying the Verifier ends it.
 */
#include "oauth/verifier.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/url_mask.h"
#include "net/http_client.h"
#include "oauth/jwk.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::oauth {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Steady = std::chrono::steady_clock;

base::Error invalid(std::string_view cause) {
  return base::Error(ErrInvalidToken, fmt::format("{}: {}", ErrInvalidToken.text, cause));
}
base::Error wrapped(const base::Sentinel& id, std::string_view cause) {
  return base::Error(id, fmt::format("{}: {}", id.text, cause));
}

// Whether a JSON object's text names one member twice (Boost.JSON keeps one of them silently).
// The text has been parsed already, so only strings and nesting need tracking.
bool hasDuplicateMembers(std::string_view text) {
  std::set<std::string> names;
  int depth = 0;
  bool expectName = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Ends on the closing quote. A backslash skips the character after it, so an escaped quote
      // does not end the string.
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // Only names of the outermost object count. In {"a":{"a":1},"b":"a"} the inner name sits at
      // depth 2 and the last "a" is a value, so nothing is reported.
      if (depth == 1 && expectName) {
        boost::system::error_code ec;
        json::value name = json::parse(text.substr(i, j - i + 1), ec);
        if (ec || !name.is_string() || !names.insert(std::string(name.as_string())).second) {
          return true;
        }
        expectName = false;
      }
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1) expectName = c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      // Commas inside nested values are at a greater depth and announce no name here.
      expectName = true;
    }
  }
  return false;
}

// A base64url piece holding one JSON object without duplicate members.
base::Result<json::object> decodeObject(std::string_view piece, std::string_view what) {
  auto text = base::DecodeBase64URL(piece);
  if (!text) return base::Fail("{} is not base64url", what);
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return base::Fail("{} is not a JSON object", what);
  // With two "aud" members, for example, two readers of the same token could each see a different
  // one.
  if (hasDuplicateMembers(*text)) return base::Fail("{} names a member twice", what);
  return std::move(v.as_object());
}

// NumericDate, held to whole seconds that fit in 64 bits: a fraction, an overflowing exponent
// (1e999 reads as infinity) or a value past 2^63 is no date a token can be trusted with.
std::optional<int64_t> numericDate(const json::value& v) {
  // Boost.JSON gives this kind only to whole literals in range: 1700000000 passes, while
  // 1700000000.0 and 1.7e9 are doubles and 9223372036854775808 is unsigned, so those are refused.
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;
}

// Runs of white space make no empty entries: " a  b " gives "a" and "b".
std::vector<std::string> splitSpaces(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Other elements are dropped silently, unlike in "aud", where one of them fails the token.
std::vector<std::string> stringsOf(const json::array& a) {
  std::vector<std::string> out;
  for (const auto& e : a) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// Absent and wrongly typed both read as empty, so callers need only one test.
std::string stringClaim(const json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

bool Identity::HasScope(std::string_view scope) const {
  for (const auto& s : Scopes) {
    if (s == scope) return true;
  }
  return false;
}

// Held by shared_ptr, because the refresh task and suspended Verify calls can outlive the
// Verifier.
struct Verifier::State {
  // Members are initialised in the order they are declared: name reads cfg, so cfg has to stay
  // declared before it. Without a clock base::Now is used, and a back-off of zero or less becomes
  // one second.
  State(Config c, VerifierOptions o)
      : cfg(std::move(c)),
        client(std::move(o.client)),
        now(o.now ? std::move(o.now) : std::function<base::Time()>(base::Now)),
        executor(o.executor),
        timer(o.executor),
        name(base::MaskURL(cfg.JWKSURL)),
        retry(o.retry_backoff.count() > 0 ? o.retry_backoff : std::chrono::seconds(1)),
        firstDone(!o.fetch_in_background) {}

  Config cfg;
  std::shared_ptr<net::HttpClient> client;
  std::function<base::Time()> now;
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched on the executor only
  std::atomic<bool> stopped{false};
  // Null until a fetch succeeds. Readers load it once and so keep that set alive while they use
  // it.
  std::atomic<std::shared_ptr<const KeySet>> set;
  // Counts attempts, failed ones included; refresh uses it to tell a first load from a recovery.
  std::atomic<size_t> fetches{0};
  const std::string name;  // the URL as logs show it
  const base::Duration retry;
  // Until the first fetch of a background build ends, tokens wait for it on timers of their own
  // executors, which that fetch's end cancels.
  std::mutex gateMu;
  // True from the start when the build itself fetches, since then no token can arrive before the
  // set is there.
  bool firstDone;
  // Weak, so a call that stopped waiting leaves nothing behind to cancel.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  // When the last early fetch (for an unknown "kid") started; one per interval at most.
  std::atomic<Steady::rep> lastEarly{std::numeric_limits<Steady::rep>::min()};

  // Touches nothing in the state but the counter; publishing the result is left to the caller, so
  // a failure at any step cannot disturb the set in use.
  asio::awaitable<base::Result<std::shared_ptr<const KeySet>>> fetch() {
    fetches.fetch_add(1);
    net::HttpRequest req;
    req.url = cfg.JWKSURL;
    req.headers.Set("Accept", "application/json");
    auto resp = co_await client->Do(std::move(req));
    if (!resp) co_return base::Fail(base::Wrap(resp.error(), "fetch key set: %w"));
    const int status = (*resp)->Status();
    if (status != 200) co_return base::Fail("fetch key set: server returned {}", status);
    auto body = co_await (*resp)->ReadAll(kMaxKeySetBytes);
    if (!body) co_return base::Fail(base::Wrap(body.error(), "read key set: %w"));
    auto parsed = ParseKeySet(*body);
    if (!parsed) co_return base::Fail(parsed.error());
    for (const auto& why : parsed->skipped) {
      base::log::Warn("jwks key skipped", {{"url", name}, {"reason", why}});
    }
    co_return std::make_shared<const KeySet>(std::move(*parsed));
  }

  // Fetches and publishes; a failure keeps the set in use.
  asio::awaitable<void> refresh(std::string_view why) {
    auto got = co_await fetch();
    if (!got) {
      base::log::Warn("jwks fetch failed", {{"url", name}, {"reason", why}, {"err", got.error()}});
      co_return;
    }
    // Has to be read before the store. It is true only when an earlier attempt left no set, so an
    // ordinary first load or renewal is not logged.
    const bool recovered = set.load() == nullptr && fetches.load() > 1;
    set.store(std::move(*got));
    if (recovered) base::log::Info("jwks key set loaded", {{"url", name}});
  }

  // Flag and list change under one lock, and awaitFirstFetch tests and adds under the same lock. A
  // call therefore either sees the flag or is in the list taken here; none is missed.
  void openGate() {
    std::vector<std::weak_ptr<asio::steady_timer>> woken;
    {
      std::lock_guard lock(gateMu);
      firstDone = true;
      woken.swap(waiters);
    }
    for (auto& w : woken) {
      // The handler holds the timer, which keeps it alive until the cancel has run.
      if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }

  // Returns once the first fetch has ended, or after the fetch time-out. The cancel is posted to
  // the waiter's own executor, so it cannot run before the wait has begun.
  asio::awaitable<void> awaitFirstFetch() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(gateMu);
      if (firstDone) co_return;
      // Expiry and cancel both just end the wait, as the error code is taken as a value and
      // dropped. The caller learns the outcome by loading the set again.
      t = std::make_shared<asio::steady_timer>(ex, kKeySetFetchTimeout);
      waiters.push_back(t);
    }
    (void)co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Only this task fetches on a schedule: with a set, every interval; without one, after a
  // back-off that doubles up to the interval or a minute.
  static asio::awaitable<void> refreshLoop(std::shared_ptr<State> st, bool fetchFirst) {
    // The gate opens whether or not the fetch worked, so after a failure waiting calls are refused
    // at once and do not sit out their timers.
    if (fetchFirst) {
      co_await st->refresh("first fetch");
      st->openGate();
    }
    const base::Duration cap = std::min(st->cfg.JWKSCacheTTL, kMaxKeySetRetry);
    base::Duration backoff = st->retry;
    while (!st->stopped.load()) {
      const bool have = st->set.load() != nullptr;
      base::Duration wait = st->cfg.JWKSCacheTTL;
      if (have) {
        // A loaded set resets the back-off, so a later run without keys would start from the short
        // wait again.
        backoff = st->retry;
      } else {
        // With a back-off of 1 s and a cap of 60 s the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
        // The cap never exceeds the refresh interval.
        wait = std::min(backoff, cap);
        backoff = std::min(backoff * 2, cap);
      }
      st->timer.expires_after(wait);
      (void)co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled wait looks like an expired one, so the flag decides. The destructor sets it
      // before it posts the cancel.
      if (st->stopped.load()) break;
      co_await st->refresh(have ? "interval" : "retry");
    }
  }

  bool mayFetchEarly() {
    const Steady::rep now = Steady::now().time_since_epoch().count();
    Steady::rep last = lastEarly.load();
    const Steady::rep gap = std::chrono::duration_cast<Steady::duration>(cfg.JWKSCacheTTL).count();
    // The smallest value means no early fetch yet and is tested first, as subtracting it would
    // overflow. With an interval of 300 s, a fetch at 10 s blocks others until 310 s.
    if (last != std::numeric_limits<Steady::rep>::min() && now - last < gap) return false;
    // Of several calls arriving together the exchange lets one through. The turn is used up even
    // if its fetch then fails.
    return lastEarly.compare_exchange_strong(last, now);
  }
};

Verifier::Verifier() = default;

Verifier::~Verifier() {
  // The flag comes first, so a task that is fetching rather than waiting also stops, at its next
  // loop test.
  state_->stopped.store(true);
  // The timer belongs to the refresh task's executor; cancelling it there ends the task.
  asio::post(state_->executor, [st = state_] { st->timer.cancel(); });
}

size_t Verifier::Fetches() const { return state_->fetches.load(); }
bool Verifier::HasKeys() const { return state_->set.load() != nullptr; }
const std::string& Verifier::KeySetName() const { return state_->name; }
const Config& Verifier::config() const { return state_->cfg; }

base::Result<CompactToken> ParseCompact(std::string_view token) {
  // Compact serialisation: exactly three pieces.
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) {
    return base::Fail(invalid("not a compact JWS"));
  }
  CompactToken out;
  // For "a.b.c" the dots are at 1 and 3: the signed text is "a.b" and the payload "b". The
  // signature covers the encoded text, so this must be the original characters and not a
  // re-encoding.
  out.signing_input = token.substr(0, d2);
  out.payload = token.substr(d1 + 1, d2 - d1 - 1);
  auto header = decodeObject(token.substr(0, d1), "header");
  if (!header) return base::Fail(invalid(header.error().message()));
  // Extensions marked critical are ones this verifier does not implement.
  if (header->contains("crit")) return base::Fail(invalid("unsupported critical header"));
  const auto* algV = header->if_contains("alg");
  if (algV == nullptr || !algV->is_string()) return base::Fail(invalid("header has no alg"));
  const auto alg = AlgFromName(std::string_view(algV->as_string()));
  if (!alg) {
    return base::Fail(invalid(fmt::format("algorithm {} not accepted",
                                          base::Quote(std::string_view(algV->as_string())))));
  }
  out.alg = *alg;
  // An absent member leaves the key ID unset, which is not the same as empty: unset lets
  // CheckSignature try every key that fits.
  if (const auto* k = header->if_contains("kid"); k != nullptr) {
    if (!k->is_string()) return base::Fail(invalid("kid is not a string"));
    out.kid = std::string(k->as_string());
  }
  auto sig = base::DecodeBase64URL(token.substr(d2 + 1));
  if (!sig) return base::Fail(invalid("signature is not base64url"));
  out.signature = std::move(*sig);
  return out;
}

bool KnowsKey(const KeySet& keys, const CompactToken& token) {
  // A token that names no key gives no reason to fetch early, so it counts as known.
  if (!token.kid) return true;
  for (const auto& k : keys.keys) {
    if (k.kid == *token.kid) return true;
  }
  return false;
}

base::Status CheckSignature(const CompactToken& token, const KeySet& keys) {
  // By the key of that "kid", or by any key of the set that makes this algorithm.
  bool candidate = false;
  for (const auto& k : keys.keys) {
    if (token.kid && k.kid != *token.kid) continue;
    if (!k.Accepts(token.alg)) continue;
    // Separates the two failures below: no key fits the token, or some fit and none verifies.
    candidate = true;
    if (VerifySignature(k, token.alg, token.signing_input, token.signature)) return base::Ok();
  }
  if (!candidate) return base::Fail(invalid("no key for this token"));
  return base::Fail(invalid("signature does not verify"));
}

// Does not look at the signature, so its result means something only after CheckSignature has
// passed; Verify keeps that order.
base::Result<Identity> CheckClaims(std::string_view payloadPiece, const Config& cfg,
                                   base::Time now) {
  auto payload = decodeObject(payloadPiece, "payload");
  if (!payload) return base::Fail(invalid(payload.error().message()));
  const json::object& claims = *payload;

  // Claim types first: a malformed claim makes the token invalid, whatever else it says.
  std::optional<int64_t> exp, nbf, iat;
  // Keeps the first bad name for the message. An absent date is no error here and leaves its
  // optional empty.
  const char* badDate = nullptr;
  auto date = [&](const char* name, std::optional<int64_t>& out) {
    const auto* v = claims.if_contains(name);
    if (v == nullptr) return;
    out = numericDate(*v);
    if (!out && badDate == nullptr) badDate = name;
  };
  date("exp", exp);
  date("nbf", nbf);
  date("iat", iat);
  if (badDate != nullptr) return base::Fail(invalid(fmt::format("{} is not an integer", badDate)));
  std::vector<std::string> audiences;
  if (const auto* aud = claims.if_contains("aud"); aud != nullptr) {
    if (aud->is_string()) {
      audiences.emplace_back(aud->as_string());
    } else if (aud->is_array()) {
      for (const auto& a : aud->as_array()) {
        if (!a.is_string()) return base::Fail(invalid("aud holds a non-string"));
        audiences.emplace_back(a.as_string());
      }
    } else {
      return base::Fail(invalid("aud is neither a string nor a list"));
    }
  }
  const auto* iss = claims.if_contains("iss");
  if (iss != nullptr && !iss->is_string()) return base::Fail(invalid("iss is not a string"));
  const auto* sub = claims.if_contains("sub");
  if (sub != nullptr && !sub->is_string()) return base::Fail(invalid("sub is not a string"));

  // Seconds as doubles keep the clock's fraction, and adding the leeway to a date near 2^63 cannot
  // overflow as it could with integers.
  const double t = static_cast<double>(now.unix_nanos) / 1e9;
  const double leeway = std::chrono::duration<double>(cfg.Leeway).count();
  // With exp 1000 and a leeway of 30 s the token is refused from 1030 on; with nbf 1000 it is
  // accepted from 970 on.
  if (exp && t >= static_cast<double>(*exp) + leeway) {
    return base::Fail(wrapped(ErrTokenExpired, "token is expired"));
  }
  if (nbf && t + leeway < static_cast<double>(*nbf)) {
    return base::Fail(wrapped(ErrTokenExpired, "token is not valid yet"));
  }
  // One exact match is enough. Without "aud" the list is empty and the token fails.
  bool audOK = false;
  for (const auto& a : audiences) audOK = audOK || a == cfg.Audience;
  if (!audOK) return base::Fail(wrapped(ErrBadAudience, "token has invalid audience"));
  // A missing issuer is reported like a wrong one.
  if (iss == nullptr || std::string_view(iss->as_string()) != cfg.Issuer) {
    return base::Fail(wrapped(ErrBadIssuer, "token has invalid issuer"));
  }
  // Comes after audience and issuer, so a token that also fails one of those gets that error.
  if (!exp && !cfg.AllowTokensWithoutExpiry) return base::Fail(invalid("token has no exp"));
  if (iat && static_cast<double>(*iat) > t + leeway) {
    return base::Fail(invalid("token used before issued"));
  }

  Identity id;
  // A string "scope" wins even when empty; "scp", as a list or a string, is read only when "scope"
  // is absent or not a string.
  if (const auto* scope = claims.if_contains("scope"); scope != nullptr && scope->is_string()) {
    id.Scopes = splitSpaces(scope->as_string());
  } else if (const auto* scp = claims.if_contains("scp"); scp != nullptr) {
    if (scp->is_array()) id.Scopes = stringsOf(scp->as_array());
    if (scp->is_string()) id.Scopes = splitSpaces(scp->as_string());
  }
  // Every required scope must be present; the first one missing is named in the error.
  for (const auto& req : cfg.RequiredScopes) {
    if (!id.HasScope(req)) {
      return base::Fail(base::Error(
          ErrInsufficientScope, fmt::format("{}: missing {}", ErrInsufficientScope.text, base::Quote(req))));
    }
  }
  id.Subject = stringClaim(claims, "sub");
  id.ClientID = stringClaim(claims, "client_id");
  if (id.ClientID.empty()) id.ClientID = stringClaim(claims, "azp");
  // The claim's name becomes part of the principal: "sub" holding "alice" gives "oauth:sub:alice".
  // Without that claim the client ID stands in, and with neither the principal is not set.
  const std::string principal = stringClaim(claims, cfg.PrincipalClaim);
  if (!principal.empty()) {
    id.Principal = "oauth:" + cfg.PrincipalClaim + ":" + principal;
  } else if (!id.ClientID.empty()) {
    id.Principal = "oauth:client:" + id.ClientID;
  }
  // A single string counts as one group. Any other type gives no groups but does not fail the
  // token.
  if (const auto* g = claims.if_contains(cfg.GroupsClaim); g != nullptr) {
    if (g->is_array()) id.Groups = stringsOf(g->as_array());
    if (g->is_string() && !g->as_string().empty()) id.Groups.emplace_back(g->as_string());
  }
  // Written anew from the parsed claims, so spacing can differ from the token's own text.
  id.Raw = json::serialize(claims);
  return id;
}

asio::awaitable<base::Result<Identity>> Verifier::Verify(std::string token) const {
  // This copy keeps the state alive across the suspensions below, even if the Verifier is
  // destroyed meanwhile.
  std::shared_ptr<State> st = state_;
  if (token.empty()) co_return base::Fail(base::Error(ErrNoToken));
  if (token.size() > kMaxTokenBytes) co_return base::Fail(invalid("token too large"));
  // Parsed before any keys are sought, so a malformed token neither waits nor causes a fetch.
  auto parsed = ParseCompact(token);
  if (!parsed) co_return base::Fail(std::move(parsed.error()));
  // An unknown "kid" fetches the set early, once per interval at most.
  std::shared_ptr<const KeySet> keys = st->set.load();
  if (!keys) {
    co_await st->awaitFirstFetch();
    keys = st->set.load();
    if (!keys) co_return base::Fail(invalid("no key set loaded"));
  }
  if (!KnowsKey(*keys, *parsed) && st->mayFetchEarly()) {
    co_await st->refresh("unknown kid");
    // A failed refresh leaves the old set in place, so this is not null, and the token then fails
    // for want of a key. Calls refused an early fetch go on with the set they have.
    keys = st->set.load();
  }
  if (auto ok = CheckSignature(*parsed, *keys); !ok) co_return base::Fail(std::move(ok.error()));
  // Expiry is judged by the clock as read now, after any wait for keys.
  co_return CheckClaims(parsed->payload, st->cfg, st->now());
}

asio::awaitable<base::Result<std::shared_ptr<const Verifier>>> NewVerifier(Config cfg,
                                                                           VerifierOptions opts) {
  if (cfg.Issuer.empty()) co_return base::Fail("oauth: issuer required");
  if (cfg.Audience.empty()) co_return base::Fail("oauth: audience required");
  if (cfg.JWKSURL.empty()) co_return base::Fail("oauth: jwks_url required");
  // Zero or less means the default for both durations, so a leeway of zero becomes 30 s.
  if (cfg.JWKSCacheTTL.count() <= 0) cfg.JWKSCacheTTL = std::chrono::seconds(300);
  if (cfg.Leeway.count() <= 0) cfg.Leeway = std::chrono::seconds(30);
  if (cfg.PrincipalClaim.empty()) cfg.PrincipalClaim = "sub";
  if (cfg.GroupsClaim.empty()) cfg.GroupsClaim = "groups";
  if (!opts.client) {
    net::HttpClientOptions copts;
    // The same limit bounds the wait in awaitFirstFetch, so a waiting call does not give up long
    // before the fetch does.
    copts.overall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kKeySetFetchTimeout);
    copts.connect_timeout = std::chrono::seconds(5);
    copts.response_header_timeout = copts.overall_timeout;
    copts.max_idle_connections = 2;
    opts.client = std::make_shared<net::HttpClient>(copts);
  }
  // Read out here because opts is moved from on the next line.
  const bool background = opts.fetch_in_background;
  auto st = std::make_shared<Verifier::State>(std::move(cfg), std::move(opts));
  if (!background) {
    // A failure here fails the whole build, before any task has been started.
    auto first = co_await st->fetch();
    if (!first) co_return base::Fail(base::Wrap(first.error(), "oauth: prime jwks: %w"));
    st->set.store(std::move(*first));
  }
  // The task holds its own reference to the state. It makes the first fetch itself only when none
  // was made above.
  asio::co_spawn(st->executor, Verifier::State::refreshLoop(st, background), asio::detached);
  std::shared_ptr<Verifier> v(new Verifier());
  // Has to be set before the object is handed out: the accessors and the destructor use it without
  // a test.
  v->state_ = std::move(st);
  co_return std::shared_ptr<const Verifier>(std::move(v));
}

}  // namespace halyx::oauth
