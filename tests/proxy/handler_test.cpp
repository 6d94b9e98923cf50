#include "proxy/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "auth/key_store.h"
#include "base/async.h"
#include "keyhash/hash.h"
#include "mcp/errors.h"
#include "net/body_budget.h"
#include "net/http_client.h"
#include "oauth/verifier.h"
#include "policy/engine.h"
#include "proxy/input_limiter.h"
#include "support/jose.h"
#include "support/jwks_server.h"
#include "support/log_capture.h"
#include "support/memory_upstream.h"
#include "support/mock_upstream.h"
#include "telemetry/tracer.h"
#include "toolindex/index.h"

namespace halyx::proxy {
namespace {

using testsupport::MockReply;

constexpr std::string_view kRemote = "10.0.0.5:51000";

config::Rule rule(std::string id, std::string action, std::string tool,
                  std::vector<config::RedactRule> redact = {}) {
  config::Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.When.ToolName = std::move(tool);
  r.Redact = std::move(redact);
  if (r.Action == "rate_limit") {
    r.TokensPerSecond = 0.001;
    r.Burst = 1;
  }
  return r;
}

std::string call(std::string_view tool, std::string_view args = "{}") {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      tool, args);
}

class FailingBody : public net::BodySource {
 public:
  boost::asio::awaitable<base::Result<std::string>> ReadBody(size_t,
                                                             net::BodyReservation*) override {
    co_return base::Fail(base::Error(net::ErrBodyRead, "connection reset"));
  }
};

// A body that counts how often it was read, and what the reader reserved for it.
class CountingBody : public net::BodySource {
 public:
  explicit CountingBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<base::Result<std::string>> ReadBody(
      size_t, net::BodyReservation* reservation) override {
    ++reads;
    if (reservation != nullptr) reserved = reservation->Grow(body_.size());
    co_return body_;
  }
  int reads = 0;
  bool reserved = false;

 private:
  std::string body_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/handler_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto lg = audit::NewLogger(dir_ + "/audit.jsonl", 100, false);
    ASSERT_TRUE(lg);
    logger_ = std::shared_ptr<audit::Logger>(std::move(*lg));
    provider_ = std::make_unique<telemetry::TracerProvider>(
        std::vector<std::shared_ptr<telemetry::SpanProcessor>>{spans_});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  HandlerOptions options(std::vector<config::Rule> rules = {}) {
    HandlerOptions o;
    auto engine = policy::NewEngineWithPolicy("allow", rules);
    EXPECT_TRUE(engine);
    o.engine = *engine;
    o.audit = logger_;
    o.tracer = provider_->GetTracer("halyx");
    o.upstreams = {{"main", upstream_.URL()}};
    o.defaultUpstream = "main";
    o.upstreamClient = client_;
    return o;
  }

  net::ResponseRecorder serve(Handler& h, net::Request& req) {
    net::ResponseRecorder w;
    base::RunSync(h.ServeHTTP(w, req));
    return w;
  }
  net::ResponseRecorder post(Handler& h, std::string body, net::Headers headers = {}) {
    if (!headers.Has("Content-Type")) headers.Set("Content-Type", "application/json");
    net::Request req("POST", "/mcp", std::move(headers), std::string(kRemote), std::move(body));
    return serve(h, req);
  }

  // Audit lines written so far, with event_id, ts and latency_ms removed (each checked here).
  std::vector<std::string> auditLines() {
    std::ifstream in(dir_ + "/audit.jsonl");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      boost::json::object o = boost::json::parse(line).as_object();
      EXPECT_EQ(o.at("event_id").as_string().size(), 32u);
      EXPECT_TRUE(o.contains("ts"));
      EXPECT_GE(o.at("latency_ms").as_int64(), 0);
      o.stable_erase("event_id");
      o.stable_erase("ts");
      o.stable_erase("latency_ms");
      out.push_back(boost::json::serialize(o));
    }
    return out;
  }

  std::optional<telemetry::SpanData> lastSpan() {
    auto all = spans_->Spans();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  std::string dir_;
  std::shared_ptr<audit::Logger> logger_;
  std::shared_ptr<telemetry::InMemoryProcessor> spans_ =
      std::make_shared<telemetry::InMemoryProcessor>();
  std::unique_ptr<telemetry::TracerProvider> provider_;
  testsupport::MockUpstream upstream_;
  std::shared_ptr<net::HttpClient> client_ = std::make_shared<net::HttpClient>();
};

std::string strAttr(const telemetry::SpanData& s, std::string_view key) {
  auto v = telemetry::FindAttr(s, key);
  return v ? std::get<std::string>(*v) : "<absent>";
}
int64_t intAttr(const telemetry::SpanData& s, std::string_view key) {
  auto v = telemetry::FindAttr(s, key);
  return v ? std::get<int64_t>(*v) : -1;
}

std::string reply(const mcp::ErrorReply& e) { return std::string(e.body); }

// One row per outcome of the pipeline: reply, audit record, span error kind, upstream traffic.
TEST_F(HandlerTest, Outcomes) {
  const std::string bodyOK = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string pre = R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":)";
  struct Case {
    std::string name;
    std::vector<config::Rule> rules;
    std::function<void(HandlerOptions&)> tweak;
    MockReply upstream;
    std::string body;
    int status;
    std::string reply;
    std::vector<std::string> audit;
    std::string errorKind;  // span attribute; "<absent>" when not set
    size_t forwarded;
  };
  MockReply ok;
  ok.body = bodyOK;
  MockReply gzipBad = ok;
  gzipBad.headers.push_back({"Content-Encoding", "gzip"});
  gzipBad.body = testsupport::Gzip(bodyOK).substr(0, 15);
  MockReply huge = ok;
  huge.body = std::string(kMaxUpstreamBodyBytes + 1, ' ');
  MockReply err500 = ok;
  err500.status = 500;
  err500.body = R"({"error":"boom"})";
  const std::vector<Case> cases = {
      {"parse error",
       {},
       {},
       ok,
       "[1]",
       400,
       reply(mcp::kParseError),
       {R"({"method":"","action":"reject","error_kind":"parse_error"})"},
       "",
       0},
      {"policy deny",
       {rule("no-rm", "deny", "rm")},
       {},
       ok,
       call("rm"),
       403,
       reply(mcp::kPolicyDenied),
       {pre + R"("rm","action":"deny","rule_id":"no-rm"})"},
       "<absent>",
       0},
      {"policy rate limit",
       {rule("slow", "rate_limit", "t")},
       {},
       ok,
       call("t"),
       200,
       bodyOK,
       {pre + R"("t","action":"allow","rule_id":"slow"})"},
       "<absent>",
       1},
      {"no route",
       {},
       [](HandlerOptions& o) { o.defaultUpstream.clear(); },
       ok,
       R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       404,
       reply(mcp::kNoRoute),
       {R"({"principal":"ip:10.0.0.5","method":"initialize","action":"allow","error_kind":"no_route"})"},
       "<absent>",
       0},
      {"upstream invalid",
       {},
       [](HandlerOptions& o) { o.upstreams["main"] = "nosuch://x"; },
       ok,
       call("t"),
       502,
       reply(mcp::kUpstreamInvalid),
       {pre + R"("t","action":"allow","error_kind":"upstream_invalid"})"},
       "upstream_invalid",
       0},
      {"upstream unreachable",
       {},
       [](HandlerOptions& o) { o.upstreams["main"] = "http://127.0.0.1:1"; },
       ok,
       call("t"),
       504,
       reply(mcp::kUpstreamUnreachable),
       {pre + R"("t","action":"allow","error_kind":"upstream_unreachable"})"},
       "upstream_unreachable",
       0},
      {"whole reply too large",
       {},
       {},
       huge,
       call("t"),
       502,
       reply(mcp::kUpstreamTooLarge),
       {pre + R"("t","action":"allow","error_kind":"upstream_too_large"})"},
       "upstream_too_large",
       1},
      {"whole reply unreadable",
       {},
       {},
       gzipBad,
       call("t"),
       502,
       reply(mcp::kUpstreamRead),
       {pre + R"("t","action":"allow","error_kind":"upstream_read"})"},
       "upstream_read",
       1},
      {"upstream 500 relayed",
       {},
       {},
       err500,
       call("t"),
       500,
       err500.body,
       {pre + R"("t","action":"allow"})"},
       "<absent>",
       1},
      {"unknown action recorded allow",
       {rule("odd", "audit_only", "t")},
       {},
       ok,
       call("t"),
       200,
       bodyOK,
       {pre + R"("t","action":"allow","rule_id":"odd"})"},
       "<absent>",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/audit.jsonl");
    auto lg = audit::NewLogger(dir_ + "/audit.jsonl", 100, false);
    logger_ = std::shared_ptr<audit::Logger>(std::move(*lg));
    spans_->Reset();
    const size_t before = upstream_.RequestCount();
    upstream_.Always(c.upstream);
    HandlerOptions o = options(c.rules);
    if (c.tweak) c.tweak(o);
    auto h = NewHandler(std::move(o));
    net::ResponseRecorder w = post(*h, c.body);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.reply);
    EXPECT_EQ(auditLines(), c.audit);
    if (c.status != 200 && c.upstream.status == 200) {
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    }
    if (auto s = lastSpan(); c.errorKind.empty()) {
      EXPECT_FALSE(s);  // ended before the span
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(strAttr(*s, "mcp.error.kind"), c.errorKind);
    }
    EXPECT_EQ(upstream_.RequestCount() - before, c.forwarded);
  }
}

TEST_F(HandlerTest, RateLimitRuleBlocksSecondCall) {
  auto h = NewHandler(options({rule("slow", "rate_limit", "t")}));
  EXPECT_EQ(post(*h, call("t")).Status(), 200);
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Body(), reply(mcp::kRateLimited));
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"rate_limit_blocked","rule_id":"slow"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.policy.decision"), "rate_limit_blocked");
  EXPECT_EQ(upstream_.RequestCount(), 1u);
}

