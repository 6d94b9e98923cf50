/*
 * Checks how YAML text or a file becomes a Config, and what is reported when it can't. Loading
 * goes through reading, parsing with strict decoding, and validation, and the prefix of an error
 * names the step that failed. Most tests extend a minimal valid document and pass it to MustLoad
 * for a Config or to LoadError for the message, which is compared in full because users read it.
 * Later tests go below that level to compare two ways of parsing the same text, then feed in
 * hostile or random bytes and check the limits on aliases and nesting.
 */
#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "config/config.h"
#include "config/testing.h"
#include "config/yaml_tree.h"

namespace halyx::config {
namespace {

using namespace std::chrono_literals;
using testing::kMinimal;
using testing::LoadError;
using testing::MustLoad;

std::string WithMinimal(std::string_view extra) {
  return std::string(kMinimal) + std::string(extra);
}

// Two kinds of default are kept apart: some are written into the fields while loading, others stay
// unset in the record and are supplied by the Effective accessors.
TEST(Load, MinimalFillsDefaults) {
  Config c = MustLoad(kMinimal);
  EXPECT_EQ(c.Listen, ":7332");
  EXPECT_EQ(c.Identity.PrincipalClaim, "sub");
  EXPECT_EQ(c.Identity.GroupsClaim, "groups");
  EXPECT_EQ(c.Shutdown.Grace, 30s);
  EXPECT_EQ(c.Audit.MaxSizeMB, 100);
  // The value is true by default while its Set flag is false, so later code can tell a default
  // from a setting the user wrote.
  EXPECT_TRUE(c.Audit.CompressRotated);
  EXPECT_FALSE(c.Audit.CompressRotatedSet);
  // Component defaults stay out of the record and come through the accessors.
  EXPECT_EQ(c.Auth.Header, "");
  EXPECT_EQ(c.Auth.EffectiveHeader(), "Authorization");
  EXPECT_EQ(c.Auth.EffectiveScheme(), "Bearer");
  EXPECT_FALSE(c.Auth.SchemeSet);
  EXPECT_FALSE(c.RateLimitStore.IsRedis());
  EXPECT_TRUE(c.RateLimitStore.EffectiveFailOpen());
  EXPECT_EQ(c.Log.EffectiveLevel(), "info");
  EXPECT_EQ(c.Log.EffectiveFormat(), "text");
  // The optional stays empty although EffectiveFailOpen above answers true; the accessor fills the
  // gap without changing the record.
  EXPECT_FALSE(c.RateLimitStore.FailOpen.has_value());
  EXPECT_FALSE(c.TLS.Enabled());
  EXPECT_EQ(c.Policy.DefaultAction, "");
  EXPECT_EQ(c.ToolSearch.Mode, "");
  EXPECT_EQ(c.MaxSSEFrameBytes, 0);
  // 256 MiB in total and 32 MiB per client, so a single client may hold at most an eighth of the
  // total.
  EXPECT_EQ(c.Server.MaxBufferedBodyBytes, 268435456);
  EXPECT_EQ(c.Server.MaxBufferedBodyBytesPerClient, 33554432);
  EXPECT_FALSE(c.Server.MaxBufferedBodyBytesSet);
}

// Loads a document that uses the various value kinds (numbers, fractions, durations, timestamps,
// lists, maps, flags) and checks one or more fields of each.
TEST(Load, DecodesEveryKind) {
  Config c = MustLoad(testing::kFull);
  EXPECT_TRUE(c.TLS.Enabled());
  EXPECT_EQ(c.TLS.ClientCA, "/ca.pem");
  EXPECT_DOUBLE_EQ(c.InputRateLimit.RequestsPerSecond, 2.5);
  EXPECT_EQ(c.InputRateLimit.Burst, 16);
  ASSERT_EQ(c.Upstreams.size(), 2u);
  EXPECT_EQ(c.Upstreams[1].URL, "https://git.example/mcp");
  ASSERT_EQ(c.Routes.size(), 1u);
  EXPECT_EQ(c.Routes[0].Match.ToolPrefix, "git_");
  EXPECT_FALSE(c.Routes[0].Match.toolNameInSet);
  EXPECT_EQ(c.Auth.EffectiveHeader(), "X-Key");
  EXPECT_TRUE(c.Auth.SchemeSet);
  // The scheme was written as empty, and that is respected: without SchemeSet it would be taken
  // for a missing one and become "Bearer".
  EXPECT_EQ(c.Auth.EffectiveScheme(), "");
  ASSERT_EQ(c.Auth.Keys.size(), 1u);
  EXPECT_EQ(c.Auth.Keys[0].Scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(base::FormatRFC3339(c.Auth.Keys[0].CreatedAt), "2026-01-02T03:04:05Z");
  EXPECT_EQ(base::FormatRFC3339(c.Auth.Keys[0].ExpiresAt), "2200-01-01T00:00:00Z");
  // Compares the whole struct at once, so the order of values here follows the order of its
  // fields.
  EXPECT_EQ(c.Auth.KeyChecks, (KeyChecksConfig{2, 256, 0.5, 4}));
  EXPECT_EQ(c.Auth.OAuth.JWKSCacheTTL, 10min);
  EXPECT_EQ(c.Auth.OAuth.Leeway, 90s);
  EXPECT_TRUE(c.Auth.OAuth.AllowTokensWithoutExpiry);
  EXPECT_TRUE(c.Auth.OAuth.CIMD.Enabled);
  EXPECT_EQ(c.Auth.OAuth.CIMD.MaxBodyBytes, 1000);
  EXPECT_EQ(c.Identity.PrincipalClaim, "email");
  EXPECT_EQ(c.Identity.GroupsClaim, "groups");
  ASSERT_EQ(c.Policy.Rules.size(), 2u);
  // The flag records that the key was present, which the list alone can't show, since an empty
  // list looks the same as a missing one.
  EXPECT_TRUE(c.Policy.Rules[0].When.toolNameInSet);
  EXPECT_EQ(c.Policy.Rules[0].When.Claims.Groups, std::vector<std::string>{"admins"});
  EXPECT_FALSE(c.Policy.Rules[0].When.Claims.isEmpty());
  EXPECT_TRUE(c.Policy.Rules[1].When.Claims.isEmpty());
  EXPECT_EQ(c.Policy.Rules[0].Redact[0].Regex, "\\d+");
  EXPECT_DOUBLE_EQ(c.Policy.Rules[1].TokensPerSecond, 0.1);
  EXPECT_EQ(c.Telemetry.Customer.ResourceAttrs.at("env"), "prod");
  EXPECT_FALSE(c.Telemetry.Operator.Enabled);
  EXPECT_EQ(c.Audit.MaxSizeMB, 7);
  EXPECT_EQ(c.Audit.MaxBackups, 3);
  EXPECT_EQ(c.Audit.MaxAge, std::chrono::hours(36));
  EXPECT_FALSE(c.Audit.CompressRotated);
  EXPECT_TRUE(c.Audit.CompressRotatedSet);
  EXPECT_EQ(c.Audit.Sinks[0].RetentionDays, 2555);
  EXPECT_EQ(c.Audit.Sinks[0].FlushInterval, 45s);
  EXPECT_EQ(c.ToolSearch.RefreshInterval, 5min);
  EXPECT_EQ(c.MaxSSEFrameBytes, 2048);
  EXPECT_TRUE(c.RateLimitStore.IsRedis());
  EXPECT_FALSE(c.RateLimitStore.EffectiveFailOpen());
  EXPECT_EQ(c.RateLimitStore.OperationTimeout, 75ms);
  EXPECT_TRUE(c.RateLimitStore.TLS.Enabled);
  EXPECT_EQ(c.Shutdown.Grace, 5s);
  EXPECT_EQ(c.Shutdown.DrainSignalWindow, 250ms);
  EXPECT_EQ(c.Server.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_TRUE(c.Server.ProxyProtocol);
}

// Covers settings where "not written", "written as empty" and "written" must lead to different
// results.
TEST(Load, WrittenFlags) {
  EXPECT_TRUE(MustLoad(WithMinimal("rate_limit_store: {fail_open: true}\n"))
                  .RateLimitStore.EffectiveFailOpen());
  // A tilde is YAML's null and counts as not written, so the default of true remains.
  EXPECT_TRUE(MustLoad(WithMinimal("rate_limit_store: {fail_open: ~}\n"))
                  .RateLimitStore.EffectiveFailOpen());
  EXPECT_EQ(MustLoad(WithMinimal("auth: {scheme: Token}\n")).Auth.EffectiveScheme(), "Token");
  // Writing the header, even as empty, says nothing about the scheme, which keeps its default.
  EXPECT_EQ(MustLoad(WithMinimal("auth: {header: ''}\n")).Auth.EffectiveScheme(), "Bearer");
  // An empty tool_name_in is a matcher, and then an invalid one.
  EXPECT_EQ(LoadError(WithMinimal(
                "policy:\n  rules:\n    - {id: r1, action: deny, when: {tool_name_in: []}}\n")),
            "validate config: policy.rules[0].when: tool_name_in must be non-empty");
  // A rule with some other matcher must leave the flag false, or it would be rejected like the
  // empty list above.
  Config c = MustLoad(
      WithMinimal("policy:\n  rules:\n    - {id: r1, action: deny, when: {method: tools/call}}\n"));
  EXPECT_FALSE(c.Policy.Rules[0].When.toolNameInSet);
}

// Turned off, the section keeps what was written and gets no defaults, so the result limit stays
// 0. Turned on, the unset fields are filled in.
TEST(Load, ToolSearchDefaultsOnlyWhenEnabled) {
  Config off = MustLoad(WithMinimal("tool_search: {enabled: false, mode: fast}\n"));
  EXPECT_EQ(off.ToolSearch.Mode, "fast");
  EXPECT_EQ(off.ToolSearch.MaxResults, 0);
  Config on = MustLoad(WithMinimal("tool_search: {enabled: true}\n"));
  EXPECT_EQ(on.ToolSearch.Mode, "passthrough");
  EXPECT_EQ(on.ToolSearch.RefreshInterval, 60s);
  EXPECT_EQ(on.ToolSearch.MaxResults, 20);
}

// Variables in the store URL are replaced while loading, before validation runs.
TEST(Load, RedisURLExpandedFromEnvironment) {
  testing::ScopedEnv host("HALYX_TEST_REDIS_HOST", "cache.internal");
  // A null value means the variable is absent, whatever the surrounding environment holds. An
  // absent variable expands to nothing, which leaves the bare "/" at the end of the URL.
  testing::ScopedEnv unset("HALYX_TEST_UNSET_VAR", nullptr);
  Config c =
      MustLoad(WithMinimal("rate_limit_store: {type: redis, url: "
                           "'redis://${HALYX_TEST_REDIS_HOST}:6379/$HALYX_TEST_UNSET_VAR'}\n"));
  EXPECT_EQ(c.RateLimitStore.URL, "redis://cache.internal:6379/");
  // The text was not empty in the file but is empty after expansion, and validation judges the
  // expanded value.
  EXPECT_EQ(LoadError(WithMinimal("rate_limit_store: {type: redis, url: $HALYX_TEST_UNSET_VAR}\n")),
            "validate config: rate_limit_store.url is required when type is redis");
  // Nothing else is expanded by loading.
  EXPECT_EQ(MustLoad(WithMinimal("identity: {principal_claim: $HALYX_TEST_REDIS_HOST}\n"))
                .Identity.PrincipalClaim,
            "$HALYX_TEST_REDIS_HOST");
}

// A bare name ends at the first character that can't belong to one, so "$HALYX_T_A.b" gives "v.b".
// A dollar sign with no name after it stays, an unclosed "${" is dropped while the text behind it
// remains, and "$$" expands to nothing, turning "p@ss$$" into "p@ss".
TEST(ExpandEnv, ShellForms) {
  testing::ScopedEnv a("HALYX_T_A", "v");
  testing::ScopedEnv unset("HALYX_T_UNSET", nullptr);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$HALYX_T_A", "v"},
      {"${HALYX_T_A}", "v"},
      {"x${HALYX_T_A}y", "xvy"},
      {"$HALYX_T_A.b", "v.b"},
      {"$HALYX_T_UNSET!", "!"},
      {"plain", "plain"},
      {"$", "$"},
      {"a$", "a$"},
      {"$%", "$%"},
      {"${}", ""},
      {"${HALYX_T_A", "HALYX_T_A"},
      {"p@ss$$", "p@ss"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ExpandEnv(tc.in), tc.want) << tc.in;
}

// Failures to read carry the first step's prefix and, where known, the path.
TEST(Load, ReadErrors) {
  EXPECT_EQ(Load("/nonexistent/halyx.yaml").error().message(),
            "read config: open /nonexistent/halyx.yaml: no such file or directory");
  testing::TempDir dir;
  // A directory is a path that exists but can't be read as a file; only the prefix is fixed here,
  // not the system's wording.
  auto r = Load(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read config: ")) << r.error().message();
  std::string path = dir.Write("ok.yaml", kMinimal);
  EXPECT_TRUE(Load(path).has_value());
  // This device never reaches an end, so it must be refused by its file type before any attempt to
  // read it all.
  EXPECT_EQ(Load("/dev/zero").error().message(), "read config: read /dev/zero: not a regular file");
  // A repeated key is an error rather than "last one wins", and the message gives both lines.
  EXPECT_EQ(
      Load(dir.Write("bad.yaml", "listen: x\nlisten: y\naudit: {path: /a}\n")).error().message(),
      "parse yaml: yaml: unmarshal errors:\n  line 2: mapping key \"listen\" already defined at "
      "line 1");
}

// Errors of the decoding step, as full messages.
TEST(Load, StrictDecodingErrors) {
  // Two styles of error meet in this table. Plain sections collect their problems and list them
  // together with line numbers. The sections audit, auth and match report the first unknown field
  // under a dotted path, with no line. Such a path error replaces collected ones, even where an
  // earlier line had a type error.
  struct Case {
    const char* name;
    // Adding or removing a line in one of these texts shifts the line numbers in the message
    // expected for it.
    std::string yaml;
    // Quoted values are shortened when long: the ten characters of "30 seconds" appear whole,
    // while the sixteen of "abcdefghijklmnop" are cut to the first seven and three dots. "<ok>"
    // marks a row that must load.
    std::string want;
  } cases[] = {
      {"empty file", "", "parse yaml: EOF"},
      {"comments only", "# nothing\n   # here\n", "parse yaml: EOF"},
      {"unknown root key", WithMinimal("colour: red\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: field colour not found in type "
       "config.Config"},
      {"unknown upstream key", WithMinimal("upstreams:\n  - name: a\n    colour: red\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 6: field colour not found in type "
       "config.Upstream"},
      {"unknown key in plain sections collected together",
       "listen: x\ntls: {x: 1}\nshutdown:\n  y: 2\nserver: {z: 3}\n",
       "parse yaml: yaml: unmarshal errors:\n  line 2: field x not found in type config.TLSConfig\n"
       "  line 4: field y not found in type config.ShutdownConfig\n"
       "  line 5: field z not found in type config.ServerConfig"},
      {"unknown server key", WithMinimal("server: {max_body: 1}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: field max_body not found in type "
       "config.ServerConfig"},
      {"unknown log key", WithMinimal("log: {level: warn, colour: red}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: field colour not found in type "
       "config.LogConfig"},
      {"unknown audit key", WithMinimal("  colour: red\n"),
       "parse yaml: audit: unknown field \"colour\""},
      {"second sink unknown key",
       "audit:\n  path: /a\n  sinks:\n    - {type: s3, bucket: b, region: r}\n    - {type: gcs, "
       "colour: red}\n",
       "parse yaml: audit.sinks[]: unknown field \"colour\""},
      {"sink keys before sink tls",
       "audit:\n  sinks:\n    - {type: kafka, tls: {bogus: 1}}\n    - {type: gcs, colour: red}\n",
       "parse yaml: audit.sinks[]: unknown field \"colour\""},
      {"sink tls", "audit:\n  sinks:\n    - {type: kafka, tls: {bogus: 1}}\n",
       "parse yaml: audit.sinks[].tls: unknown field \"bogus\""},
      {"sink sasl", "audit:\n  sinks:\n    - {type: kafka, sasl: {user: 1}}\n",
       "parse yaml: audit.sinks[].sasl: unknown field \"user\""},
      {"sink retry", "audit:\n  sinks:\n    - {type: kafka, retry: {tries: 1}}\n",
       "parse yaml: audit.sinks[].retry: unknown field \"tries\""},
      {"headers are free-form",
       WithMinimal("  sinks:\n    - {type: gcs, bucket: b, headers: {anything: 1}}\n"), "<ok>"},
      {"rule when",
       WithMinimal("policy:\n  rules:\n    - id: r\n      action: deny\n      when: {tool: x}\n"),
       "parse yaml: match: unknown field \"tool\""},
      {"rule when claims",
       WithMinimal("policy:\n  rules:\n    - id: r\n      when: {claims: {roles: [a]}}\n"),
       "parse yaml: match.claims: unknown field \"roles\""},
      {"claims as a sequence checked element-wise",
       WithMinimal(
           "policy:\n  rules:\n    - id: r\n      when: {claims: [{groups: [a]}, {roles: [a]}]}\n"),
       "parse yaml: match.claims: unknown field \"roles\""},
      {"route match", WithMinimal("routes:\n  - match: {tool_name: a, colour: b}\n"),
       "parse yaml: match: unknown field \"colour\""},
      {"auth", WithMinimal("auth: {enabled: true, realm: x}\n"),
       "parse yaml: auth: unknown field \"realm\""},
      {"auth keys", WithMinimal("auth:\n  keys:\n    - {id: a}\n    - {id: b, secret: c}\n"),
       "parse yaml: auth.keys[]: unknown field \"secret\""},
      {"auth key checks", WithMinimal("auth: {key_checks: {max_queue: 3}}\n"),
       "parse yaml: auth.key_checks: unknown field \"max_queue\""},
      {"auth oauth", WithMinimal("auth: {oauth: {issuer: x, client_id: y}}\n"),
       "parse yaml: auth.oauth: unknown field \"client_id\""},
      {"auth oauth cimd", WithMinimal("auth: {oauth: {cimd: {ttl: 1s}}}\n"),
       "parse yaml: auth.oauth.cimd: unknown field \"ttl\""},
      {"hook error wins over earlier type error", "listen: [a]\naudit: {path: /a, colour: red}\n",
       "parse yaml: audit: unknown field \"colour\""},
      {"string for a number", WithMinimal("max_sse_frame_bytes: lots\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `lots` into int"},
      {"quoted number is a string", WithMinimal("max_sse_frame_bytes: \"12\"\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `12` into int"},
      {"fraction for an integer", WithMinimal("max_sse_frame_bytes: 1.5\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!float `1.5` into int"},
      {"long value shortened", WithMinimal("input_rate_limit: {burst: abcdefghijklmnop}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `abcdefg...` into "
       "int"},
      {"bare number for a duration", WithMinimal("shutdown: {grace: 30}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!int `30` into "
       "time.Duration"},
      {"bad duration", WithMinimal("shutdown: {grace: 30 seconds}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `30 seconds` into "
       "time.Duration"},
      {"bad bool", WithMinimal("tool_search: {enabled: maybe}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `maybe` into bool"},
      {"list for a string", "listen: [a, b]\n",
       "parse yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"map for a list", WithMinimal("upstreams: {name: a}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!map into "
       "[]config.Upstream"},
      {"scalar root", "hello\n",
       "parse yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into "
       "config.Config"},
      {"malformed timestamp inside a hook",
       WithMinimal("auth:\n  keys:\n    - id: a\n      expires_at: yesterday\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 7: cannot unmarshal !!str `yesterday` into "
       "time.Time: "
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as "
       "\"2006\""},
      {"timestamp beyond the representable range",
       WithMinimal("auth:\n  keys:\n    - {id: a, expires_at: 9999-12-31}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `9999-12-31` into "
       "time.Time: parsing time "
       "\"9999-12-31\": year outside the supported range 1678-2262"},
      {"number for a timestamp", WithMinimal("auth:\n  keys:\n    - {id: a, created_at: 5}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 6: cannot unmarshal !!int `5` into time.Time"},
      {"duplicate key in a sink header map",
       WithMinimal("  sinks:\n    - type: webhook\n      headers:\n        A: x\n        A: y\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 8: mapping key \"A\" already defined at line "
       "7"},
      {"duplicate key in a match",
       WithMinimal("routes:\n  - match: {tool_name: a, tool_name: b}\n"),
       "parse yaml: yaml: unmarshal errors:\n  line 5: mapping key \"tool_name\" already defined "
       "at line 5"},
      {"self-referencing anchor", "listen: &a [*a]\n",
       "parse yaml: yaml: line 1: anchor value contains itself"},
  };
  for (const auto& tc : cases) EXPECT_EQ(LoadError(tc.yaml), tc.want) << tc.name;
}

// The exact wording after the line number is left open, so these rows check just that a line is
// named. They cover unclosed brackets and quotes, a nested mapping on one line, and a tab used as
// indentation.
TEST(Load, SyntaxErrorsNameTheLine) {
  for (std::string_view yaml :
       {"listen: :7332\n  bad: [\n", "a: b: c\n", "listen: \"open\n",
        "audit:\n  path: /a\nlisten: 'open\n\n", "audit:\n\tpath: /a\n", "key: [1, 2\n"}) {
    std::string err = LoadError(yaml);
    EXPECT_TRUE(err.starts_with("parse yaml: yaml: line ")) << yaml << " -> " << err;
  }
}

// Turns a tree into text so that two trees can be compared as strings and a mismatch shows up
// readably. Each node prints its kind, tag, value and line, then its children within the same
// parentheses, which keeps the nesting visible.
std::string Dump(const detail::YNode& n) {
  // The debug format quotes and escapes the value, so line breaks and control characters stay
  // visible and an empty value still shows as a pair of quotes.
  std::string out = fmt::format("({} {} {:?} {}", static_cast<int>(n.kind), n.tag, n.value, n.line);
  for (const auto& item : n.items) out += " " + Dump(*item);
  return out + ")";
}

// Where a document-end marker cannot change the document, the reader parses once with it; it
// must refuse and read exactly what its two parses do. Cases from fuzzing among them.
TEST(Load, OneParseAgreesWithTwo) {
  // The inputs vary what the text ends in: open and closed quotes, escapes before the last quote,
  // block scalars that keep or strip line breaks, comments, a byte order mark, and a missing final
  // newline. These are the places where an added end marker might be swallowed or change the
  // meaning.
  for (std::string_view yaml : {
           "a: \"open\n", "a: 'open\n\n", "a: \"closed\"\n", "a: 'it''s'\n", "a: 'it''\n",
           "a: \"esc \\\" still open\n", "a: \"esc \\\\\"\n", "a: plain\nb: \"x\" # it's\n",
           "a: x\n\"k\": \"open\n", "a: &n \"open\n", "a: !!str 'open\n", "a: [\"x\", \"open\n",
           "a: {k: 'v'}\n", "\xEF\xBB\xBF" "a: \"open\n", "\xEF\xBB\xBF" "a: \"x\"\n",
           "a: |\n  \"open\n", "a: |\n  x\n", "a: |+\n  x\n\n", "a: >-\n  x\n  y\n",
           "a: b\n---\nc: \"open\n", "a: \"multi\n  line\"\n", "a: \"multi\n  line\n",
           "- 'x'\n- \"y\n", "- x\n- y\n", "", "\n", "# only a comment\n", "~\n", "a: 'x'",
           "a: \"x\\\n", ": d\n!", ": d\n!\n", "!\n", "a: &x\n", "a: b\nc\n", ": n\nn #\n",
           ":\x04\n!", "a: \xFF'x'\n", "a: b\n? c\n", "a: *\n", "%YAML 1.2\n"}) {
    auto one = detail::ParseFirstDocument(yaml);
    // The second argument asks for the two-parse route, which serves as the reference.
    auto two = detail::ParseFirstDocument(yaml, true);
    // Must be an assertion that stops the test, because the branches below read a value or an
    // error from both results.
    ASSERT_EQ(one.has_value(), two.has_value()) << yaml;
    if (one) {
      EXPECT_EQ(Dump(*one->root), Dump(*two->root)) << yaml;
      // The count is compared as well, since it is not part of the dumped text.
      EXPECT_EQ(one->node_count, two->node_count) << yaml;
    } else {
      EXPECT_EQ(one.error().message(), two.error().message()) << yaml;
    }
  }
  // Agreement alone would also hold if both routes were wrong in the same way, so one refusal and
  // one acceptance are fixed outright.
  EXPECT_FALSE(detail::ParseFirstDocument("a: \"open\n"));
  EXPECT_TRUE(detail::ParseFirstDocument("a: 'it''s'\n"));
}

// The second document contains an unknown key, which would fail the load if it were decoded at
// all.
TEST(Load, OnlyFirstDocument) {
  Config c = MustLoad(std::string(kMinimal) + "---\nlisten: other\ncolour: red\n");
  EXPECT_EQ(c.Listen, ":7332");
  // A lone document marker is a document with no content.
  EXPECT_EQ(LoadError("---\n"), "validate config: listen is required");
}

// The carriage return must not end up in a value: a listen address of "x\r" would fail the
// comparison here.
TEST(Load, WindowsLineEndings) {
  Config c = MustLoad("listen: x\r\naudit:\r\n  path: /a\r\n  sinks:\r\n    - type: gcs\r\n      bucket: b\r\n");
  EXPECT_EQ(c.Listen, "x");
  EXPECT_EQ(c.Audit.Sinks[0].Bucket, "b");
}

// The second rule takes its whole matcher from the first through an alias, so the decoded rules
// must carry equal but complete conditions.
TEST(Load, AnchorsAndAliases) {
  Config c = MustLoad(WithMinimal(R"(
upstreams:
  - &fs {name: fs, url: "http://127.0.0.1:8001"}
policy:
  rules:
    - {id: a, action: deny, when: &w {tool_prefix: fs_}}
    - {id: b, action: allow, when: *w}
default_upstream: fs
)"));
  EXPECT_EQ(c.Policy.Rules[1].When.ToolPrefix, "fs_");
}

// Whatever the bytes, loading ends in one error with a step prefix (or a configuration).
TEST(Load, BadInputNeverCrashes) {
  // Accepts the prefix of any of the three steps. An error without one would mean that a failure
  // had escaped the step it belongs to.
  auto prefixed = [](const std::string& msg) {
    return msg.starts_with("read config: ") || msg.starts_with("parse yaml: ") ||
           msg.starts_with("validate config: ");
  };
  // Each entry is a name for the failure message and the text to load. The entry with a NUL byte
  // passes its length explicitly, because a string built from a plain literal would end at that
  // byte.
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"deep flow sequence", std::string(200000, '[')},
      {"deep flow mapping",
       [] {
         std::string s;
         // Every mapping is opened and none is closed, so a parser that recursed for each one
         // would go 50000 calls deep.
         for (int i = 0; i < 50000; ++i) s += "{a: ";
         return s;
       }()},
      {"deep block sequence",
       [] {
         std::string s;
         // All the dashes are on one line, and each one opens a sequence inside the one before.
         for (int i = 0; i < 20000; ++i) s += "- ";
         return s + "x\n";
       }()},
      {"deep block mapping",
       [] {
         std::string s;
         // Line i is indented by i blanks, so every key becomes the child of the previous one. The
         // text grows with the square of the depth, about 4.5 million blanks for 3000 levels.
         for (int i = 0; i < 3000; ++i) s += std::string(i, ' ') + "k:\n";
         return s;
       }()},
      {"huge scalar", "listen: " + std::string(1 << 20, 'x') + "\n"},
      {"huge key", std::string(256 << 10, 'k') + ": 1\n"},
      {"billion laughs",
       [] {
         // Ten scalars at the first level, and each of the nine levels from b to j refers ten
         // times to the one before it. Fully expanded, j would hold 10 to the power of 10 values
         // from less than a kilobyte of text.
         std::string s = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'j'; ++c) {
           std::string prev(1, static_cast<char>(c - 1));
           s += fmt::format(
               "{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
         }
         return s;
       }()},
      {"rules aliased many times",
       [] {
         std::string s =
             std::string(kMinimal) + "x: &e {regex: a}\nr: &r {id: r, action: redact, redact: [";
         // The entry refers 2001 times to e, and the rules list refers 2001 times to that entry,
         // which makes about four million regex entries if the aliases are copied out.
         for (int i = 0; i < 2000; ++i) s += "*e, ";
         s += "*e]}\npolicy:\n  rules: [";
         for (int i = 0; i < 2000; ++i) s += "*r, ";
         return s + "*r]\n";
       }()},
      {"tabs", "listen:\t:7332\naudit:\n\t\tpath: /a\n"},
      {"nul bytes", std::string("listen: a\0b\n", 12)},
      {"invalid utf-8", "listen: \xff\xfe\xfd\n"},
      {"bom", "\xef\xbb\xbflisten: x\n"},
      {"undefined alias", "listen: *nope\n"},
      {"complex key", "? [a, b]\n: c\n"},
      {"sequence key in match", WithMinimal("routes:\n  - match: {[a]: b}\n")},
      {"tag", "listen: !!binary aGVsbG8=\n"},
      {"many documents", std::string(10000, '-') + "\n"},
  };
  // A fixed seed gives the same inputs on every run, so a failure named "random 12" can be
  // repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 299, so empty input is possible too.
    std::string s(static_cast<size_t>(rng() % 300), '\0');
    for (auto& ch : s) ch = static_cast<char>(rng() % 256);
    inputs.emplace_back(fmt::format("random {}", i), s);
    // Random YAML-ish punctuation finds more parser paths than raw bytes.
    std::string t(static_cast<size_t>(rng() % 300), ' ');
    // Mostly characters with a meaning in YAML, plus blank, tab, line break and a few plain
    // characters to form keys and values.
    static constexpr std::string_view kAlphabet = "[]{}:-?&*!|>'\"#,%@`\n\t ab0";
    for (auto& ch : t) ch = kAlphabet[rng() % kAlphabet.size()];
    inputs.emplace_back(fmt::format("punctuation {}", i), t);
  }
  for (const auto& [name, yaml] : inputs) {
    // Either outcome is fine here, so the result is not asserted to be an error. Reaching the next
    // input without a crash is the main check.
    auto c = LoadFromString(yaml);
    if (!c) {
      EXPECT_TRUE(prefixed(c.error().message())) << name << ": " << c.error().message();
    }
  }
}

// Uses the same shape as the aliased rules in the test above, but demands the specific refusal.
// There any prefixed error would do, including one given after expanding everything.
TEST(Load, ExcessiveAliasingRefused) {
  std::string s =
      std::string(kMinimal) + "x: &e {regex: a}\nr: &r {id: r, action: redact, redact: [";
  for (int i = 0; i < 2000; ++i) s += "*e, ";
  // Closes the inner list and opens the rules list, which then multiplies the aliases of r by
  // those inside it.
  s += "*e]}\npolicy:\n  rules: [";
  for (int i = 0; i < 2000; ++i) s += "*r, ";
  s += "*r]\n";
  EXPECT_EQ(LoadError(s), "parse yaml: yaml: document contains excessive aliasing");
}

TEST(Load, DeepNestingRefusedWithLine) {
  // Opening brackets beyond the limit are refused with the line they are on, before the missing
  // closing brackets become the complaint.
  EXPECT_EQ(LoadError("listen: x\naudit: " + std::string(500, '[')),
            "parse yaml: yaml: line 2: exceeded max depth of 100");
  // Text that fools the estimate (an apostrophe in a plain scalar looks like an open quote) is
  // still stopped while the tree is built.
  std::string fooled = "a: x 'y\n";
  for (int i = 0; i < 150; ++i) fooled += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(LoadError(fooled), "parse yaml: yaml: line 102: exceeded max depth of 100");
  // Brackets inside quotes and block scalars do not count as nesting.
  Config c = MustLoad(WithMinimal("default_upstream: ''\nidentity:\n  principal_claim: \"" +
                                  std::string(300, '[') + "\"\n  groups_claim: |\n" + [] {
                                    std::string s;
                                    // Indentation grows from 4 to 202 blanks over 199 lines, well
                                    // past the limit if it were read as nesting. As everything is
                                    // deeper than the groups_claim key, it all belongs to the text
                                    // of the block.
                                    for (int i = 1; i < 200; ++i)
                                      s += std::string(i + 3, ' ') + "x\n";
                                    return s;
                                  }()));
  // All 300 brackets must arrive unchanged, which also shows that the document was loaded and not
  // merely tolerated by the depth estimate.
  EXPECT_EQ(c.Identity.PrincipalClaim, std::string(300, '['));
}

}  // namespace
}  // namespace halyx::config
