/*
 * Compiles policy rules into per-rule tables and walks them in order to decide what happens to one
 * message. Index i names the same rule in rules_, acts_, matchers_, claims_ and redacts_, so these
 * must keep equal length and order. Evaluate finds the first matching rule, lets decideLocal
 * answer without suspending where it can, and otherwise awaits decideRemote for the store or the
 * blocking pool. Replies take their own path: ResponseRedactRule yields a rule index that the
 * caller hands to RedactResponse. The two setters write members that evaluation reads without
 * locks, so they must run first.
 */
#include "policy/engine.h"

#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/async.h"
#include "base/glob.h"
#include "base/quote.h"
#include "mcp/envelope.h"
#include "policy/regex.h"
#include "ratelimit/memory_store.h"

namespace halyx::policy {

namespace {

// Together with std::equal_to<>, is_transparent lets a set of std::string be probed with a
// string_view, so a lookup builds no temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// An empty list becomes nullopt, meaning "no condition"; an engaged but empty set would match
// nothing.
std::optional<StringSet> setOf(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return StringSet(list.begin(), list.end());
}

// One shared element is enough; an empty have is false.
bool anyIn(const std::vector<std::string>& have, const StringSet& want) {
  for (const auto& h : have) {
    if (want.contains(std::string_view(h))) return true;
  }
  return false;
}

}  // namespace

// Comparison is exact and case-sensitive except for the prefix: "notifications/progress" is
// exempt, "Ping" and "tools/call" are not.
bool IsExemptMethod(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" ||
         method == "resources/list" || method == "resources/templates/list" ||
         method == "prompts/list" || method.starts_with("notifications/");
}

struct Engine::compiledMatcher {
  std::string name;
  std::string prefix;
  // The source text is kept beside the compiled form so that matchesTool can tell "no glob set"
  // (passes) from "glob did not compile" (fails).
  std::string glob;
  std::optional<base::Glob> globCompiled;  // none when glob is empty or malformed
  std::shared_ptr<const re2::RE2> regex;
  std::optional<StringSet> nameIn;
  std::string method;
  std::string direction;
  bool hasToolMatcher = false;

  // Every tool matcher that is set must hold.
  bool matchesTool(std::string_view tool) const {
    if (!name.empty() && name != "*" && name != tool) return false;
    if (!prefix.empty() && !tool.starts_with(prefix)) return false;
    if (!glob.empty() && !(globCompiled && globCompiled->Match(tool))) return false;
    // PartialMatch searches anywhere in the name, so any anchoring must already be in the pattern;
    // compileToolRegex passes it through AnchorToolRegex for that.
    if (regex && !RE2::PartialMatch(re2::StringPiece(tool.data(), tool.size()), *regex)) {
      return false;
    }
    if (nameIn && !nameIn->contains(tool)) return false;
    return true;
  }

  // Method and tool matchers; the direction is the caller's to check.
  template <class ToolNameFn>
  bool matches(std::string_view m, bool toolsCall, ToolNameFn& toolName) const {
    if (!method.empty() && method != m) return false;
    // A "*" name holds for every method, not just "tools/call", and returns before the tool name
    // is asked for.
    if (name == "*") return true;
    // The only place toolName is called, after the method test, so a rule for another method never
    // causes a decode.
    if (toolsCall) return matchesTool(toolName());
    // Other methods carry no tool name: a rule with a tool matcher cannot hold for them, while one
    // with only a method or no matcher can.
    return !hasToolMatcher;
  }
};

// The conditions set here are joined by "and": the caller needs every group in groupsAll, but only
// one entry from each of the optional sets. With groupsAll {a, b} and scopesAny {x, y}, groups a
// and b plus scope y pass; group a alone fails.
struct Engine::compiledClaim {
  std::vector<std::string> groupsAll;
  std::optional<StringSet> groupsAny;
  std::optional<StringSet> scopesAny;
  std::optional<StringSet> subjectAny;
  bool active = false;