// A key caller carries its key's scopes: scope rules judge it, the audit line and the span show
// them, and the principal stays the key's.
TEST_F(HandlerTest, KeyCallersCarryTheirScopes) {
  boost::asio::thread_pool pool(1);
  const std::string reader = fmt::format("halyx_live_{:032x}", 1);
  const std::string plain = fmt::format("halyx_live_{:032x}", 2);
  auto store = auth::NewStore(
      {{"reader", *keyhash::HashKeyWith(reader, 16, 1, 1), {"tools.read", "x"}, base::Time::Zero()},
       {"plain", *keyhash::HashKeyWith(plain, 16, 1, 1), {}, base::Time::Zero()}},
      base::Duration(std::chrono::seconds(60)), {.pool = &pool});
  ASSERT_TRUE(store);
  config::Rule readers = rule("readers", "allow", "t");
  readers.When.Claims.ScopesIn = {"tools.read"};
  HandlerOptions o = options();
  o.engine = *policy::NewEngineWithPolicy("deny", {readers});
  o.authStore = *store;
  auto h = NewHandler(std::move(o));
  upstream_.Always(MockReply{});

  net::Headers withReader;
  withReader.Set("Authorization", "Bearer " + reader);
  EXPECT_EQ(post(*h, call("t"), withReader).Status(), 200);
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"key:reader","method":"tools/call","tool_name":"t","action":"allow","rule_id":"readers","auth_key_id":"reader","auth_result":"ok","scopes":"tools.read x"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.auth.scopes"), "tools.read x");

  net::Headers withPlain;
  withPlain.Set("Authorization", "Bearer " + plain);
  EXPECT_EQ(post(*h, call("t"), withPlain).Status(), 403);
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"key:plain","method":"tools/call","tool_name":"t","action":"deny","rule_id":"default_deny","auth_key_id":"plain","auth_result":"ok"})");
  pool.join();
}

// A key check with no room is answered 503 with Retry-After and no challenge, and recorded as
// "busy", not as a refused key.
TEST_F(HandlerTest, BusyKeyCheck) {
  boost::asio::thread_pool pool(1);
  const base::Time t0 = base::Time::FromUnixNanos(1'800'000'000'000'000'000);
  auto store = auth::NewStore(
      {{"k", *keyhash::HashKeyWith(fmt::format("halyx_live_{:032x}", 1), 16, 1, 1), {},
        base::Time::Zero()}},
      base::Duration(std::chrono::seconds(60)),
      {.pool = &pool, .limits = {.perClientBurst = 1}, .now = [t0] { return t0; }});
  ASSERT_TRUE(store);
  HandlerOptions o = options();
  o.authStore = *store;
  auto h = NewHandler(std::move(o));
  auto withKey = [](int n) {
    net::Headers hd;
    hd.Set("Authorization", fmt::format("Bearer halyx_live_{:032x}", n));
    return hd;
  };
  EXPECT_EQ(post(*h, call("t"), withKey(7)).Status(), 401);
  spans_->Reset();
  net::ResponseRecorder w = post(*h, call("t"), withKey(8));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), reply(mcp::kBusy));
  EXPECT_EQ(w.HeaderMap().Get("Retry-After"), "1");
  EXPECT_FALSE(w.HeaderMap().Has("WWW-Authenticate"));
  EXPECT_EQ(auditLines(),
            (std::vector<std::string>{
                R"({"method":"","action":"reject","auth_result":"invalid","error_kind":"unauthorized"})",
                R"({"method":"","action":"reject","auth_result":"busy","error_kind":"auth_busy"})"}));
  ASSERT_EQ(spans_->Spans().size(), 1u);
  EXPECT_EQ(spans_->Spans()[0].name, "mcp.auth");
  EXPECT_EQ(strAttr(spans_->Spans()[0], "mcp.auth.result"), "busy");
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  pool.join();
}

TEST_F(HandlerTest, UnknownActionKeepsEngineWordOnSpan) {
  auto h = NewHandler(options({rule("odd", "audit_only", "t")}));
  EXPECT_EQ(post(*h, call("t")).Status(), 200);
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.policy.decision"), "audit_only");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.policy.rule_id"), "odd");
}

TEST_F(HandlerTest, BodyIntake) {
  auto h = NewHandler(options());
  // Exactly 16 MiB is read and forwarded.
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")";
  const std::string tail = "\"}}";
  exact += std::string(kMaxRequestBodyBytes - exact.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxRequestBodyBytes);
  EXPECT_EQ(post(*h, exact).Status(), 200);
  ASSERT_EQ(upstream_.RequestCount(), 1u);
  EXPECT_EQ(upstream_.Requests()[0].body.size(), kMaxRequestBodyBytes);

  net::ResponseRecorder w = post(*h, exact + " ");
  EXPECT_EQ(w.Status(), 413);
  EXPECT_EQ(w.Body(), reply(mcp::kBodyTooLarge));

  FailingBody src;
  net::Request req("POST", "/mcp", {}, std::string(kRemote), &src);
  w = serve(*h, req);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), reply(mcp::kReadBody));
  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"method":"","action":"reject","error_kind":"body_too_large"})");
  EXPECT_EQ(lines[2], R"({"method":"","action":"reject","error_kind":"read_body"})");
}

