/*
 * Checks how a policy engine turns a JSON-RPC message, a caller and an ordered rule list into a
 * decision. Small builders make the rules and parse message text into envelopes, build compiles an
 * engine from them, and eval runs its coroutine to completion so the tests read as synchronous
 * code. Requests go through Evaluate, while replies take a second path: ResponseRedactRule picks a
 * rule index and RedactResponse applies it. Rate-limit tests attach a store after the engine is
 * built, sharing it between engines or scripting its answers.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.h"
#include "mcp/envelope.h"
#include "ratelimit/memory_store.h"

namespace halyx::policy {
namespace {

// Leaving out `when` gives a rule with no conditions, which matches every message, as the "empty
// when" case in MatcherTable shows.
config::Rule rule(std::string id, std::string action, config::Match when = {}) {
  config::Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.When = std::move(when);
  return r;
}

// The name "*" is special: it matches messages of other methods too, while a plain name matches
// tools/call only.
config::Match toolName(std::string n) {
  config::Match m;
  m.ToolName = std::move(n);
  return m;
}

// Bodies stay alive for the envelopes that point into them.
struct Msg {
  std::string body;
  mcp::Envelope env;
};

// The message lives on the heap so that body keeps its address when the pointer is returned. A
// short string stores its characters inside the object itself, so moving a Msg by value could
// leave env pointing at the old place.
std::unique_ptr<Msg> msg(std::string_view method, std::string_view tool = {},
                         std::string_view extra = {}) {
  auto m = std::make_unique<Msg>();
  if (method == "tools/call") {
    // Doubled braces are literal ones. The six braces after the last placeholder close arguments,
    // params and the message. Both tool and extra go in unescaped, so callers pass text that is
    // already valid inside JSON, such as "k":"secret" with its quotes.
    m->body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{{}}}}}}})",
                          tool, extra);
  } else {
    // Other methods carry params.name as well, which lets the matcher table show that a tool name
    // there does not make a tool matcher fire.
    m->body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{"name":"{}"}}}})",
                          method, tool);
  }
  auto env = mcp::Parse(m->body);
  // The streamed text is evaluated on failure only, so error() is not called on a successful
  // result.
  EXPECT_TRUE(env) << m->body << ": " << env.error().message();
  if (env) m->env = *env;
  return m;
}

// A failed build is recorded as a test failure and yields a null engine. Tests that expect a build
// error call NewEngineWithPolicy directly instead.
std::shared_ptr<Engine> build(std::string_view def, std::vector<config::Rule> rules) {
  auto e = NewEngineWithPolicy(def, rules);
  EXPECT_TRUE(e) << e.error().message();
  return e ? *e : nullptr;
}

// An empty direction counts as client_to_server, so tests about requests can leave it out. A null
// id means the caller has no identity, and principal is what separates rate-limit buckets.
Decision eval(const Engine& e, const mcp::Envelope& env, std::string_view direction = {},
              const Identity* id = nullptr, std::string_view principal = "p") {
  return base::RunSync(e.Evaluate(principal, env, direction, id));
}

// With no rules the default decides, except for exempt methods, which are allowed with an empty
// rule ID. The second list marks the edges: "Ping" fails because case matters, and "notifications"
// fails because the exemption needs the slash after it.
TEST(EngineTest, DefaultDenySparesExemptMethods) {
  auto e = build("deny", {});
  for (const char* m : {"initialize", "ping", "tools/list", "resources/list",
                        "resources/templates/list", "prompts/list", "notifications/initialized",
                        "notifications/anything"}) {
    // The temporary message lives until the end of the full expression, so the envelope stays
    // valid for the whole evaluation.
    auto d = eval(*e, msg(m)->env);
    EXPECT_EQ(d.Action, "allow") << m;
    EXPECT_EQ(d.RuleID, "") << m;
  }
  for (const char* m : {"resources/read", "prompts/get", "Ping", "notifications"}) {
    auto d = eval(*e, msg(m)->env);
    EXPECT_EQ(d.Action, "deny") << m;
    EXPECT_EQ(d.RuleID, "default_deny") << m;
  }
  auto d = eval(*e, msg("tools/call", "read_file")->env);
  EXPECT_EQ(d.Action, "deny");
  EXPECT_EQ(d.RuleID, "default_deny");
  // Only a redact decision carries a body; an empty MutatedBody means there is no replacement to
  // send.
  EXPECT_FALSE(d.MutatedBody);
}

TEST(EngineTest, EmptyDefaultAllows) {
  auto e = build("", {});
  EXPECT_EQ(e->defaultAction(), "allow");
  auto d = eval(*e, msg("tools/call", "x")->env);
  EXPECT_EQ(d.Action, "allow");
  EXPECT_EQ(d.RuleID, "");
}

// Here match says whether the single rule built from `when` should fire for the given method, tool
// and direction.
struct MatchCase {
  const char* label;
  config::Match when;
  std::string method;
  std::string tool;
  std::string direction;
  bool match;
};

// Takes a plain function pointer, so the lambdas passed in must not capture anything. It lets a
// table row set a single field of an otherwise empty match within an initializer.
config::Match with(void (*f)(config::Match&)) {
  config::Match m;
  f(m);
  return m;
}

// Every row is run as one deny rule over an allow default, so the action alone tells whether the
// rule matched. The near misses matter most: "read_.*" must not match "xread_file", and the glob
// "fs_*" must not cross the slash in "fs_dir/read".
TEST(EngineTest, MatcherTable) {
  const std::vector<MatchCase> cases = {
      {"star matches other methods", toolName("*"), "initialize", "", "", true},
      {"star matches tool calls", toolName("*"), "tools/call", "anything", "", true},
      {"name", toolName("read_file"), "tools/call", "read_file", "", true},
      {"name differs", toolName("read_file"), "tools/call", "read_files", "", false},
      {"name never matches other methods", toolName("read_file"), "resources/read", "read_file",
       "", false},
      {"prefix", with([](config::Match& m) { m.ToolPrefix = "fs_"; }), "tools/call", "fs_read", "",
       true},
      {"prefix on resources/read", with([](config::Match& m) { m.ToolPrefix = "fs_"; }),
       "resources/read", "fs_read", "", false},
      {"method only matches every tool call",
       with([](config::Match& m) { m.Method = "tools/call"; }), "tools/call", "x", "", true},
      {"method only, other method", with([](config::Match& m) { m.Method = "tools/call"; }),
       "tools/list", "", "", false},
      {"empty when matches everything", config::Match{}, "resources/read", "", "", true},
      {"regex", with([](config::Match& m) { m.ToolRegex = "read_.*"; }), "tools/call",
       "read_file", "", true},
      {"regex anchored at start", with([](config::Match& m) { m.ToolRegex = "read_.*"; }),
       "tools/call", "xread_file", "", false},
      {"caret regex is exact", with([](config::Match& m) { m.ToolRegex = "^read"; }),
       "tools/call", "read", "", true},
      {"caret regex rejects longer", with([](config::Match& m) { m.ToolRegex = "^read"; }),
       "tools/call", "read_file", "", false},
      {"glob", with([](config::Match& m) { m.ToolGlob = "fs_*"; }), "tools/call", "fs_read", "",
       true},
      {"glob stops at slash", with([](config::Match& m) { m.ToolGlob = "fs_*"; }), "tools/call",
       "fs_dir/read", "", false},
      {"malformed glob matches nothing", with([](config::Match& m) { m.ToolGlob = "fs_["; }),
       "tools/call", "fs_[", "", false},
      {"name list", with([](config::Match& m) { m.ToolNameIn = {"a", "b"}; }), "tools/call", "b",
       "", true},
      {"name list miss", with([](config::Match& m) { m.ToolNameIn = {"a", "b"}; }), "tools/call",
       "c", "", false},
      {"empty name list is no matcher",
       with([](config::Match& m) { m.toolNameInSet = true; }), "ping", "", "", true},
      {"direction default is client_to_server",
       with([](config::Match& m) { m.Direction = "client_to_server"; }), "tools/call", "x", "",
       true},
      {"direction differs", with([](config::Match& m) { m.Direction = "server_to_client"; }),
       "tools/call", "x", "", false},
      {"direction equal", with([](config::Match& m) { m.Direction = "server_to_client"; }),
       "sampling/createMessage", "", "server_to_client", true},
      {"method and tool both hold",
       with([](config::Match& m) {
         // Conditions in one match are joined by "and": this row meets both, while the next row
         // has the same method condition and fails on ping.
         m.Method = "tools/call";
         m.ToolName = "x";
       }),
       "tools/call", "x", "", true},
      {"star still needs the method",
       with([](config::Match& m) {
         // Without this line the "*" below would match ping as well, so the row proves that the
         // star does not override the method condition.
         m.Method = "tools/call";
         m.ToolName = "*";
       }),
       "ping", "", "", false},
  };
  for (const auto& c : cases) {
    auto e = build("allow", {rule("r", "deny", c.when)});
    // Held in a variable because two evaluations below read the same envelope.
    auto m = msg(c.method, c.tool);
    auto d = eval(*e, m->env, c.direction);
    EXPECT_EQ(d.Action, c.match ? "deny" : "allow") << c.label;
    EXPECT_EQ(d.RuleID, c.match ? "r" : "") << c.label;
    // The pipeline's form, with the tool name already decoded, decides the same.
    auto d2 = base::RunSync(e->Evaluate("p", m->env, m->env.ToolName(), c.direction, nullptr));
    EXPECT_EQ(d2.Action, d.Action) << c.label;
  }
}

TEST(EngineTest, ToolsCallWithoutToolNameMatchesEmptyName) {
  // Filled in by hand rather than parsed, so there are no params to take a tool name from.
  mcp::Envelope env;
  env.JSONRPC = "2.0";
  env.Method = "tools/call";
  // The missing name is treated as an empty string. It differs from "x", so the first rule is
  // passed over, but the glob "*" accepts zero characters and the second rule decides.
  auto e = build("allow", {rule("named", "deny", toolName("x")),
                           rule("glob", "strip_app", with([](config::Match& m) { m.ToolGlob = "*"; }))});
  auto d = eval(*e, env);
  EXPECT_EQ(d.Action, "strip_app");
  EXPECT_EQ(d.RuleID, "glob");
}

// Order in the rule list is the priority. A call to "x" stops at rule a although b would match it
// too, and "y" is caught by b before its own allow rule c is reached.
TEST(EngineTest, FirstMatchingRuleDecides) {
  auto e = build("deny", {rule("a", "allow", toolName("x")), rule("b", "deny", toolName("*")),
                          rule("c", "allow", toolName("y"))});
  EXPECT_EQ(eval(*e, msg("tools/call", "x")->env).RuleID, "a");
  EXPECT_EQ(eval(*e, msg("tools/call", "y")->env).RuleID, "b");
  auto d = eval(*e, msg("initialize")->env);
  EXPECT_EQ(d.Action, "deny");  // a catch-all deny refuses exempt methods too
  EXPECT_EQ(d.RuleID, "b");
}

struct ClaimCase {
  const char* label;
  // Left empty, this places no demand on the caller, so the rule matches even without an identity.
  config::ClaimMatch claims;
  // An empty optional becomes a null identity pointer when the case runs.
  std::optional<Identity> id;
  bool match;
};

// Groups requires all the listed groups, while the lists ending in In need just one hit. When both
// kinds are set both must hold: a caller with only group "a" meets Groups {"a"} but fails GroupsIn
// {"b"}.
TEST(EngineTest, ClaimsTable) {
  auto groups = [](std::vector<std::string> all, std::vector<std::string> any) {
    config::ClaimMatch c;
    c.Groups = std::move(all);
    c.GroupsIn = std::move(any);
    return c;
  };
  config::ClaimMatch scopes;
  scopes.ScopesIn = {"write", "admin"};
  config::ClaimMatch subjects;
  subjects.SubjectIn = {"alice"};
  // The braces fill subject, client ID, scopes and groups in that order, so "read" is a scope and
  // "a", "b", "c" are groups.
  Identity abc{"alice", "cli", {"read"}, {"a", "b", "c"}};
  Identity onlyA{"bob", "cli", {"write"}, {"a"}};
  const std::vector<ClaimCase> cases = {
      {"no claims, no identity", {}, std::nullopt, true},
      {"groups_in without identity", groups({}, {"a"}), std::nullopt, false},
      {"groups_in with identity", groups({}, {"x", "c"}), abc, true},
      {"groups_in miss", groups({}, {"x"}), abc, false},
      {"groups all held", groups({"a", "b"}, {}), abc, true},
      {"groups not all held", groups({"a", "b"}, {}), onlyA, false},
      {"scopes_in hit", scopes, onlyA, true},
      {"scopes_in miss", scopes, abc, false},
      {"subject_in hit", subjects, abc, true},
      {"subject_in miss", subjects, onlyA, false},
      {"every condition must hold", groups({"a"}, {"b"}), onlyA, false},
  };
  for (const auto& c : cases) {
    config::Match when;
    when.Claims = c.claims;
    auto e = build("allow", {rule("r", "deny", when)});
    // The pointer refers to the identity inside the case table, which outlives the evaluation.
    auto d = eval(*e, msg("tools/call", "x")->env, "", c.id ? &*c.id : nullptr);
    EXPECT_EQ(d.Action, c.match ? "deny" : "allow") << c.label;
  }
}

// Builds one catch-all redact rule with an entry per pattern and replacement pair, keeping their
// order. An empty list is valid and gives a redact rule that changes nothing.
config::Rule redactRule(std::vector<std::pair<std::string, std::string>> subs) {
  config::Rule r = rule("red", "redact", toolName("*"));
  for (auto& [re, repl] : subs) r.Redact.push_back(config::RedactRule{"", re, repl});
  return r;
}

// Patterns run over the message text, not over decoded JSON values, so the object key "1111-2222"
// is rewritten just like the card number.
TEST(EngineTest, RedactRewritesRawBody) {
  auto m = msg("tools/call", "pay", R"("card":"1234-5678","1111-2222":"x")");
  auto e = build("allow", {redactRule({{"[0-9]{4}-[0-9]{4}", "####"}})});
  auto d = eval(*e, m->env);
  EXPECT_EQ(d.Action, "redact");
  EXPECT_EQ(d.RuleID, "red");
  // A fatal assertion, because the next check dereferences the optional.
  ASSERT_TRUE(d.MutatedBody);
  EXPECT_EQ(*d.MutatedBody,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pay","arguments":{"card":"####","####":"x"}}})");
}

// A large body is redacted on the blocking pool, a small one inline: with the pool's only thread
// held, the small evaluation finishes and the large one waits for the pool.
TEST(EngineTest, LargeRedactionsRunOnTheBlockingPool) {
  // The replacement has the same length as "secret", so the expected large body can be made by
  // overwriting six characters.
  auto e = build("allow", {redactRule({{"secret", "******"}})});
  boost::asio::thread_pool pool(1);
  e->UseBlockingPool(&pool);
  // Declared after the pool so that it is destroyed first. If an assertion returns early, the
  // dying promise wakes the waiting task, and the pool's destructor can then join its thread.
  std::promise<void> release;
  // Occupies the only worker until release is set, so other work given to the pool has to queue
  // behind it.
  boost::asio::post(pool, [f = release.get_future().share()] { f.wait(); });

  auto small = msg("tools/call", "t", R"("k":"secret")");
  auto d = eval(*e, small->env);
  ASSERT_TRUE(d.MutatedBody);
  EXPECT_NE(d.MutatedBody->find(R"("k":"******")"), std::string::npos);

  // The filler alone is kInlineRedactBytes long, so with the JSON around it the body is sure to
  // exceed that size.
  const std::string filler(kInlineRedactBytes, 'f');
  auto large = msg("tools/call", "t", R"("k":"secret","f":")" + filler + R"(")");
  // eval blocks its caller until the decision is ready, so it needs a thread of its own while this
  // one checks that it is stuck.
  auto pending = std::async(std::launch::async, [&] { return eval(*e, large->env); });
  // A slow machine cannot make this check fail, since a late start also ends in a timeout.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait forever for work queued behind the held
  // thread.
  release.set_value();
  const Decision got = pending.get();
  EXPECT_EQ(got.Action, "redact");
  EXPECT_EQ(got.RuleID, "red");
  ASSERT_TRUE(got.MutatedBody);
  EXPECT_EQ(*got.MutatedBody, std::string(large->body).replace(large->body.find("secret"), 6, "******"));
  pool.join();
}

// Each entry works on the output of the one before. "abc" becomes "xyz", which the second pattern
// then matches with "y" as group 1, so $1, ${1} and $$ produce "<yy$>". In the reverse order the
// second pattern would find nothing.
TEST(EngineTest, RedactEntriesApplyInOrder) {
  auto m = msg("tools/call", "t", R"("k":"abc")");
  auto e = build("allow", {redactRule({{"abc", "xyz"}, {"x(y)z", "<$1${1}$$>"}})});
  auto d = eval(*e, m->env);
  ASSERT_TRUE(d.MutatedBody);
  EXPECT_NE(d.MutatedBody->find(R"("k":"<yy$>")"), std::string::npos) << *d.MutatedBody;
}

// Reply rules must name this direction explicitly; one without a direction applies to requests
// only.
config::Match s2c(config::Match m) {
  m.Direction = "server_to_client";
  return m;
}

config::Rule secretRule(std::string id, config::Match when) {
  config::Rule r = rule(std::move(id), "redact", std::move(when));
  r.Redact.push_back(config::RedactRule{"", "sk-[a-z0-9]+", "[secret]"});
  return r;
}

// Replies are judged by the request's method and tool, by server-to-client "allow" and "redact"
// rules only: the first of those that matches decides.
TEST(EngineTest, ResponseRedactRuleTable) {
  config::Match onMethod;
  onMethod.Method = "resources/read";
  config::Match fsPrefix;
  fsPrefix.ToolPrefix = "fs_";
  // Matches any reply, but only for callers in the group "admin".
  config::Match admins = s2c(toolName("*"));
  admins.Claims.Groups = {"admin"};
  const Identity admin{"alice", "", {}, {"admin"}};
  struct Case {
    const char* name;
    std::vector<config::Rule> rules;
    std::string method, tool;
    const Identity* id;
    // Position in the full rule list, counting rules that were passed over: strip_app at 0 and
    // rate_limit at 1 put the redact rule at 2. No value means the reply goes unredacted, either
    // because nothing matched or because an allow rule came first.
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {"tool rule, its tool", {secretRule("r", s2c(toolName("fs_read")))}, "tools/call", "fs_read",
       nullptr, 0},
      {"tool rule, other tool", {secretRule("r", s2c(toolName("fs_read")))}, "tools/call", "web",
       nullptr, std::nullopt},
      {"prefix rule", {secretRule("r", s2c(fsPrefix))}, "tools/call", "fs_write", nullptr, 0},
      {"tool rule, other method", {secretRule("r", s2c(fsPrefix))}, "resources/read", "", nullptr,
       std::nullopt},
      {"method rule", {secretRule("r", s2c(onMethod))}, "resources/read", "", nullptr, 0},
      {"catch-all", {secretRule("r", s2c(toolName("*")))}, "initialize", "", nullptr, 0},
      {"no direction: requests only", {secretRule("r", toolName("*"))}, "tools/call", "t",
       nullptr, std::nullopt},
      {"client-to-server only",
       {secretRule("r", [] {
          config::Match m = toolName("*");
          m.Direction = "client_to_server";
          return m;
        }())},
       "tools/call", "t", nullptr, std::nullopt},
      {"deny does not hold replies back",
       {rule("d", "deny", s2c(toolName("*"))), secretRule("r", s2c(toolName("*")))}, "tools/call",
       "t", nullptr, 1},
      {"strip and rate limit pass over",
       {rule("s", "strip_app", s2c(toolName("*"))), rule("l", "rate_limit", s2c(toolName("*"))),
        secretRule("r", s2c(toolName("*")))},
       "tools/call", "t", nullptr, 2},
      {"earlier allow exempts", {rule("a", "allow", admins), secretRule("r", s2c(toolName("*")))},
       "tools/call", "t", &admin, std::nullopt},
      {"allow with claims, other caller",
       {rule("a", "allow", admins), secretRule("r", s2c(toolName("*")))}, "tools/call", "t",
       nullptr, 1},
      {"claims of the redact rule", {secretRule("r", admins)}, "tools/call", "t", nullptr,
       std::nullopt},
      {"allow only", {rule("a", "allow", s2c(toolName("*")))}, "tools/call", "t", nullptr,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The deny default shows that it plays no part here: replies without a matching redact rule
    // still yield no index.
    auto e = build("deny", c.rules);
    EXPECT_EQ(e->ResponseRedactRule(c.method, c.tool, c.id), c.want) << c.name;
  }
}

TEST(EngineTest, RedactResponseAppliesTheRule) {
  auto e = build("allow", {rule("d", "deny", s2c(toolName("*"))),
                           secretRule("r", s2c(toolName("*")))});
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"key":"sk-abc123"}})";
  auto got = e->ResponseRedactRule("tools/call", "t", nullptr);
  // The deny rule holds index 0 and is skipped. The check is fatal because the index is
  // dereferenced next.
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(base::RunSync(e->RedactResponse(*got, reply)),
            R"({"jsonrpc":"2.0","id":1,"result":{"key":"[secret]"}})");
  // Server requests and notifications are still judged as before: the deny rule drops them.
  EXPECT_EQ(eval(*e, msg("notifications/message")->env, "server_to_client").Action, "deny");
}

// The decision still carries a body, identical to the original, so a caller can rely on a redact
// action having one.
TEST(EngineTest, RedactWithoutEntriesKeepsBody) {
  auto m = msg("tools/call", "t");
  auto e = build("allow", {redactRule({})});
  auto d = eval(*e, m->env);
  EXPECT_EQ(d.Action, "redact");
  ASSERT_TRUE(d.MutatedBody);
  EXPECT_EQ(*d.MutatedBody, m->body);
}

// Redact patterns are compiled only for rules whose action is redact, so the broken "(" neither
// fails the build nor changes the message.
TEST(EngineTest, RedactListOfOtherActionsIsIgnored) {
  config::Rule r = rule("r", "allow", toolName("*"));
  r.Redact.push_back(config::RedactRule{"", "(", ""});  // would not compile
  auto e = build("allow", {r});
  EXPECT_FALSE(eval(*e, msg("tools/call", "t")->env).MutatedBody);
}

// Matches every message, so the limit is the only thing that can vary between calls.
config::Rule limitRule(std::string id, double tps, int64_t burst) {
  config::Rule r = rule(std::move(id), "rate_limit", toolName("*"));
  r.TokensPerSecond = tps;
  r.Burst = burst;
  return r;
}

// Records what the engine asks of its store and answers from a script.
class FakeStore : public ratelimit::Store {
 public:
  struct Call {
    std::string key;
    double rate;
    int64_t burst;
  };
  // The key arrives as a view and is copied into the record, since tests read it after the
  // evaluation has ended.
  boost::asio::awaitable<ratelimit::AllowResult> Allow(std::string_view key, double rate,
                                                       int64_t burst) override {
    calls.push_back(Call{std::string(key), rate, burst});
    co_return ratelimit::AllowResult{answer, degraded};
  }
  std::vector<Call> calls;
  // Tests flip this between evaluations to make the next request pass or be blocked.
  bool answer = true;
  bool degraded = false;
};

// With a burst of 2 and one token per second, alice gets two requests and the third is blocked.
// Bob's bucket is untouched by that. One second later alice has a single token, so one request
// passes and the next is blocked again.
TEST(EngineTest, RateLimitUsesItsOwnBucketsPerRuleAndPrincipal) {
  // Time in nanoseconds, shared with the store's clock function so that the test can move it
  // forward without sleeping.
  auto clock = std::make_shared<int64_t>(1'000'000'000);
  auto store = std::make_shared<ratelimit::MemoryStore>(16384, [clock] { return *clock; });
  auto e = build("allow", {limitRule("lim", 1, 2)});
  e->UseRateLimitStore(store);
  auto m = msg("tools/call", "t");
  EXPECT_EQ(eval(*e, m->env, "", nullptr, "alice").Action, "allow");
  EXPECT_EQ(eval(*e, m->env, "", nullptr, "alice").Action, "allow");
  auto d = eval(*e, m->env, "", nullptr, "alice");
  EXPECT_EQ(d.Action, "rate_limit_blocked");
  EXPECT_EQ(d.RuleID, "lim");
  EXPECT_EQ(eval(*e, m->env, "", nullptr, "bob").Action, "allow");
  *clock += 1'000'000'000;  // one token back
  EXPECT_EQ(eval(*e, m->env, "", nullptr, "alice").Action, "allow");
  EXPECT_EQ(eval(*e, m->env, "", nullptr, "alice").Action, "rate_limit_blocked");

  // Another rule ID is another bucket, even for the same principal.
  auto e2 = build("allow", {limitRule("other", 1, 1)});
  // The same store in which alice has just run dry, so an allow here can only come from a separate
  // bucket.
  e2->UseRateLimitStore(store);
  EXPECT_EQ(eval(*e2, m->env, "", nullptr, "alice").Action, "allow");
}

// A rate_limit rule is final in both outcomes: with a token left it allows at once, so neither the
// later deny rule nor the deny default is consulted.
TEST(EngineTest, RateLimitKeyAndFinality) {
  auto store = std::make_shared<FakeStore>();
  auto e = build("deny", {limitRule("lim", 2.5, 7), rule("later", "deny", toolName("*"))});
  e->UseRateLimitStore(store);
  e->UseRateLimitStore(nullptr);  // keeps the fake
  auto m = msg("tools/call", "t");
  auto d = eval(*e, m->env, "", nullptr, "key:k1");
  EXPECT_EQ(d.Action, "allow");
  EXPECT_EQ(d.RuleID, "lim");
  store->answer = false;
  d = eval(*e, m->env, "", nullptr, "key:k1");
  EXPECT_EQ(d.Action, "rate_limit_blocked");
  // Exactly one store call per evaluation; the check is fatal because the entries are indexed
  // next.
  ASSERT_EQ(store->calls.size(), 2u);
  // The key is the rule ID, a zero byte and the principal: 3 + 1 + 6 = 10 bytes. The length must
  // be given, or the string would end at the zero byte.
  EXPECT_EQ(store->calls[0].key, std::string("lim\0key:k1", 10));
  EXPECT_EQ(store->calls[0].rate, 2.5);
  EXPECT_EQ(store->calls[0].burst, 7);
}

TEST(EngineTest, FreshEngineHasItsOwnStore) {
  // At 0.001 tokens per second a refill takes 1000 seconds, so the second call finds the bucket
  // empty although real time is passing.
  auto e = build("allow", {limitRule("lim", 0.001, 1)});
  auto m = msg("tools/call", "t");
  EXPECT_EQ(eval(*e, m->env).Action, "allow");
  EXPECT_EQ(eval(*e, m->env).Action, "rate_limit_blocked");
  // Burst below one never allows.
  auto z = build("allow", {limitRule("zero", 1, 0)});
  EXPECT_EQ(eval(*z, m->env).Action, "rate_limit_blocked");
}

TEST(EngineTest, BuildErrors) {
  auto bad = rule("r\"1", "deny", with([](config::Match& m) { m.ToolRegex = "(a"; }));
  auto e = NewEngineWithPolicy("allow", {rule("ok", "allow"), bad});
  ASSERT_FALSE(e);
  // The rule ID is quoted with its inner quote escaped, and the pattern is shown in its anchored
  // form, not as written in the rule.
  EXPECT_EQ(e.error().message(), R"(rule "r\"1": error parsing regexp: missing closing ): `^(?:(a)$`)");

  auto e2 = NewEngineWithPolicy("allow", {redactRule({{"ok", ""}, {"[z", ""}})});
  ASSERT_FALSE(e2);
  // A bad redact pattern is reported without a rule ID and exactly as written, since these
  // patterns are not anchored.
  EXPECT_EQ(e2.error().message(), "error parsing regexp: missing closing ]: `[z`");
}

TEST(EngineTest, ExemptMethods) {
  EXPECT_TRUE(IsExemptMethod("notifications/cancelled"));
  EXPECT_FALSE(IsExemptMethod("tools/call"));
  EXPECT_FALSE(IsExemptMethod("notifications"));
}

}  // namespace
}  // namespace halyx::policy