  bool matches(const Identity* id) const {
    // A rule without claim conditions also holds for anonymous callers; one with conditions never
    // does.
    if (!active) return true;
    if (id == nullptr) return false;
    for (const auto& g : groupsAll) {
      if (std::find(id->Groups.begin(), id->Groups.end(), g) == id->Groups.end()) return false;
    }
    if (groupsAny && !anyIn(id->Groups, *groupsAny)) return false;
    if (scopesAny && !anyIn(id->Scopes, *scopesAny)) return false;
    if (subjectAny && !subjectAny->contains(std::string_view(id->Subject))) return false;
    return true;
  }
};

struct Engine::compiledRedact {
  std::shared_ptr<const re2::RE2> re;
  std::string replacement;
  Template tmpl;
};

namespace {

base::Result<std::shared_ptr<const re2::RE2>> compileToolRegex(std::string_view pattern) {
  return CompileRegex(AnchorToolRegex(pattern));
}

}  // namespace

// Defined here because the header only declares the compiled types, and destroying the vectors
// that hold them needs their full definitions.
Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::UseRateLimitStore(std::shared_ptr<ratelimit::Store> store) {
  // Ignoring null keeps the store set at construction, which is why rateLimit can dereference it
  // unchecked.
  if (store) rl_.store = std::move(store);
}

base::Result<std::shared_ptr<Engine>> NewEngineWithPolicy(std::string_view defaultAction,
                                                          const std::vector<config::Rule>& rules) {
  // The constructor is private and open to this friend, not to std::make_shared, hence the plain
  // new.
  std::shared_ptr<Engine> e(new Engine());
  e->defaultAction_ = defaultAction.empty() ? std::string(kAllow) : std::string(defaultAction);
  e->rl_.store = ratelimit::NewMemoryStore(kDefaultStoreCapacity);
  e->rules_ = rules;
  e->acts_.reserve(rules.size());
  e->matchers_.reserve(rules.size());
  e->claims_.reserve(rules.size());
  // Sized rather than reserved: the last loop fills it by rule index, and rules of other actions
  // keep an empty list.
  e->redacts_.resize(rules.size());

  for (const config::Rule& r : rules) {
    // compileMatcher
    const config::Match& w = r.When;
    Engine::compiledMatcher m;
    m.name = w.ToolName;
    m.prefix = w.ToolPrefix;
    m.glob = w.ToolGlob;
    if (!w.ToolGlob.empty()) {
      // A malformed glob matches nothing; validation refuses it before we get here.
      if (auto g = base::Glob::Compile(w.ToolGlob)) m.globCompiled = std::move(*g);
    }
    if (!w.ToolRegex.empty()) {
      auto re = compileToolRegex(w.ToolRegex);
      // Built by hand rather than wrapped: a rule ID may itself contain "%w".
      if (!re) return base::Fail("rule {}: {}", base::Quote(r.ID), re.error().message());
      m.regex = std::move(*re);
    }
    m.nameIn = setOf(w.ToolNameIn);
    m.method = w.Method;
    m.direction = w.Direction;
    m.hasToolMatcher = !m.name.empty() || !m.prefix.empty() || !m.glob.empty() || m.regex ||
                       m.nameIn.has_value();
    e->matchers_.push_back(std::move(m));

    // compileClaim
    const config::ClaimMatch& c = w.Claims;
    Engine::compiledClaim cc;
    cc.groupsAll = c.Groups;
    cc.groupsAny = setOf(c.GroupsIn);
    cc.scopesAny = setOf(c.ScopesIn);
    cc.subjectAny = setOf(c.SubjectIn);
    cc.active = !c.isEmpty();
    e->claims_.push_back(std::move(cc));

    // A word outside the five stays kOther, and decideLocal then returns the rule's action text
    // unchanged.
    Engine::Act act = Engine::Act::kOther;
    if (r.Action == kAllow) act = Engine::Act::kAllow;
    else if (r.Action == kDeny) act = Engine::Act::kDeny;
    else if (r.Action == kRedact) act = Engine::Act::kRedact;
    else if (r.Action == kStripApp) act = Engine::Act::kStripApp;
    else if (r.Action == kRateLimit) act = Engine::Act::kRateLimit;
    e->acts_.push_back(act);
  }

  bool redactsResponses = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Engine::Act act = e->acts_[i];
    // The direction must be spelled out: a rule with an empty direction matches both ways in
    // firstMatch but does not judge replies.
    if (rules[i].When.Direction != kServerToClient) continue;
    if (act != Engine::Act::kRedact && act != Engine::Act::kAllow) continue;
    // Stores rule indices, not positions: server-to-client rules allow, deny, redact at 0, 1, 2
    // give {0, 2}.
    e->responseRules_.push_back(i);
    redactsResponses = redactsResponses || act == Engine::Act::kRedact;
  }
  // Without a rule that rewrites, no reply needs a look.
  if (!redactsResponses) e->responseRules_.clear();