TEST_F(HandlerTest, InputLimitComesFirst) {
  HandlerOptions o = options();
  o.inputLimiter = NewInputLimiter(0.001, 1, nullptr);
  auto h = NewHandler(std::move(o));
  EXPECT_EQ(post(*h, call("t")).Status(), 200);
  // The same address again, with an oversize body: refused before the body is read.
  net::ResponseRecorder w = post(*h, std::string(kMaxRequestBodyBytes + 1, 'x'));
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Body(), reply(mcp::kRateLimited));
  EXPECT_EQ(auditLines().back(),
            R"({"method":"","action":"reject","error_kind":"input_rate_limited"})");
  // Another address has its own bucket.
  net::Request other("POST", "/mcp", {}, "10.0.0.6:1", call("t"));
  EXPECT_EQ(serve(*h, other).Status(), 200);
}

// A store that gives one fixed answer, as Redis's stand-in does while it cannot be asked.
class FixedStore : public ratelimit::Store {
 public:
  explicit FixedStore(ratelimit::AllowResult answer) : answer_(answer) {}
  boost::asio::awaitable<ratelimit::AllowResult> Allow(std::string_view, double, int64_t) override {
    co_return answer_;
  }

 private:
  ratelimit::AllowResult answer_;
};

// A decision made without the store says so in the audit line, whichever limit made it.
TEST_F(HandlerTest, RateLimitDecisionsWithoutTheStoreAreMarked) {
  struct Case {
    const char* name;
    std::optional<ratelimit::AllowResult> input;  // the input limiter's store, if any
    ratelimit::AllowResult rule;                  // the rate_limit rule's store
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"answered", ratelimit::AllowResult{true, false}, {true, false}, 200,
       R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","rule_id":"lim"})"},
      {"input fails open", ratelimit::AllowResult{true, true}, {true, false}, 200,
       R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","rule_id":"lim","rate_limit_store":"unavailable"})"},
      {"input fails closed", ratelimit::AllowResult{false, true}, {true, false}, 429,
       R"({"method":"","action":"reject","error_kind":"input_rate_limited","rate_limit_store":"unavailable"})"},
      {"rule fails open", std::nullopt, {true, true}, 200,
       R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","rule_id":"lim","rate_limit_store":"unavailable"})"},
      {"rule fails closed", std::nullopt, {false, true}, 429,
       R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"rate_limit_blocked","rule_id":"lim","rate_limit_store":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerOptions o = options();
    auto engine = policy::NewEngineWithPolicy("allow", {rule("lim", "rate_limit", "t")});
    ASSERT_TRUE(engine);
    (*engine)->UseRateLimitStore(std::make_shared<FixedStore>(c.rule));
    o.engine = *engine;
    if (c.input) o.inputLimiter = NewInputLimiter(1, 1, std::make_shared<FixedStore>(*c.input));
    auto h = NewHandler(std::move(o));
    EXPECT_EQ(post(*h, call("t")).Status(), c.status);
    EXPECT_EQ(auditLines().back(), c.line);
  }
}

// The credential header more than once is refused before the body is read and before any checker
// sees it, and the connection is closed; fields are counted, not the commas within one.
TEST_F(HandlerTest, CredentialHeaderTwice) {
  auto store = auth::NewStore({}, std::chrono::seconds(60));
  ASSERT_TRUE(store) << store.error().message();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string authHeader;  // configured; empty: Authorization
    Fields fields;
    bool authOn;
    int status;
    std::string record;  // the last audit line; empty: a forwarded request
  };
  const std::string dup = R"({"method":"","action":"reject","error_kind":"duplicate_credential"})";
  auto refused = [](std::string_view result) {
    return fmt::format(
        R"({{"method":"","action":"reject","auth_result":"{}","error_kind":"unauthorized"}})",
        result);
  };
  const std::vector<Case> cases = {
      {"two fields", "", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}}, true, 400,
       dup},
      {"names in another case", "", {{"Authorization", "Bearer a"}, {"authorization", "Bearer a"}},
       true, 400, dup},
      {"one field holding a comma", "", {{"Authorization", "Bearer a, Bearer b"}}, true, 401,
       refused("invalid")},
      {"own header twice", "X-Api-Key", {{"X-Api-Key", "a"}, {"x-api-key", "b"}}, true, 400, dup},
      {"another header twice", "X-Api-Key",
       {{"X-Api-Key", "Bearer a"}, {"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}},
       true, 401, refused("invalid")},
      {"authentication off", "", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}},
       false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerOptions o = options();
    o.authHeader = c.authHeader;
    if (c.authOn) o.authStore = *store;
    auto h = NewHandler(std::move(o));
    net::Headers headers;
    for (const auto& [name, value] : c.fields) headers.Add(name, value);
    const size_t before = upstream_.RequestCount();
    net::ResponseRecorder w = post(*h, call("t"), headers);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.HeaderMap().Get("Connection"), c.status == 400 ? "close" : "");
    if (c.status == 400) {
      EXPECT_EQ(w.Body(), reply(mcp::kBadRequest));
    }
    if (!c.record.empty()) {
      EXPECT_EQ(auditLines().back(), c.record);
    }
    EXPECT_EQ(upstream_.RequestCount() - before, c.status == 200 ? 1u : 0u);
  }
  // A body that cannot be read is never touched.
  HandlerOptions o = options();
  o.authStore = *store;
  auto h = NewHandler(std::move(o));
  FailingBody src;
  net::Headers headers;
  headers.Add("Authorization", "Bearer a");
  headers.Add("Authorization", "Bearer b");
  net::Request req("POST", "/mcp", std::move(headers), std::string(kRemote), &src);
  EXPECT_EQ(serve(*h, req).Body(), reply(mcp::kBadRequest));
}

