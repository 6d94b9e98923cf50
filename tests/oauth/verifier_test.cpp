// The token verifier against tokens of an independent implementation (jose), the published JWS
// examples, and a key-set server that rotates, fails, hangs and answers oversize.
#include "oauth/verifier.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "net/http_client.h"
#include "oauth/jwk.h"
#include "support/jose.h"
#include "support/jwks_server.h"
#include "support/log_capture.h"

namespace halyx::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::JWKSServer;

// The one "now" of these tests, in whole seconds. Claim times are offsets from it and Clock
// reports the same instant, so no result depends on the machine's date.
constexpr int64_t kNow = 1'800'000'000;

// Runs one awaitable on the test's io_context (whose refresh timer never lets run() return).
template <class T>
T await(asio::io_context& ioc, asio::awaitable<T> aw) {
  // Filled by the completion handler, and at the same time the loop's sign that the coroutine is
  // done. The handler holds it by reference, which works because this function stays in its loop
  // until the handler has run.
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    // Thrown inside a handler, the exception leaves through run_one() below and so reaches the
    // test that called await().
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // Handlers run one at a time because run() would not return while a verifier's refresh timer is
  // pending. Other work on the context, such as a refresh that falls due, moves forward here too.
  while (!out) {
    // A context that ran out of work stops itself; this one is used again and again.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  return std::move(*out);
}

// A Config with just the three required fields set and the rest at their defaults; the
// construction test leaves one of them empty at a time.
Config cfgOf(std::string issuer, std::string audience, std::string url) {
  Config c;
  c.Issuer = std::move(issuer);
  c.Audience = std::move(audience);
  c.JWKSURL = std::move(url);
  return c;
}

// The time source handed to the verifiers. It starts at kNow in nanoseconds, 1.8e18, which still
// fits a signed 64-bit integer (limit about 9.2e18).
struct Clock {
  base::Time t = base::Time::FromUnixNanos(kNow * 1'000'000'000);
  // The returned function reads t at each call and holds a pointer to this Clock, so the Clock
  // must stay alive and in place as long as a verifier may ask for the time.
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
};

// A payload that passes with the default configuration: expiry ten minutes ahead, issue time ten
// seconds back. `extra` is one or more further members without a leading comma:
// claims(R"("nbf":5)") ends in "iat":1799999990,"nbf":5}. Doubled braces are fmt's escape for a
// literal brace.
std::string claims(std::string extra = "") {
  return fmt::format(R"({{"iss":"https://idp.example","aud":"halyx","sub":"alice","exp":{},"iat":{}{}}})",
                     kNow + 600, kNow - 10, extra.empty() ? "" : "," + extra);
}

// Each test gets its own io_context and clock. The helpers hide the coroutines: a test body is
// plain sequential code, and background work of a verifier proceeds just while a helper or the
// test itself runs ioc_.
class VerifierTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without jose reports skipped
  // tests instead of failed ones.
  void SetUp() override {
    if (auto why = testsupport::JoseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Makes keys and tokens with jose; fails the test when it cannot.
  testsupport::JoseOutput jose(const std::string& request) {
    auto out = testsupport::RunJose(request);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After an error the
    // test is marked failed but goes on with the output it got.
    EXPECT_EQ(out.error, "");
    return out;
  }

  // Waits until NewVerifier has finished, the first key fetch included, so a bad key set comes
  // back here as an error. Tests that want the verifier before its keys use buildInBackground().
  base::Result<std::shared_ptr<const Verifier>> build(const std::string& url,
                                                      base::Duration ttl = 1h,
                                                      std::vector<std::string> scopes = {},
                                                      std::string principalClaim = "",
                                                      bool allowWithoutExpiry = false) {
    // The members are given by position and must follow the order of declaration in Config.
    // Several neighbours are strings, so a swapped pair would still compile.
    Config cfg{"https://idp.example", "halyx", url, std::move(scopes), ttl, {},
               std::move(principalClaim), "", allowWithoutExpiry};
    net::HttpClientOptions copts;
    // Short enough for the hanging server below, long enough for a 10 MiB reply on a busy machine.
    copts.overall_timeout = 2s;
    copts.response_header_timeout = 2s;
    // The verifier runs on the fixture's context and reads the fixture's clock, so it must not be
    // used after the fixture is gone. Each verifier has its own HTTP client.
    VerifierOptions opts{ioc_.get_executor(), std::make_shared<net::HttpClient>(copts), clock_.fn()};
    return await(ioc_, NewVerifier(std::move(cfg), std::move(opts)));
  }

  // Built at once, the first key set fetched in the background, retries after `retry`.
  std::shared_ptr<const Verifier> buildInBackground(const std::string& url, base::Duration retry) {
    // The refresh interval is an hour, so repeated fetches within a test's few seconds come from
    // the retry backoff and not from the regular refresh.
    Config cfg{"https://idp.example", "halyx", url, {}, 1h, {}, "", ""};
    net::HttpClientOptions copts;
    copts.overall_timeout = 2s;
    VerifierOptions opts{ioc_.get_executor(), std::make_shared<net::HttpClient>(copts),
                         clock_.fn()};
    // Makes NewVerifier return without waiting for the key set; the caller can see a verifier that
    // has no keys yet.
    opts.fetch_in_background = true;
    opts.retry_backoff = retry;
    auto v = await(ioc_, NewVerifier(std::move(cfg), std::move(opts)));
    EXPECT_TRUE(v) << v.error().message();
    // Null after a failed build, which the EXPECT above has already reported. Callers must check
    // the pointer before they use it.
    return v ? *v : nullptr;
  }

  // Drives the context until the answer is there, including the time Verify spends waiting on a
  // key fetch.
  base::Result<Identity> verify(const Verifier& v, std::string token) {
    return await(ioc_, v.Verify(std::move(token)));
  }

  // Shared by all verifiers of a test: running it for one of them also advances the refresh tasks
  // of the others.
  asio::io_context ioc_;
  Clock clock_;
};

// The sentinel an answer carries, null when accepted.
const base::Sentinel* idOf(const base::Result<Identity>& r) { return r ? nullptr : r.error().id(); }

// One key per algorithm and two tokens per key, twenty in all, must pass against a single fetched
// set.
TEST_F(VerifierTest, EveryAcceptedAlgorithm) {
  const std::vector<std::string> algs = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                         "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  std::string keys, tokens;
  for (const auto& a : algs) {
    // The kid is the algorithm's own name, so a failure message points straight to the algorithm.
    // The first argument puts a comma before each entry but the first.
    keys += fmt::format(R"({}{{"kid":"{}","alg":"{}"}})", keys.empty() ? "" : ",", a, a);
    // One token names its kid, one leaves it out (the keys of a matching type are tried).
    tokens += fmt::format(R"({}{{"name":"{}","key":"{}","claims":{}}},)"
                          R"({{"name":"{}-nokid","key":"{}","kid":null,"claims":{}}})",
                          tokens.empty() ? "" : ",", a, a, claims(), a, a, claims());
  }
  auto out = jose(R"({"keys":[)" + keys + R"(],"tokens":[)" + tokens + "]}");
  JWKSServer jwks(out.jwks);
  auto v = build(jwks.URL());
  ASSERT_TRUE(v) << v.error().message();
  for (const auto& [name, token] : out.tokens) {
    auto id = verify(**v, token);
    EXPECT_TRUE(id) << name << ": " << (id ? "" : id.error().message());
  }
  // The fetch made by build() is the one counted. Tokens without a kid must be settled from the
  // cached keys and not cause another request.
  EXPECT_EQ(jwks.Fetches(), 1u);
}

TEST_F(VerifierTest, Claims) {
  auto c = [](std::string extra) { return claims(std::move(extra)); };
  // For rows that need their own issuer, audience or expiry. `iss` and `aud` are JSON text, quotes
  // included, so a list can be passed as well as a string. Unlike in claims(), `extra` must bring
  // its own leading comma.
  auto at = [](std::string iss, std::string aud, int64_t exp, std::string extra = "") {
    return fmt::format(R"({{"iss":{},"aud":{},"sub":"alice","exp":{}{}}})", iss, aud, exp, extra);
  };
  struct Case {
    std::string name, claims;
    // Compared by address through idOf(); null means the token must be accepted.
    const base::Sentinel* err;
    std::string message;  // the whole error text, when it matters
  };
  // The two expiry rows bracket the leeway: 20 s past is accepted, 40 s past is refused. A future
  // nbf falls under ErrTokenExpired, a future iat under ErrInvalidToken. The "no audience" row
  // also lacks exp and still has to answer ErrBadAudience, which fixes which of the two problems
  // is reported.
  const std::vector<Case> cases = {
      {"plain", c(""), nullptr, ""},
      {"audience in a list", at(R"("https://idp.example")", R"(["x","halyx"])", kNow + 60), nullptr, ""},
      {"expired 20 s ago, within the leeway", at(R"("https://idp.example")", R"("halyx")", kNow - 20), nullptr, ""},
      {"expired 40 s ago", at(R"("https://idp.example")", R"("halyx")", kNow - 40), &ErrTokenExpired,
       "oauth: token expired: token is expired"},
      {"nbf a minute ahead", c(fmt::format(R"("nbf":{})", kNow + 60)), &ErrTokenExpired, ""},
      {"iat a minute ahead",
       at(R"("https://idp.example")", R"("halyx")", kNow + 60, fmt::format(R"(,"iat":{})", kNow + 60)),
       &ErrInvalidToken, "oauth: invalid token: token used before issued"},
      {"other audience", at(R"("https://idp.example")", R"("other")", kNow + 60), &ErrBadAudience,
       "oauth: bad audience: token has invalid audience"},
      {"no audience", R"({"iss":"https://idp.example"})", &ErrBadAudience, ""},
      {"other issuer", at(R"("https://evil.example")", R"("halyx")", kNow + 60), &ErrBadIssuer,
       "oauth: bad issuer: token has invalid issuer"},
      {"exp a string", R"({"iss":"https://idp.example","aud":"halyx","exp":"9999999999"})",
       &ErrInvalidToken, "oauth: invalid token: exp is not an integer"},
      {"aud an object", R"({"iss":"https://idp.example","aud":{"a":"halyx"}})", &ErrInvalidToken, ""},
      {"iss a number", R"({"iss":7,"aud":"halyx"})", &ErrInvalidToken, ""},
  };
  std::string tokens;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index serves as token name, so that the loop below finds the token of its row. The
    // payload travels as a quoted JSON string, which preserves its exact spelling; as a nested
    // object, a wrong type or odd number could be changed on the way.
    tokens += fmt::format(R"({}{{"name":"{}","key":"k","raw":{}}})", i == 0 ? "" : ",", i,
                          boost::json::serialize(boost::json::value(cases[i].claims)));
  }
  auto out = jose(R"({"keys":[{"kid":"k","alg":"RS256"}],"tokens":[)" + tokens + "]}");
  JWKSServer jwks(out.jwks);
  auto v = build(jwks.URL());
  ASSERT_TRUE(v) << v.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    auto r = verify(**v, out.tokens[std::to_string(i)]);
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one it
    // was.
    EXPECT_EQ(idOf(r), tc.err) << tc.name << ": " << (r ? "accepted" : r.error().message());
    // An accepted token has no error to read, hence the second condition.
    if (!tc.message.empty() && !r) {
      EXPECT_EQ(r.error().message(), tc.message) << tc.name;
    }
  }
}

// Time claims are whole seconds in 64 bits, and a token must expire unless the operator says
// otherwise; a value that is no such integer is refused either way.
TEST_F(VerifierTest, ExpiryAndTimeClaimTypes) {
  // Left open on purpose: each row adds its own members and the closing brace.
  const std::string head = R"({"iss":"https://idp.example","aud":"halyx")";
  // Begins with a comma so it can follow `head` directly. Rows about nbf and iat add it to keep a
  // missing exp from being the reason for refusal.
  const std::string exp = fmt::format(R"(,"exp":{})", kNow + 60);
  struct Case {
    std::string name, claims;
    const base::Sentinel* err;         // allow_tokens_without_expiry false (the default)
    const base::Sentinel* errAllowed;  // allow_tokens_without_expiry true
  };
  // The two verdicts differ just in the rows without exp: the option lifts the need for the claim,
  // not the checks on one that is present. Notation counts as well as value, so a whole number
  // written with .0 is refused. The upper bound is exact: 9223372036854775807 passes and one more
  // is refused, so the leeway must be applied without overflowing at the top of the range. A
  // negative nbf is a valid time long past.
  const std::vector<Case> cases = {
      {"no exp", head + "}", &ErrInvalidToken, nullptr},
      {"no exp, nbf and iat past", head + fmt::format(R"(,"nbf":{0},"iat":{0}}})", kNow - 10),
       &ErrInvalidToken, nullptr},
      {"exp 1e999", head + R"(,"exp":1e999})", &ErrInvalidToken, &ErrInvalidToken},
      {"exp a fraction", head + fmt::format(R"(,"exp":{}.5}})", kNow + 60), &ErrInvalidToken,
       &ErrInvalidToken},
      {"exp written as a float", head + fmt::format(R"(,"exp":{}.0}})", kNow + 60), &ErrInvalidToken,
       &ErrInvalidToken},
      {"exp a string", head + fmt::format(R"(,"exp":"{}"}})", kNow + 60), &ErrInvalidToken,
       &ErrInvalidToken},
      {"exp 2^63", head + R"(,"exp":9223372036854775808})", &ErrInvalidToken, &ErrInvalidToken},
      {"exp int64 max", head + R"(,"exp":9223372036854775807})", nullptr, nullptr},
      {"exp in the past beyond the leeway", head + fmt::format(R"(,"exp":{}}})", kNow - 40),
       &ErrTokenExpired, &ErrTokenExpired},
      {"nbf a fraction", head + exp + fmt::format(R"(,"nbf":{}.5}})", kNow - 10), &ErrInvalidToken,
       &ErrInvalidToken},
      {"nbf 1e999", head + exp + R"(,"nbf":-1e999})", &ErrInvalidToken, &ErrInvalidToken},
      {"iat a string", head + exp + R"(,"iat":"1"})", &ErrInvalidToken, &ErrInvalidToken},
      {"iat 2^64", head + exp + R"(,"iat":18446744073709551616})", &ErrInvalidToken,
       &ErrInvalidToken},
      {"negative nbf", head + exp + R"(,"nbf":-5})", nullptr, nullptr},
  };
  std::string tokens;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Quoting the payload matters here: 1e999 or a trailing .0 would not survive being read as a
    // number and written again.
    tokens += fmt::format(R"({}{{"name":"{}","key":"k","raw":{}}})", i == 0 ? "" : ",", i,
                          boost::json::serialize(boost::json::value(cases[i].claims)));
  }
  auto out = jose(R"({"keys":[{"kid":"k","alg":"RS256"}],"tokens":[)" + tokens + "]}");
  JWKSServer jwks(out.jwks);
  auto strict = build(jwks.URL());
  ASSERT_TRUE(strict) << strict.error().message();
  // The arguments in between repeat build()'s defaults, to reach the last one. Both verifiers
  // judge the same tokens with the same key, so a different answer can come from the option alone.
  auto lenient = build(jwks.URL(), 1h, {}, "", true);
  ASSERT_TRUE(lenient) << lenient.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    const std::string& token = out.tokens[std::to_string(i)];
    auto r = verify(**strict, token);
    EXPECT_EQ(idOf(r), tc.err) << tc.name << ": " << (r ? "accepted" : r.error().message());
    auto l = verify(**lenient, token);
    EXPECT_EQ(idOf(l), tc.errAllowed) << tc.name << " (allowed without expiry): "
                                      << (l ? "accepted" : l.error().message());
  }
  // The missing claim is named, so an operator can tell it from a bad signature.
  auto r = verify(**strict, out.tokens["0"]);
  // Stops the test if the token was accepted, since error() below needs a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "oauth: invalid token: token has no exp");
}

TEST_F(VerifierTest, IdentityScopesPrincipalGroups) {
  // `extra` is added to the standard claims, `required` and `principalClaim` go into the
  // configuration, and the remaining fields are the expected Identity or error.
  struct Case {
    std::string name, extra;
    std::vector<std::string> required;
    std::string principalClaim;
    std::vector<std::string> scopes, groups;
    std::string principal, clientID;
    std::string err;  // whole message; empty: accepted
  };
  // Repeated spaces in a scope string yield no empty scope, and members of a list that are not
  // strings are dropped. A string in "groups" is one group and is not split at commas. A "scope"
  // of the wrong type gives way to "scp". With {"a","b"} required and "b" granted, the message
  // names "a". The principal comes from the configured claim, then from the client id (client_id
  // or azp); with neither it stays empty and the token is still accepted, with no fallback to sub.
  const std::vector<Case> cases = {
      {"scope string", R"("scope":"read  write","groups":["a",7,"b"])", {}, "", {"read", "write"},
       {"a", "b"}, "oauth:sub:alice", "", ""},
      {"scp list", R"("scp":["read",7,"write"],"groups":"admins,ops")", {}, "", {"read", "write"},
       {"admins,ops"}, "oauth:sub:alice", "", ""},
      {"scope not a string", R"("scope":7,"scp":"x y")", {}, "", {"x", "y"}, {}, "oauth:sub:alice", "", ""},
      {"missing required scope", R"("scope":"b")", {"a", "b"}, "", {}, {}, "", "",
       "oauth: insufficient_scope: missing \"a\""},
      {"email principal", R"("email":"x@example","client_id":"c")", {}, "email", {}, {},
       "oauth:email:x@example", "c", ""},
      {"client principal", R"("client_id":"c")", {}, "email", {}, {}, "oauth:client:c", "c", ""},
      {"azp as client", R"("azp":"p")", {}, "email", {}, {}, "oauth:client:p", "p", ""},
      {"no principal", "", {}, "email", {}, {}, "", "", ""},
  };
  std::string tokens;
  for (size_t i = 0; i < cases.size(); ++i) {
    tokens += fmt::format(R"({}{{"name":"{}","key":"k","raw":{}}})", i == 0 ? "" : ",", i,
                          boost::json::serialize(boost::json::value(claims(cases[i].extra))));
  }
  auto out = jose(R"({"keys":[{"kid":"k","alg":"ES256"}],"tokens":[)" + tokens + "]}");
  JWKSServer jwks(out.jwks);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // Required scopes and the principal claim are fixed when a verifier is built, so each row
    // needs its own.
    auto v = build(jwks.URL(), 1h, tc.required, tc.principalClaim);
    ASSERT_TRUE(v) << v.error().message();
    auto r = verify(**v, out.tokens[std::to_string(i)]);
    // A refused token yields no Identity, so the field checks below are passed over.
    if (!tc.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.err);
      EXPECT_TRUE(base::Is(r.error(), ErrInsufficientScope));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Subject, "alice");
    EXPECT_EQ(r->Scopes, tc.scopes);
    EXPECT_EQ(r->Groups, tc.groups);
    EXPECT_EQ(r->Principal, tc.principal);
    EXPECT_EQ(r->ClientID, tc.clientID);
  }
}

// Hostile and broken tokens: every one is an ordinary invalid token.
TEST_F(VerifierTest, BadTokens) {
  // {0} is the ordinary payload and {1} the same with an extra claim, giving two valid signatures
  // over different text. "es as rs" is signed with the EC key but names the RSA key's kid. The key
  // "unpublished" signs a token and is left out of the served set.
  auto out = jose(fmt::format(
      R"({{"keys":[{{"kid":"r","alg":"RS256"}},{{"kid":"e","alg":"ES256"}},{{"kid":"h","alg":"HS256"}},)"
      R"({{"kid":"unpublished","alg":"RS256","publish":false}}],"tokens":[)"
      R"({{"name":"good","key":"r","claims":{0}}},)"
      R"({{"name":"other","key":"r","claims":{1}}},)"
      R"({{"name":"es","key":"e","claims":{0}}},)"
      R"({{"name":"hmac","key":"h","claims":{0}}},)"
      R"({{"name":"es as rs","key":"e","kid":"r","alg":"ES256","claims":{0}}},)"
      R"({{"name":"unknown kid","key":"unpublished","claims":{0}}},)"
      R"({{"name":"duplicate claims","key":"r","raw":"{{\"iss\":\"https://evil.example\",\"iss\":\"https://idp.example\",\"aud\":\"halyx\"}}"}},)"
      R"({{"name":"payload an array","key":"r","raw":"[1,2]"}},)"
      R"({{"name":"payload not JSON","key":"r","raw":"iss=https://idp.example"}}]}})",
      claims(), claims(R"("admin":true)")));
  // The HMAC secret is in the set as an "oct" key: it must be ignored, not used.
  auto doc = boost::json::parse(out.jwks).as_object();
  // It carries the kid of the key that signed the "hmac" token, so a verifier that kept symmetric
  // keys would find it by that name.
  doc["keys"].as_array().push_back(boost::json::parse(R"({"kty":"oct","kid":"h","k":"c2VjcmV0"})"));
  JWKSServer jwks(boost::json::serialize(doc));
  auto v = build(jwks.URL());
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(verify(**v, out.tokens["good"]));

  // The n-th dot-separated piece, counted from 0. For "a.b.c" and n = 1 the start is 2, the next
  // dot is at 3, and the result is "b". For the last piece find() returns npos, and substr() cuts
  // the huge length down to the end of the string.
  auto piece = [](const std::string& t, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = t.find('.', start) + 1;
    return t.substr(start, t.find('.', start) - start);
  };
  const std::string good = out.tokens["good"];
  const std::string sig = piece(good, 2);
  // Encodes whatever text it is given, so headers that are not objects or not JSON can be made
  // too.
  auto header = [](std::string json) { return base::EncodeBase64URL(json); };
  const std::string payload = piece(good, 1);
  // Most rows are put together from pieces of genuine tokens with one part changed, and the
  // unmodified token has been accepted above, so the change is what decides. Four base64url
  // characters stand for three bytes: the short signature loses three, and the ES256 one grows
  // from 64 to 67.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alg none", header(R"({"alg":"none"})") + "." + payload + "."},
      {"alg none with signature", header(R"({"alg":"none","kid":"r"})") + "." + payload + "." + sig},
      {"HMAC with the oct key", out.tokens["hmac"]},
      {"HS256 over the RSA key's public bytes", header(R"({"alg":"HS256","kid":"r"})") + "." + payload + "." + sig},
      {"alg the key cannot make", out.tokens["es as rs"]},
      {"RS256 under an EC key's kid", header(R"({"alg":"RS256","kid":"e"})") + "." + payload + "." + sig},
      {"unknown kid", out.tokens["unknown kid"]},
      {"signature over another payload", piece(good, 0) + "." + piece(out.tokens["other"], 1) + "." + sig},
      {"signature under another header", header(R"({"alg":"RS256","kid":"r","typ":"JWT"})") + "." + payload + "." + sig},
      {"signature too short", piece(good, 0) + "." + payload + "." + sig.substr(0, sig.size() - 4)},
      {"ES256 signature of the wrong length", piece(out.tokens["es"], 0) + "." + piece(out.tokens["es"], 1) + "." +
                                                   piece(out.tokens["es"], 2) + "AAAA"},
      {"not base64url", "a+b.c/d.e=f"},
      {"two pieces", piece(good, 0) + "." + payload},
      {"four pieces", good + ".x"},
      {"header not an object", header("[1]") + "." + payload + "." + sig},
      {"header not JSON", header("{alg:RS256}") + "." + payload + "." + sig},
      {"alg a number", header(R"({"alg":256,"kid":"r"})") + "." + payload + "." + sig},
      {"100 KiB", piece(good, 0) + "." + std::string(100 * 1024, 'A') + "." + sig},
      {"duplicate claims", out.tokens["duplicate claims"]},
      {"payload an array", out.tokens["payload an array"]},
      {"payload not JSON", out.tokens["payload not JSON"]},
      {"critical header", header(R"({"alg":"RS256","kid":"r","crit":["x"],"x":1})") + "." + payload + "." + sig},
  };
  for (const auto& [name, token] : cases) {
    auto r = verify(**v, token);
    // Ends the test at the first token wrongly accepted; error() on the next line needs a failed
    // result.
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidToken)) << name << ": " << r.error().message();
  }
  // An empty string is told apart from a malformed token by its own message.
  auto empty = verify(**v, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "oauth: no token");
}

// The key set: rotation through one early fetch per interval, the last good set kept when the
// server fails or hangs, oversize replies refused, the background task gone with the verifier.
TEST_F(VerifierTest, KeySetCache) {
  auto out = jose(fmt::format(
      R"({{"keys":[{{"kid":"old","alg":"RS256"}},{{"kid":"new","alg":"ES256"}},{{"kid":"newer","alg":"EdDSA"}}],)"
      R"("tokens":[{{"name":"old","key":"old","claims":{0}}},{{"name":"new","key":"new","claims":{0}}},)"
      R"({{"name":"newer","key":"newer","claims":{0}}}]}})",
      claims()));
  auto all = boost::json::parse(out.jwks).as_object();
  // A key set holding the chosen keys alone. The indexes follow the order of the request above: 0
  // is "old", 1 is "new", 2 is "newer".
  auto only = [&](std::vector<size_t> idx) {
    boost::json::array keys;
    for (size_t i : idx) keys.push_back(all["keys"].as_array()[i]);
    return boost::json::serialize(boost::json::object{{"keys", keys}});
  };
  JWKSServer jwks(only({0}));
  // An hour between refreshes keeps the periodic task out of the fetch counts checked below.
  auto v = build(jwks.URL(), 1h);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(verify(**v, out.tokens["old"]));
  // Rotation: an unknown kid fetches once early, and only once per interval.
  jwks.Serve(only({1}));
  EXPECT_TRUE(verify(**v, out.tokens["new"]));
  // One fetch by build() and one early fetch for the unknown kid.
  EXPECT_EQ(jwks.Fetches(), 2u);
  jwks.Serve(only({2}));
  // The server already offers this key, but the early fetch of the interval is spent. The tokens
  // are refused without a request, so a stream of unknown kids cannot turn into a stream of
  // fetches.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(verify(**v, out.tokens["newer"]));
  EXPECT_EQ(jwks.Fetches(), 2u);

  // Background refresh at a short interval: failures and hangs keep the last good set.
  jwks.Serve(only({0}));
  auto fast = build(jwks.URL(), 100ms);
  ASSERT_TRUE(fast);
  // Taken after the build, so the targets below count just the fetches that follow it.
  const size_t base = jwks.Fetches();
  // Runs the context in short slices until the server has counted that many fetches. The deadline
  // turns a refresh task that has stopped into a failed check instead of an endless loop.
  auto runUntil = [&](size_t fetches) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (jwks.Fetches() < fetches && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_for(20ms);
    }
    // The server may count a request before the verifier has dealt with the reply; the extra time
    // lets the reply arrive.
    ioc_.run_for(50ms);
  };
  jwks.Fail(500);
  runUntil(base + 2);
  EXPECT_TRUE(verify(**fast, out.tokens["old"]));
  // Longer than the client's limit of 2 s, so the fetch ends in a timeout.
  jwks.Hang(4s);
  runUntil(base + 3);
  EXPECT_TRUE(verify(**fast, out.tokens["old"]));
  // 2 << 20 bytes is 2 MiB. A reply of that size must be refused without displacing the stored
  // keys.
  jwks.Oversize(2 << 20);
  runUntil(base + 5);
  EXPECT_TRUE(verify(**fast, out.tokens["old"]));
  jwks.Serve(only({1}));
  // Counted from the present value, because runUntil() runs in slices and can go past its target.
  runUntil(jwks.Fetches() + 2);
  EXPECT_TRUE(verify(**fast, out.tokens["new"]));
  // A successful fetch replaces the whole set, so a key the server has withdrawn stops working.
  EXPECT_FALSE(verify(**fast, out.tokens["old"]));

  // The refresh tasks end with their verifiers: nothing is left to run.
  v->reset();
  fast->reset();
  // A context that ran out of work stays stopped, and run_for() would then return at once and
  // prove nothing.
  ioc_.restart();
  const auto start = std::chrono::steady_clock::now();
  // Returns early when no work is left. A refresh timer still waiting for its hour would hold it
  // for the full 5 s and fail the check below.
  ioc_.run_for(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a refresh task outlived its verifier";
}

// Built without waiting for the key set: during an outage tokens are refused as invalid, retries
// back off, and the first successful one lets tokens in. A token that arrives while the first
// fetch runs waits for it.
TEST_F(VerifierTest, KeySetOutageAtFirstFetch) {
  // Set up before the verifier exists, so that the lines of its first fetch are captured too.
  testsupport::LogCapture log;
  auto out = jose(fmt::format(
      R"({{"keys":[{{"kid":"k","alg":"ES256"}}],"tokens":[{{"name":"t","key":"k","claims":{}}}]}})",
      claims()));
  JWKSServer jwks;
  jwks.Fail(503);
  const std::string url = jwks.URL().insert(std::string_view("http://").size(), "ops:s3cret@");
  auto v = buildInBackground(url, 20ms);
  ASSERT_TRUE(v);
  EXPECT_EQ(jwks.Fetches(), 0u) << "the build waited for the key set";
  // This call is what runs the context after the build, so the first fetch takes place while the
  // token waits. The fetch fails, and the answer is an ordinary invalid token.
  auto refused = verify(*v, out.tokens["t"]);
  EXPECT_EQ(idOf(refused), &ErrInvalidToken);
  EXPECT_FALSE(v->HasKeys());
  const std::string masked = "http://ops:<redacted>@" + jwks.URL().substr(7);
  EXPECT_EQ(v->KeySetName(), masked);
  // Retries: 20, 40, 80 ms...; the next ones come sooner than the hour of the refresh interval.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (jwks.Fetches() < 4 && std::chrono::steady_clock::now() < deadline) ioc_.run_for(10ms);
  EXPECT_GE(jwks.Fetches(), 4u);
  EXPECT_EQ(idOf(verify(*v, out.tokens["t"])), &ErrInvalidToken);
  const auto failed = log.With("WARN jwks fetch failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("url=" + masked), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("server returned 503"), std::string::npos) << failed[0];
  // Searches the whole capture, not just the failure lines looked at above.
  EXPECT_EQ(log.Count("s3cret"), 0);

  jwks.Serve(out.jwks);
  while (!v->HasKeys() && std::chrono::steady_clock::now() < deadline) ioc_.run_for(10ms);
  EXPECT_TRUE(verify(*v, out.tokens["t"])) << "no retry succeeded";

  // A slow first fetch holds tokens back until it ends, not the build.
  jwks.Hang(300ms, out.jwks);
  // The server answers with the good set after 300 ms, well inside the client's 2 s, so this first
  // fetch is slow but succeeds.
  auto slow = buildInBackground(jwks.URL(), 20ms);
  ASSERT_TRUE(slow);
  // The build came back before the reply, so the token can pass just because Verify waits for the
  // running fetch.
  EXPECT_TRUE(verify(*slow, out.tokens["t"]));
}

// The key-set URL may carry a password or a token; the log shows neither.
TEST_F(VerifierTest, LogLinesMaskTheKeySetURL) {
  testsupport::LogCapture logs;
  // The EC key makes the set usable, so the build succeeds. The symmetric key is there to be
  // skipped, which produces the first of the two log lines examined below.
  JWKSServer jwks(
      R"({"keys":[{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},{"kty":"oct","k":"c2VjcmV0"}]})");
  // One secret in the user info and one in the query, the two places where the log must mask a
  // value.
  const std::string url = "http://halyx:s3cret-pw@" + jwks.URL().substr(7) + "?token=t0ken";
  // A refresh every 100 ms brings the failing fetch about soon after the server is switched to
  // errors.
  auto v = build(url, 100ms);
  ASSERT_TRUE(v) << v.error().message();
  jwks.Fail(500);
  const size_t fetched = jwks.Fetches();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the log line and not for the fetch count, since the line is written after the server
  // has answered.
  while (logs.Count("jwks fetch failed") == 0 && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_for(20ms);
  }
  EXPECT_GT(jwks.Fetches(), fetched);
  // User name and parameter name remain, so an operator can still recognise the URL.
  const std::string masked = "http://halyx:<redacted>@" + jwks.URL().substr(7) + "?token=<redacted>";
  // One line comes from reading the keys and the other from a failed fetch; each has to mask the
  // URL.
  for (const char* message : {"jwks key skipped", "jwks fetch failed"}) {
    const auto lines = logs.With(message);
    ASSERT_FALSE(lines.empty()) << message << "\n" << logs.All();
    EXPECT_NE(lines[0].find(masked), std::string::npos) << lines[0];
  }
  EXPECT_EQ(logs.All().find("s3cret-pw"), std::string::npos) << logs.All();
  EXPECT_EQ(logs.All().find("t0ken"), std::string::npos) << logs.All();
  // Drops the verifier and gives its refresh task time to end while the server and the log capture
  // still exist.
  v->reset();
  ioc_.restart();
  ioc_.run_for(200ms);
}

TEST_F(VerifierTest, Construction) {
  JWKSServer jwks;
  // `arrange` puts the server into the state for the row. `want` is compared as a prefix.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // All rows share one server, and each arrange step replaces the behaviour left by the one
  // before. Where `want` ends in a colon and a space, the detail that follows is left open. The 4
  // s hang outlasts the client's 2 s limit.
  const std::vector<Case> cases = {
      {"not JSON", [&] { jwks.Serve("<html>"); }, "oauth: prime jwks: key set is not JSON"},
      {"no keys", [&] { jwks.Serve(R"({"keys":[]})"); }, "oauth: prime jwks: key set has no usable key (empty)"},
      {"missing members", [&] { jwks.Serve(R"({"keys":[{"kty":"RSA","e":"AQAB"}]})"); },
       "oauth: prime jwks: key set has no usable key (keys[0]: missing \"n\")"},
      {"unknown kty", [&] { jwks.Serve(R"({"keys":[{"kty":"XYZ"}]})"); },
       "oauth: prime jwks: key set has no usable key (keys[0]: unsupported key type XYZ)"},
      {"only a symmetric key", [&] { jwks.Serve(R"({"keys":[{"kty":"oct","k":"c2VjcmV0"}]})"); },
       "oauth: prime jwks: key set has no usable key (keys[0]: symmetric key ignored)"},
      {"10 MiB", [&] { jwks.Oversize(10 << 20); }, "oauth: prime jwks: read key set: "},
      {"server error", [&] { jwks.Fail(503); }, "oauth: prime jwks: fetch key set: server returned 503"},
      {"hangs", [&] { jwks.Hang(4s); }, "oauth: prime jwks: fetch key set: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto v = build(jwks.URL());
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().message().starts_with(c.want)) << c.name << ": " << v.error().message();
  }
  // A short RSA key is skipped; the set needs another to be usable.
  auto weak = jose(R"({"keys":[{"kid":"w","alg":"RS256","modulusLength":1024}],"tokens":[]})");
  // The weak key is the sole key of this set, so skipping it shows up as a failed build whose
  // message gives the reason.
  jwks.Serve(weak.jwks);
  auto v = build(jwks.URL());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "oauth: prime jwks: key set has no usable key (keys[0]: RSA key of 1024 bits refused)");
  // Each row leaves one required setting empty. The error names that setting and not the fetch, so
  // the unusable URL "u" does not matter.
  const std::vector<std::pair<Config, std::string>> configs = {
      {cfgOf("", "a", "u"), "oauth: issuer required"},
      {cfgOf("i", "", "u"), "oauth: audience required"},
      {cfgOf("i", "a", ""), "oauth: jwks_url required"},
  };
  for (const auto& [cfg, want] : configs) {
    auto r = await(ioc_, NewVerifier(cfg, {ioc_.get_executor()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  // A loopback port where no server is expected. Just the prefix is compared, since the rest of
  // the text depends on the system.
  auto unreachable = await(ioc_, NewVerifier(cfgOf("i", "a", "http://127.0.0.1:1/jwks"), {ioc_.get_executor()}));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("oauth: prime jwks: ")) << unreachable.error().message();
}

// The examples of the JWS and EdDSA standards verify with their published keys.
TEST(JWSExamples, PublishedVectors) {
  // A plain TEST without the fixture: it needs neither jose nor a server, so it also runs on
  // machines where the tests above are skipped.
  struct Case {
    std::string name, jwk, alg, token;
  };
  const std::vector<Case> cases = {
      {"RS256 (RFC 7515 A.2)",
       R"({"kty":"RSA","e":"AQAB","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ"})",
       "RS256",
       "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
       "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKB"
       "YNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6Bf"
       "I7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw"},
      {"ES256 (RFC 7515 A.3)",
       R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})",
       "ES256",
       "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
       "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q"},
      {"Ed25519 (RFC 8037 A.4)",
       R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})", "EdDSA",
       "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
       "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg"},
  };
  // Works one level below the verifier, on key parsing and signature checks alone. Issuer,
  // audience and expiry are not looked at, so the age of the examples does not matter.
  for (const auto& c : cases) {
    auto set = ParseKeySet(R"({"keys":[)" + c.jwk + "]}");
    ASSERT_TRUE(set) << c.name << ": " << set.error().message();
    // The last dot separates the signature from the signed text. In "a.b.c" it is at 3, so "a.b"
    // is the input and "c" the signature.
    const size_t d2 = c.token.rfind('.');
    auto sig = base::DecodeBase64URL(std::string_view(c.token).substr(d2 + 1));
    ASSERT_TRUE(sig) << c.name;
    const Alg alg = *AlgFromName(c.alg);
    const std::string input = c.token.substr(0, d2);
    EXPECT_TRUE(VerifySignature(set->keys[0], alg, input, *sig)) << c.name;
    // One changed byte of the input, and the signature no longer fits.
    std::string changed = input;
    // The signature covers the encoded characters themselves, so flipping the lowest bit of one is
    // enough: in the RS256 row the last but one turns from 'f' into 'g'.
    changed[changed.size() - 2] ^= 1;
    EXPECT_FALSE(VerifySignature(set->keys[0], alg, changed, *sig)) << c.name;
  }
}

}  // namespace
}  // namespace halyx::oauth