  // compileRedact, after every matcher compiled. Policies repeat the same secret patterns across
  // many rules; each distinct pattern is compiled once (a compiled RE2 is safe to share).
  std::unordered_map<std::string_view, std::shared_ptr<const re2::RE2>> compiled;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (e->acts_[i] != Engine::Act::kRedact) continue;
    for (const config::RedactRule& rr : rules[i].Redact) {
      // The keys are views into rules, which outlives the map. A new pattern gets a null slot, so
      // null means "not compiled yet", and the reference fills it in place.
      std::shared_ptr<const re2::RE2>& re = compiled[rr.Regex];
      if (!re) {
        auto made = CompileRegex(rr.Regex);
        if (!made) return base::Fail(made.error());
        re = std::move(*made);
      }
      // Built for each use, since rules that share a pattern may replace it differently.
      Template t(*re, rr.Replacement);
      e->redacts_[i].push_back(Engine::compiledRedact{re, rr.Replacement, std::move(t)});
    }
  }
  return e;
}

// Returns the index of the first rule that holds, or -1. A rule whose claims fail does not end the
// walk: if rule 0 requires group "ops" and rule 1 requires nothing, a caller outside "ops" falls
// through to rule 1.
template <class ToolNameFn>
int Engine::firstMatch(std::string_view method, ToolNameFn&& toolName,
                       std::string_view direction, const Identity* identity) const {
  if (direction.empty()) direction = kClientToServer;
  const bool toolsCall = method == "tools/call";
  for (size_t i = 0; i < matchers_.size(); ++i) {
    const compiledMatcher& m = matchers_[i];
    if (!m.direction.empty() && m.direction != direction) continue;
    if (m.matches(method, toolsCall, toolName) && claims_[i].matches(identity)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<size_t> Engine::ResponseRedactRule(std::string_view method, std::string_view tool,
                                                 const Identity* identity) const {
  const bool toolsCall = method == "tools/call";
  auto toolName = [tool]() { return tool; };
  // The direction is not tested again, since only server-to-client rules were listed at build
  // time.
  for (size_t i : responseRules_) {
    if (matchers_[i].matches(method, toolsCall, toolName) && claims_[i].matches(identity)) {
      if (acts_[i] == Act::kRedact) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> Engine::RedactResponse(size_t rule,
                                                           std::string_view body) const {
  const int r = static_cast<int>(rule);
  // Exactly 4096 bytes still runs inline; 4097 goes to the pool. The task holds only a view, so
  // the body must stay alive until the await ends.
  if (pool_ == nullptr || body.size() <= kInlineRedactBytes) co_return redact(r, body);
  co_return co_await base::RunBlocking(*pool_, [this, r, body] { return redact(r, body); });
}

bool Engine::decideLocal(int rule, const mcp::Envelope& env, Decision& out) const {
  if (rule < 0) {
    // Under a "deny" default an unmatched "tools/call" is refused while "tools/list" still passes.
    if (defaultAction_ == kDeny && !IsExemptMethod(env.Method)) {
      out = Decision{std::string(kDeny), std::string(kDefaultDenyRuleID), std::nullopt};
    } else {
      out = Decision{std::string(kAllow), {}, std::nullopt};
    }
    return true;
  }
  const config::Rule& r = rules_[rule];
  switch (acts_[rule]) {
    case Act::kRedact: {
      // A redaction is deferred only when a pool is set; decideRemote relies on this when it
      // dereferences pool_.
      if (pool_ != nullptr && env.RawBody.size() > kInlineRedactBytes) return false;
      out = Decision{std::string(kRedact), r.ID, redact(rule, env.RawBody)};
      return true;
    }
    case Act::kRateLimit:
      return false;
    default:
      // "allow", "deny" and "strip_app" decide as written.
      out = Decision{r.Action, r.ID, std::nullopt};
      return true;
  }
}

std::string Engine::redact(int rule, std::string_view raw) const {
  std::string body(raw);
  // Substitutions run in order, each on the previous one's output: a to b followed by b to c turns
  // "a" into "c".
  for (const compiledRedact& cr : redacts_[rule]) body = ReplaceAll(*cr.re, body, cr.tmpl);
  return body;
}

// Call only after decideLocal returned false, which leaves just two cases: a large redaction with
// a pool set, or a rate limit.
boost::asio::awaitable<Decision> Engine::decideRemote(int rule, std::string_view principal,
                                                      const mcp::Envelope& env) const {
  if (acts_[rule] == Act::kRedact) {
    // Linear per search, but a pattern with a greedy optional tail rescans to the end of the
    // body for every match: a large body is redacted off the I/O thread.
    std::string body = co_await base::RunBlocking(
        *pool_, [this, rule, raw = env.RawBody] { return redact(rule, raw); });
    co_return Decision{std::string(kRedact), rules_[rule].ID, std::move(body)};
  }
  co_return co_await rateLimit(rule, principal);
}

void Engine::UseBlockingPool(boost::asio::thread_pool* pool) { pool_ = pool; }

boost::asio::awaitable<Decision> Engine::rateLimit(int rule, std::string_view principal) const {
  const config::Rule& r = rules_[rule];
  // Rule ID, a zero byte, the principal: the zero byte keeps these keys apart from the input
  // limiter's, which share the store.
  std::string key;
  key.reserve(r.ID.size() + 1 + principal.size());
  key.append(r.ID);
  key.push_back('\0');
  key.append(principal);
  const ratelimit::AllowResult got = co_await rl_.store->Allow(key, r.TokensPerSecond, r.Burst);
  // Either outcome is final: an allowed call carries this rule's ID, and later rules are not
  // consulted.
  co_return Decision{std::string(got.allowed ? kAllow : kRateLimitBlocked), r.ID, std::nullopt,
                     got.degraded};
}

boost::asio::awaitable<Decision> Engine::Evaluate(std::string_view principal,
                                                  const mcp::Envelope& env,
                                                  std::string_view direction,
                                                  const Identity* identity) const {
  // Caches the decoded name for the whole walk; it lives outside the lambda so that the returned
  // view stays valid between rules.
  std::optional<std::string> tool;
  auto toolName = [&]() -> std::string_view {
    if (env.ParsedToolName) return *env.ParsedToolName;
    if (!tool) tool = env.ToolName();
    return *tool;
  };
  const int rule = firstMatch(env.Method, toolName, direction, identity);
  Decision d;
  if (decideLocal(rule, env, d)) co_return d;
  co_return co_await decideRemote(rule, principal, env);
}

// The views, env and identity are borrowed, not copied, so the caller must keep them alive until
// the await completes.
boost::asio::awaitable<Decision> Engine::Evaluate(std::string_view principal,
                                                  const mcp::Envelope& env,
                                                  std::string_view toolName,
                                                  std::string_view direction,
                                                  const Identity* identity) const {
  auto known = [toolName]() { return toolName; };
  const int rule = firstMatch(env.Method, known, direction, identity);
  Decision d;
  if (decideLocal(rule, env, d)) co_return d;
  co_return co_await decideRemote(rule, principal, env);
}

}  // namespace halyx::policy