// A valid token without a required scope gets 403 and a challenge naming the scopes, so a client
// asks for more scope instead of signing in again; the other refusals stay 401.
TEST_F(HandlerTest, TokenShortOfARequiredScope) {
  if (auto why = testsupport::JoseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto claims = [](std::string_view scope, int64_t exp) {
    return fmt::format(
        R"({{"iss":"https://idp.example","aud":"halyx","sub":"alice","scope":"{}","exp":{}}})",
        scope, exp);
  };
  auto out = testsupport::RunJose(fmt::format(
      R"({{"keys":[{{"kid":"k","alg":"ES256"}}],"tokens":[)"
      R"({{"name":"reader","key":"k","claims":{}}},{{"name":"expired","key":"k","claims":{}}},)"
      R"({{"name":"ok","key":"k","claims":{}}}]}})",
      claims("read tools.read", now + 600), claims("mcp tools.read", now - 3600),
      claims("mcp tools.read", now + 600)));
  ASSERT_EQ(out.error, "");
  testsupport::JWKSServer jwks(out.jwks);
  boost::asio::io_context refresh;  // never run: the test outlives no refresh interval
  oauth::Config cfg;
  cfg.Issuer = "https://idp.example";
  cfg.Audience = "halyx";
  cfg.JWKSURL = jwks.URL();
  cfg.RequiredScopes = {"mcp", "tools.read"};
  auto verifier = base::RunSync(oauth::NewVerifier(cfg, {refresh.get_executor()}));
  ASSERT_TRUE(verifier) << verifier.error().message();
  const std::string url = "https://gw.example/.well-known/oauth-protected-resource";
  HandlerOptions o = options();
  o.oauthVerifier = *verifier;
  o.metadataURL = url;
  auto h = NewHandler(std::move(o));
  const std::string md = "Bearer realm=\"halyx\", resource_metadata=\"" + url + "\"";
  struct Case {
    std::string token;
    int status;
    std::string challenge, record;
  };
  const std::vector<Case> cases = {
      {"reader", 403, md + R"(, error="insufficient_scope", scope="mcp tools.read")",
       R"({"method":"","action":"reject","auth_result":"insufficient_scope","error_kind":"unauthorized"})"},
      {"expired", 401, md + R"(, error="invalid_token")",
       R"({"method":"","action":"reject","auth_result":"expired","error_kind":"unauthorized"})"},
      {"ok", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    net::Headers headers;
    headers.Set("Authorization", "Bearer " + out.tokens[c.token]);
    net::ResponseRecorder w = post(*h, call("t"), headers);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.HeaderMap().Get("WWW-Authenticate"), c.challenge);
    if (c.status == 200) continue;
    EXPECT_EQ(w.Body(), reply(mcp::kUnauthorized));
    EXPECT_EQ(auditLines().back(), c.record);
  }
}

// Authentication needs only the headers: a refused caller's body is never read, whatever it
// declares, and only an accepted caller's body is.
TEST_F(HandlerTest, AuthenticationComesBeforeTheBody) {
  const std::string key = keyhash::NewPlainKey().value();
  auto hash = keyhash::HashKeyWith(key, 64, 1, 1);
  ASSERT_TRUE(hash);
  auto store = auth::NewStore({{"ops", *hash, {}, base::Time::Zero()}}, base::Duration(0));
  ASSERT_TRUE(store);
  HandlerOptions o = options();
  o.authStore = *store;
  auto h = NewHandler(std::move(o));
  struct Case {
    std::string name, authorization;
    int status, reads;
  };
  const std::vector<Case> cases = {
      {"no credential", "", 401, 0},
      {"unknown key", "Bearer halyx_live_00000000000000000000000000000000", 401, 0},
      {"other scheme", "Basic " + key, 401, 0},
      {"accepted", "Bearer " + key, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBody src(call("t"));
    net::Headers headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("Content-Length", "16777215");
    if (!c.authorization.empty()) headers.Set("Authorization", c.authorization);
    net::Request req("POST", "/mcp", std::move(headers), std::string(kRemote), &src);
    net::ResponseRecorder w = serve(*h, req);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(src.reads, c.reads);
    if (c.reads > 0) {
      EXPECT_TRUE(src.reserved);
    }
  }
  EXPECT_EQ(upstream_.RequestCount(), 1u);
}

// A body over the per-client or the total bound is refused with 503 and Retry-After, audited;
// the budget is given back when a request ends.
TEST_F(HandlerTest, BodyBudget) {
  HandlerOptions o = options();
  o.maxBufferedBodyBytes = 1 << 20;
  o.maxBufferedBodyBytesPerClient = 200 << 10;
  auto h = NewHandler(std::move(o));
  const auto big = [](size_t n) {
    std::string b = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")";
    b += std::string(n - b.size() - 3, 'x') + "\"}}";
    return b;
  };
  net::ResponseRecorder w = post(*h, big(200 << 10));
  EXPECT_EQ(w.Status(), 200);
  w = post(*h, big(200 << 10));  // the first one's share came back
  EXPECT_EQ(w.Status(), 200);
  w = post(*h, big((200 << 10) + 1));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), reply(mcp::kBusy));
  EXPECT_EQ(w.HeaderMap().Get("Retry-After"), "1");
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(auditLines().back(), R"({"method":"","action":"reject","error_kind":"body_budget"})");
  EXPECT_EQ(upstream_.RequestCount(), 2u);

  HandlerOptions tight = options();
  tight.maxBufferedBodyBytes = 100 << 10;
  auto t = NewHandler(std::move(tight));
  EXPECT_EQ(post(*t, big(100 << 10)).Status(), 200);
  EXPECT_EQ(post(*t, big((100 << 10) + 1)).Status(), 503);
}

TEST_F(HandlerTest, ForwardsAndRelaysWholeReply) {
  MockReply r;
  r.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  r.headers = {{"Content-Type", "application/json"},
               {"Mcp-Session-Id", "up-1"},
               {"Connection", "close, X-Private"},
               {"X-Private", "p"},
               {"X-Kept", "k"}};
  upstream_.Always(r);
  auto h = NewHandler(options({rule("mask", "redact", "t", {{"", "4111", "####"}})}));
  net::Headers hd;
  hd.Set("Mcp-Session-Id", "client-s");
  hd.Set("Authorization", "Bearer secret");
  hd.Set("Accept", "text/plain");
  net::ResponseRecorder w = post(*h, call("t", R"({"card":"4111"})"), hd);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), r.body);
  EXPECT_EQ(w.HeaderMap().Get("Mcp-Session-Id"), "up-1");
  EXPECT_EQ(w.HeaderMap().Get("X-Kept"), "k");
  EXPECT_FALSE(w.HeaderMap().Has("X-Private"));
  EXPECT_FALSE(w.HeaderMap().Has("Connection"));
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), std::to_string(r.body.size()));

  ASSERT_EQ(upstream_.RequestCount(), 1u);
  auto got = upstream_.Requests()[0];
  EXPECT_EQ(got.target, "/mcp");
  EXPECT_EQ(got.body, call("t", R"({"card":"####"})"));
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(got.Header("Mcp-Session-Id"), "client-s");
  EXPECT_FALSE(got.HasHeader("Authorization"));

  EXPECT_EQ(
      auditLines(),
      std::vector<std::string>{
          R"({"session_id":"client-s","principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"redact","rule_id":"mask"})"});
  auto s = lastSpan();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "mcp.tools.call");
  EXPECT_EQ(strAttr(*s, "mcp.method"), "tools/call");
  EXPECT_EQ(strAttr(*s, "mcp.tool.name"), "t");
  EXPECT_EQ(strAttr(*s, "mcp.principal"), "ip:10.0.0.5");
  EXPECT_EQ(strAttr(*s, "mcp.transport"), "http+sse");
  EXPECT_EQ(strAttr(*s, "mcp.session.id"), "client-s");
  EXPECT_EQ(strAttr(*s, "mcp.policy.decision"), "redact");
  EXPECT_EQ(strAttr(*s, "mcp.policy.rule_id"), "mask");
  EXPECT_EQ(intAttr(*s, "mcp.payload.bytes_in"),
            static_cast<int64_t>(call("t", R"({"card":"4111"})").size()));
  EXPECT_EQ(intAttr(*s, "mcp.payload.bytes_out"), static_cast<int64_t>(r.body.size()));
  EXPECT_FALSE(telemetry::FindAttr(*s, "mcp.auth.result"));
  EXPECT_FALSE(telemetry::FindAttr(*s, "mcp.app.stripped"));
}

// A client's answer to a server's request (sampling, elicitation) goes to the default upstream
// unjudged, with the session and protocol version, and is recorded once.
TEST_F(HandlerTest, ClientResponsesReachTheDefaultUpstreamUnjudged) {
  MockReply accepted;
  accepted.status = 202;
  upstream_.Always(accepted);
  HandlerOptions o = options();
  o.engine = *policy::NewEngineWithPolicy("deny", {});  // nothing a rule does not allow passes
  auto h = NewHandler(std::move(o));
  net::Headers hd;
  hd.Set("Mcp-Session-Id", "s-7");
  hd.Set("MCP-Protocol-Version", "2025-06-18");
  const std::vector<std::string> answers = {
      R"({"jsonrpc":"2.0","id":"srv-1","result":{"role":"assistant","content":{"type":"text","text":"hi"}}})",
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"User rejected sampling request"}})"};
  for (const auto& body : answers) {
    net::ResponseRecorder w = post(*h, body, hd);
    EXPECT_EQ(w.Status(), 202) << body;
    EXPECT_EQ(w.Body(), "");
  }
  ASSERT_EQ(upstream_.RequestCount(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto got = upstream_.Requests()[i];
    EXPECT_EQ(got.body, answers[i]);
    EXPECT_EQ(got.Header("Mcp-Session-Id"), "s-7");
    EXPECT_EQ(got.Header("MCP-Protocol-Version"), "2025-06-18");
  }
  const std::string rec =
      R"({"session_id":"s-7","principal":"ip:10.0.0.5","method":"response","action":"forward_response"})";
  EXPECT_EQ(auditLines(), (std::vector<std::string>{rec, rec}));
  auto s = lastSpan();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "mcp.response");
  EXPECT_FALSE(telemetry::FindAttr(*s, "mcp.policy.decision"));

  // A message with a method is a request whatever else it carries: judged, here refused; one
  // with neither method nor a proper result or error stays a parse error.
  net::ResponseRecorder w =
      post(*h, R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage","result":{}})", hd);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), reply(mcp::kPolicyDenied));
  for (const char* bad : {R"({"jsonrpc":"2.0","id":4})", R"({"jsonrpc":"2.0","result":{}})",
                          R"({"jsonrpc":"2.0","id":5,"result":{},"error":{}})"}) {
    w = post(*h, bad, hd);
    EXPECT_EQ(w.Status(), 400) << bad;
    EXPECT_EQ(w.Body(), reply(mcp::kParseError));
  }
  EXPECT_EQ(upstream_.RequestCount(), 2u);
}

// Browser pages of other sites, and DNS names rebound to a loopback gateway, get nothing.
TEST_F(HandlerTest, OriginAndHostChecks) {
  struct Case {
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    bool loopback_ok;    // answered by a gateway listening on loopback
    bool exposed_ok;     // and by one listening on every interface
  } cases[] = {
      {"127.0.0.1:7332", nullptr, true, true},
      {nullptr, nullptr, true, true},
      {"localhost:7332", "http://localhost:7332", true, true},
      {"LOCALHOST:7332", "HTTP://LocalHost:7332", true, true},
      {"[::1]:7332", "http://[::1]:7332", true, true},
      {"127.0.0.2", "http://127.0.0.2", true, true},
      {"app.localhost:7332", nullptr, true, true},
      {"127.0.0.1:7332", "http://127.0.0.1:9999", false, false},
      {"127.0.0.1:7332", "https://127.0.0.1:7332", false, false},
      {"127.0.0.1:7332", "https://app.example.com", true, true},
      {"127.0.0.1:7332", "https://APP.example.com:443", true, true},
      {"127.0.0.1:7332", "https://app.example.com:8443", false, false},
      {"127.0.0.1:7332", "https://evil.example", false, false},
      {"127.0.0.1:7332", "null", false, false},
      {"127.0.0.1:7332", "http://127.0.0.1:7332/path", false, false},
      {"evil.example:7332", "http://evil.example:7332", false, true},
      {"evil.example:7332", nullptr, false, true},
      {"localhost.evil.example", nullptr, false, true},
      {"[::ffff:127.0.0.1]:7332", nullptr, true, true},
      {"[::2]:7332", nullptr, false, true},
      {"gw.example.com", "https://gw.example.com", true, true},
      {"gw.example.com:8443", nullptr, true, true},
      {"bad host", nullptr, false, false},
  };
  MockReply ok;
  ok.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  upstream_.Always(ok);
  size_t refused = 0, served = 0;  // over both gateways
  for (const bool loopback : {true, false}) {
    HandlerOptions o = options();
    o.loopbackOnly = loopback;
    o.allowedOrigins = {"https://app.example.com"};
    o.publicURL = "https://gw.example.com/base/";
    auto h = NewHandler(std::move(o));
    for (const auto& c : cases) {
      net::Headers hd;
      if (c.host) hd.Set("Host", c.host);
      if (c.origin) hd.Set("Origin", c.origin);
      const bool want = loopback ? c.loopback_ok : c.exposed_ok;
      net::ResponseRecorder w = post(*h, call("t"), hd);
      SCOPED_TRACE(fmt::format("loopback={} host={} origin={}", loopback, c.host ? c.host : "-",
                               c.origin ? c.origin : "-"));
      if (want) {
        ++served;
        EXPECT_EQ(w.Status(), 200);
      } else {
        ++refused;
        EXPECT_EQ(w.Status(), 403);
        EXPECT_EQ(w.Body(), reply(mcp::kOriginNotAllowed));
        EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
      }
    }
    auto lines = auditLines();
    const auto rejects = std::count(lines.begin(), lines.end(),
                                    R"({"method":"","action":"reject","error_kind":"origin_not_allowed"})");
    EXPECT_EQ(static_cast<size_t>(rejects), refused);
    EXPECT_EQ(upstream_.RequestCount(), served);
  }
}

TEST_F(HandlerTest, WholeReplySizesAndGzip) {
  auto h = NewHandler(options());
  MockReply exact;
  exact.body = std::string(kMaxUpstreamBodyBytes, ' ');
  upstream_.Always(exact);
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body().size(), kMaxUpstreamBodyBytes);

  const std::string plain = R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})";
  MockReply gz;
  gz.headers.push_back({"Content-Encoding", "gzip"});
  gz.body = testsupport::Gzip(plain);
  upstream_.Always(gz);
  w = post(*h, call("t"));
  EXPECT_EQ(w.Body(), plain);
  EXPECT_FALSE(w.HeaderMap().Has("Content-Encoding"));
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), std::to_string(plain.size()));

  gz.body = "not gzip at all";
  upstream_.Always(gz);
  w = post(*h, call("t"));
  EXPECT_EQ(w.Body(), "not gzip at all");
  EXPECT_EQ(w.HeaderMap().Get("Content-Encoding"), "gzip");

  gz.body = testsupport::Gzip(std::string(kMaxUpstreamBodyBytes + 1, 'a'));
  upstream_.Always(gz);
  w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.Body(), reply(mcp::kUpstreamTooLarge));
}

TEST_F(HandlerTest, StripApp) {
  auto h = NewHandler(options({rule("no-ui", "strip_app", "t")}));
  MockReply r;
  r.body =
      R"({"jsonrpc":"2.0", "id":1,"result":{"content":[{"type":"text","text":"a"},{"type":"ui"}],"z":true}})";
  upstream_.Always(r);
  net::ResponseRecorder w = post(*h, call("t"));
  const std::string want =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"a"}],"z":true}})";
  EXPECT_EQ(w.Body(), want);
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(intAttr(*lastSpan(), "mcp.app.stripped"), 1);
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"strip_app","rule_id":"no-ui","stripped":1})");

  r.body = R"({"jsonrpc":"2.0", "id":1,"result":{"content":[]}})";
  upstream_.Always(r);
  EXPECT_EQ(post(*h, call("t")).Body(), r.body);  // nothing removed: byte-identical
}

config::Rule toClient(config::Rule r) {
  r.When.Direction = "server_to_client";
  return r;
}

// Server-to-client redaction judges the reply by the request's tool, after decoding; the
// request's record names the rule, and a server-to-client deny holds no reply back.
TEST_F(HandlerTest, WholeReplyRedaction) {
  auto h = NewHandler(options(
      {toClient(rule("no-server-calls", "deny", "*")),
       toClient(rule("scrub", "redact", "t", {config::RedactRule{"", "sk-[a-z0-9]+", "[key]"}})),
       toClient(rule("break", "redact", "b", {config::RedactRule{"", "sk-[a-z0-9]+", "\""}}))}));
  const std::string secret = R"({"jsonrpc":"2.0","id":1,"result":{"key":"sk-abc1"}})";
  const std::string scrubbed = R"({"jsonrpc":"2.0","id":1,"result":{"key":"[key]"}})";
  MockReply gz;
  gz.headers.push_back({"Content-Encoding", "gzip"});
  gz.body = testsupport::Gzip(secret);
  upstream_.Always(gz);
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), scrubbed);
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), std::to_string(scrubbed.size()));
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","reply_action":"redact","reply_rule_id":"scrub"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.policy.reply_rule_id"), "scrub");

  MockReply plain;
  plain.body = secret;
  upstream_.Always(plain);
  w = post(*h, call("other"));  // no rule for this tool's replies
  EXPECT_EQ(w.Body(), secret);
  EXPECT_EQ(auditLines().back(),
            R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"other","action":"allow"})");

  // A redaction that would break the reply's JSON sends neither form.
  w = post(*h, call("b"));
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.Body(), reply(mcp::kRedactFailed));
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"b","action":"allow","error_kind":"redact_failed","reply_action":"redact","reply_rule_id":"break"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.error.kind"), "redact_failed");
}

// The result frame of a stream is redacted like a whole reply and audited on the request's
// record; notifications keep their own per-frame judgement.
TEST_F(HandlerTest, EventStreamResultFrameRedaction) {
  auto h = NewHandler(options({toClient(rule("scrub", "redact", "*",
                                             {config::RedactRule{"", "sk-[a-z0-9]+", "[key]"},
                                              config::RedactRule{"", "BREAK", "\""}}))}));
  const std::string note = testsupport::SSEFrame(
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"sk-n1"}})");
  const std::string result =
      testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":{"key":"sk-abc1"}})", true);
  upstream_.Always(testsupport::SSEReply({note, result}));
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            testsupport::SSEFrame(
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"[key]"}})") +
                testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":{"key":"[key]"}})", true));
  EXPECT_EQ(
      auditLines(),
      (std::vector<std::string>{
          R"({"principal":"ip:10.0.0.5","method":"notifications/message","tool_name":"t","direction":"server_to_client","action":"redact_frame","rule_id":"scrub"})",
          R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","reply_action":"redact","reply_rule_id":"scrub"})"}));
  EXPECT_EQ(intAttr(*lastSpan(), "mcp.frames.redacted"), 2);

  // A result frame whose redaction would break its JSON is replaced by an error frame.
  upstream_.Always(
      testsupport::SSEReply({testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":"BREAK"})")}));
  w = post(*h, call("t"));
  EXPECT_EQ(w.Body(), mcp::kSSERedactFailedFrame);
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","error_kind":"redact_failed","reply_action":"redact","reply_rule_id":"scrub"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.error.kind"), "redact_failed");
}

TEST_F(HandlerTest, EventStream) {
  config::Rule deny = rule("no-progress", "deny", "");
  deny.When.Method = "notifications/progress";
  deny.When.Direction = "server_to_client";
  auto h = NewHandler(options({deny}));
  const std::string note =
      testsupport::SSEFrame(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
  const std::string result = testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":{}})", true);
  MockReply r = testsupport::SSEReply({note, result});
  r.headers.push_back({"Mcp-Session-Id", "up-9"});
  r.headers.push_back({"X-Other", "o"});
  upstream_.Always(r);
  net::ResponseRecorder w = post(*h, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), result);
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.HeaderMap().Get("Mcp-Session-Id"), "up-9");
  EXPECT_FALSE(w.HeaderMap().Has("X-Other"));
  EXPECT_EQ(
      auditLines(),
      (std::vector<std::string>{
          R"({"principal":"ip:10.0.0.5","method":"notifications/progress","direction":"server_to_client","action":"deny_frame","rule_id":"no-progress"})",
          R"({"principal":"ip:10.0.0.5","method":"initialize","action":"allow"})"}));
  auto s = lastSpan();
  EXPECT_EQ(s->name, "mcp.initialize");
  EXPECT_EQ(strAttr(*s, "mcp.transport"), "sse");
  EXPECT_EQ(strAttr(*s, "mcp.direction"), "server_to_client");
  EXPECT_EQ(intAttr(*s, "mcp.frames.total"), 2);
  EXPECT_EQ(intAttr(*s, "mcp.frames.denied"), 1);
  EXPECT_FALSE(telemetry::FindAttr(*s, "mcp.payload.bytes_out"));
}

TEST_F(HandlerTest, EventStreamCutMidFrame) {
  auto h = NewHandler(options());
  const std::string first = testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  MockReply r = testsupport::SSEReply({first, "data: {\"jsonrpc\""});
  r.cut = true;
  upstream_.Always(r);
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Body(), first + std::string(mcp::kSSETruncatedFrame));
  EXPECT_EQ(
      auditLines().back(),
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","error_kind":"sse_truncated"})");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.error.kind"), "sse_truncated");
}

TEST_F(HandlerTest, SlowHeadIsUnreachable) {
  net::HttpClientOptions co;
  co.response_header_timeout = std::chrono::milliseconds(100);
  client_ = std::make_shared<net::HttpClient>(co);
  auto h = NewHandler(options());
  MockReply r;
  r.head_delay = std::chrono::milliseconds(1000);
  upstream_.Always(r);
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(w.Status(), 504);
  EXPECT_EQ(w.Body(), reply(mcp::kUpstreamUnreachable));
}

TEST_F(HandlerTest, ClientGoneCancelsUpstream) {
  auto h = NewHandler(options());
  std::vector<std::string> pieces;
  for (int i = 0; i < 100; ++i) {
    pieces.push_back(
        testsupport::SSEFrame(R"({"jsonrpc":"2.0","method":"notifications/progress"})"));
  }
  MockReply r = testsupport::SSEReply(pieces);
  r.piece_delay = std::chrono::milliseconds(50);
  upstream_.Always(r);

  boost::asio::io_context ioc;
  boost::asio::cancellation_signal gone;
  std::atomic<bool> goneFlag{false};
  net::Request req("POST", "/mcp", {}, std::string(kRemote), call("t"));
  req.SetClientGone(gone.slot(), &goneFlag);
  net::ResponseRecorder w;
  bool done = false;
  boost::asio::co_spawn(ioc, h->ServeHTTP(w, req), [&](std::exception_ptr) { done = true; });
  // The client leaves once the first frame has arrived.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        while (w.Body().empty()) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        goneFlag = true;
        gone.emit(boost::asio::cancellation_type::terminal);
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(upstream_.WaitPeerGone(std::chrono::seconds(5)));
  EXPECT_LT(w.Body().size(), pieces[0].size() * 10);
}

// The same pipeline with the upstream answered from memory: no socket, no thread.
class MemoryUpstreamTest : public HandlerTest {
 protected:
  HandlerOptions memoryOptions(std::vector<config::Rule> rules = {}) {
    HandlerOptions o = options(std::move(rules));
    o.upstream = memory_;
    return o;
  }
  std::shared_ptr<testsupport::MemoryUpstream> memory_ =
      std::make_shared<testsupport::MemoryUpstream>();
};

TEST_F(MemoryUpstreamTest, ForwardsThroughTheUpstreamSeam) {
  auto h = NewHandler(memoryOptions());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  testsupport::MemoryReply r = testsupport::MemoryReply::Whole(body);
  r.headers.Add("Connection", "close");
  r.headers.Add("X-Kept", "k");
  r.headers.Add("X-Kept", "k2");
  memory_->Always(r);
  net::Headers hd;
  hd.Set("Mcp-Session-Id", "s1");
  hd.Set("Authorization", "Bearer secret");
  net::ResponseRecorder w = post(*h, call("t"), hd);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), body);
  EXPECT_EQ(w.HeaderMap().Values("X-Kept"), (std::vector<std::string_view>{"k", "k2"}));
  EXPECT_FALSE(w.HeaderMap().Has("Connection"));
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), std::to_string(body.size()));

  auto sent = memory_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, upstream_.URL() + "/mcp");
  ASSERT_TRUE(sent[0].body);
  EXPECT_EQ(*sent[0].body, call("t"));
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].headers.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(sent[0].headers.Get("Mcp-Session-Id"), "s1");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_EQ(upstream_.RequestCount(), 0u);  // the socket upstream saw nothing

  EXPECT_EQ(
      auditLines(),
      std::vector<std::string>{
          R"({"session_id":"s1","principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow"})"});
  EXPECT_EQ(intAttr(*lastSpan(), "mcp.payload.bytes_out"), static_cast<int64_t>(body.size()));
}

// Each failure of the exchange, with its reply, record and span error kind.
TEST_F(MemoryUpstreamTest, ExchangeFailures) {
  const std::string pre =
      R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow",)";
  testsupport::MemoryReply invalid;
  invalid.sendError = base::Error(net::ErrRequestInvalid, "bad url");
  testsupport::MemoryReply unreachable;
  unreachable.sendError = base::Error(net::ErrRequestFailed, "refused");
  testsupport::MemoryReply cut = testsupport::MemoryReply::Whole("{\"jsonrpc\"");
  cut.readError = "connection reset";
  testsupport::MemoryReply tooLarge =
      testsupport::MemoryReply::Whole(std::string(kMaxUpstreamBodyBytes, ' '));
  tooLarge.chunks.push_back(" ");
  struct Case {
    std::string name;
    testsupport::MemoryReply reply;
    int status;
    const mcp::ErrorReply* want;
  };
  for (const Case& c : std::vector<Case>{
           {"invalid", invalid, 502, &mcp::kUpstreamInvalid},
           {"unreachable", unreachable, 504, &mcp::kUpstreamUnreachable},
           {"read", cut, 502, &mcp::kUpstreamRead},
           {"too large", tooLarge, 502, &mcp::kUpstreamTooLarge},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/audit.jsonl");
    logger_ = std::shared_ptr<audit::Logger>(
        std::move(*audit::NewLogger(dir_ + "/audit.jsonl", 100, false)));
    spans_->Reset();
    memory_->Next(c.reply);
    memory_->Next(c.reply);
    auto h = NewHandler(memoryOptions());
    testsupport::LogCapture logs;
    net::ResponseRecorder w = post(*h, call("t"));
    (void)post(*h, call("t"));
    // One warning for both: the second is counted for a later line.
    EXPECT_EQ(logs.Count("WARN upstream request failed"), 1) << logs.All();
    EXPECT_EQ(logs.Count(fmt::format("WARN upstream request failed upstream=main kind={} count=1 err=",
                                     c.want->message)),
              1)
        << logs.All();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), reply(*c.want));
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    const std::string line = pre + R"("error_kind":")" + std::string(c.want->message) + "\"}";
    EXPECT_EQ(auditLines(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(strAttr(*lastSpan(), "mcp.error.kind"), c.want->message);
  }
}

TEST_F(MemoryUpstreamTest, EventStreamFromMemory) {
  config::Rule deny = rule("no-progress", "deny", "");
  deny.When.Method = "notifications/progress";
  deny.When.Direction = "server_to_client";
  auto h = NewHandler(memoryOptions({deny}));
  const std::string note =
      testsupport::SSEFrame(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
  const std::string result = testsupport::SSEFrame(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  testsupport::MemoryReply r = testsupport::MemoryReply::Stream({note + result, result});
  r.headers.Set("Mcp-Session-Id", "up-1");
  r.readError = "connection reset";
  memory_->Always(r);
  testsupport::LogCapture logs;
  net::ResponseRecorder w = post(*h, call("t"));
  EXPECT_EQ(logs.Count("WARN upstream request failed upstream=main kind=sse_truncated count=1 "
                       "err="),
            1)
      << logs.All();
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), result + result + std::string(mcp::kSSETruncatedFrame));
  EXPECT_EQ(w.HeaderMap().Get("Mcp-Session-Id"), "up-1");
  EXPECT_EQ(w.Flushes(), 3);  // one per upstream read, then the error frame's
  EXPECT_EQ(
      auditLines(),
      (std::vector<std::string>{
          R"({"principal":"ip:10.0.0.5","method":"notifications/progress","tool_name":"t","direction":"server_to_client","action":"deny_frame","rule_id":"no-progress"})",
          R"({"principal":"ip:10.0.0.5","method":"tools/call","tool_name":"t","action":"allow","error_kind":"sse_truncated"})"}));
  auto s = lastSpan();
  EXPECT_EQ(strAttr(*s, "mcp.transport"), "sse");
  EXPECT_EQ(strAttr(*s, "mcp.direction"), "server_to_client");
  EXPECT_EQ(strAttr(*s, "mcp.error.kind"), "sse_truncated");
  EXPECT_EQ(intAttr(*s, "mcp.frames.total"), 3);
  EXPECT_EQ(intAttr(*s, "mcp.frames.denied"), 1);
}

TEST_F(MemoryUpstreamTest, WithoutATracerNothingIsRecorded) {
  HandlerOptions o = memoryOptions();
  o.tracer = nullptr;
  auto h = NewHandler(std::move(o));
  EXPECT_EQ(post(*h, call("t")).Status(), 200);
  EXPECT_FALSE(lastSpan());
  EXPECT_EQ(auditLines().size(), 1u);
}


// The gateway's own answers in "synthesize" mode.
class SynthesizeTest : public HandlerTest {
 protected:
  std::shared_ptr<Handler> handler(int64_t cap = 0, std::vector<config::Route> routes = {}) {
    index_ = std::make_shared<toolindex::Index>();
    index_->Replace({
        {"create_issue", "Create an issue", R"({"type":"object","properties":{"t":{"type":"string"}}})", "main"},
        {"list_issues", "List issues", "", "main"},
        {"wiki_page", "", "", "wiki"},
        {"deny_me", "blocked <by> & policy", "", "wiki"},
    });
    HandlerOptions o = options({rule("d", "deny", "*")});
    o.upstreams["wiki"] = wiki_.URL();
    o.routes = std::move(routes);
    o.toolIndex = index_;
    o.toolSearchMode = "synthesize";
    o.toolSearchMax = cap;
    return NewHandler(std::move(o));
  }
  std::string search(Handler& h, std::string_view args, std::string_view id = "7") {
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"mcp_search"{}}}}})",
        id, args.empty() ? std::string() : fmt::format(R"(,"arguments":{})", args));
    auto w = post(h, body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    return w.Body();
  }
  // The names in a search reply, in order.
  static std::vector<std::string> hits(const std::string& replyBody) {
    auto v = boost::json::parse(replyBody);
    auto text = v.at("result").at("content").at(0).at("text").as_string();
    std::vector<std::string> out;
    const boost::json::value list = boost::json::parse(text);
    for (const auto& t : list.as_array()) {
      out.emplace_back(t.at("name").as_string());
    }
    return out;
  }

  std::shared_ptr<toolindex::Index> index_;
  testsupport::MockUpstream wiki_;
};

TEST_F(SynthesizeTest, ListStubBytes) {
  auto h = handler();
  const std::string desc =
      R"(Search available tools by keyword. Returns ranked matches with full definitions. Call this with {query: \"...\"} before tools/call when you don't know the exact tool name.)";
  const std::string tool =
      R"({"description":")" + desc +
      R"j(","inputSchema":{"properties":{"limit":{"default":10,"description":"Max results (default 10)","type":"integer"},"query":{"description":"Keyword query","type":"string"}},"required":["query"],"type":"object"},"name":"mcp_search"})j";
  struct Case {
    std::string id, want;
  };
  for (const Case& c : std::vector<Case>{{"1", "1"}, {R"("a")", R"("a")"}, {"", "null"}}) {
    const std::string body = c.id.empty()
                                 ? std::string(R"({"jsonrpc":"2.0","method":"tools/list"})")
                                 : R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"tools/list"})";
    auto w = post(*h, body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), R"({"id":)" + c.want + R"(,"jsonrpc":"2.0","result":{"tools":[)" + tool +
                            "]}}\n");
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);  // neither policy (deny all) nor upstream
  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("action":"synthesize_list")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("method":"tools/list")"), std::string::npos) << lines[0];
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.synthesized"), "tools_list");
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.policy.decision"), "<absent>");
}

TEST_F(SynthesizeTest, SearchLimitsAndCaps) {
  struct Case {
    int64_t cap;
    std::string args;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "", 4},                                   // no arguments: every tool, by name
           {0, R"({"query":"issue create"})", 1},           // "issue" is not "issues"
           {0, R"({"query":"","limit":0})", 4},
           {0, R"({"query":"","limit":-1})", 4},
           {0, R"({"query":"","limit":1000000000})", 4},
           {0, R"({"query":"","limit":"3"})", 4},        // a string limit: the default 10
           {0, R"({"query":"","limit":2})", 2},
           {3, R"({"query":"","limit":50})", 3},
           {3, R"({"query":"","limit":2})", 2},
           {0, R"({"query":"?!--"})", 4},                // punctuation only: all tools
           {0, R"({"query":42})", 4},                    // not a string: empty query
       }) {
    auto h = handler(c.cap);
    const std::string body = search(*h, c.args);
    EXPECT_EQ(hits(body).size(), c.want) << c.cap << " " << c.args << " " << body;
    EXPECT_EQ(intAttr(*lastSpan(), "mcp.toolsearch.hits"), static_cast<int64_t>(c.want));
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

TEST_F(SynthesizeTest, SearchReplyBytes) {
  auto h = handler();
  EXPECT_EQ(search(*h, R"({"query":"create issue"})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"[{\"description\":\"Create an issue\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"t\":{\"type\":\"string\"}}},\"name\":\"create_issue\"}]","type":"text"}]}})"
            "\n");
  // The schema stays as the upstream wrote it. No description: empty text; no schema: no member;
  // "<", ">", "&" escaped.
  EXPECT_EQ(search(*h, R"({"query":"wiki blocked"})", R"("s")"),
            R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"[{\"description\":\"blocked \\u003cby\\u003e \\u0026 policy\",\"name\":\"deny_me\"},{\"description\":\"\",\"name\":\"wiki_page\"}]","type":"text"}]}})"
            "\n");
  EXPECT_EQ(search(*h, R"({"query":"nothing matches"})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"
            "\n");
  EXPECT_EQ(intAttr(*lastSpan(), "mcp.toolsearch.hits"), 0);
  EXPECT_EQ(strAttr(*lastSpan(), "mcp.synthesized"), "tools_call_search");
  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("action":"synthesize_search")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("tool_name":"mcp_search")"), std::string::npos) << lines[0];
}

TEST_F(SynthesizeTest, CallsGoWhereTheIndexFoundTheTool) {
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  upstream_.Always([&] { MockReply r; r.body = ok; return r; }());
  wiki_.Always([&] { MockReply r; r.body = ok; return r; }());
  config::Route toMain;
  toMain.Upstream = "main";
  toMain.Match.ToolName = "deny_me";  // a configured route decides first
  HandlerOptions base = options();
  auto h = [&] {
    index_ = std::make_shared<toolindex::Index>();
    index_->Replace({{"wiki_page", "", "", "wiki"}, {"deny_me", "", "", "wiki"},
                     {"ghost", "", "", "gone"}});
    base.upstreams["wiki"] = wiki_.URL();
    base.routes = {toMain};
    base.toolIndex = index_;
    base.toolSearchMode = "synthesize";
    return NewHandler(std::move(base));
  }();
  struct Case {
    std::string tool;
    bool toWiki;
  };
  for (const Case& c : std::vector<Case>{
           {"wiki_page", true},   // no route names it: the upstream the index holds it from
           {"deny_me", false},    // a configured route wins
           {"unknown", false},    // not in the index: the default upstream
           {"ghost", false},      // its upstream is not configured: the default upstream
       }) {
    const size_t w0 = wiki_.RequestCount(), m0 = upstream_.RequestCount();
    auto w = post(*h, call(c.tool));
    EXPECT_EQ(w.Status(), 200) << c.tool;
    EXPECT_EQ(wiki_.RequestCount() - w0, c.toWiki ? 1u : 0u) << c.tool;
    EXPECT_EQ(upstream_.RequestCount() - m0, c.toWiki ? 0u : 1u) << c.tool;
  }
}

TEST_F(SynthesizeTest, PassthroughRoutesTheSearchToolLikeAnyOther) {
  HandlerOptions o = options();
  o.toolIndex = std::make_shared<toolindex::Index>();
  o.toolSearchMode = "passthrough";
  auto h = NewHandler(std::move(o));
  upstream_.Always([] { MockReply r; r.body = R"({"jsonrpc":"2.0","id":1,"result":{}})"; return r; }());
  auto w = post(*h, call("mcp_search"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(upstream_.RequestCount(), 1u);
}
}  // namespace
}  // namespace halyx::proxy
