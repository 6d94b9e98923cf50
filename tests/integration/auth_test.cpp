// Black-box tests of caller authentication with API keys: the real gateway, real argon2id hashes,
// every credential shape a client may send, and what the reply, the challenge and the audit log
// say about each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "keyhash/hash.h"
#include "raw_socket.h"
#include "serve_fixture.h"
#include "support/jose.h"
#include "support/jwks_server.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::Reply;
using gatewaytest::ServeTest;

constexpr std::string_view kUnauthorizedBody =
    R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"}})";

// Cheap parameters keep the test fast; the store treats them like any other.
std::string cheapHash(const std::string& plain) {
  auto h = keyhash::HashKeyWith(plain, 64, 1, 1);
  EXPECT_TRUE(h) << h.error().message();
  return h.value_or("");
}

std::string keysConfig(const std::string& extraAuth, const std::string& good,
                       const std::string& expired) {
  return "auth:\n  enabled: true\n" + extraAuth + "  keys:\n" + "    - id: k1\n      hash: \"" +
         cheapHash(good) + "\"\n" + "    - id: old\n      hash: \"" + cheapHash(expired) +
         "\"\n      expires_at: 2020-01-01T00:00:00Z\n";
}

std::string base64url(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int n = 0;
  for (unsigned char c : s) {
    bits = (bits << 8) | c;
    n += 8;
    while (n >= 6) {
      out += kAlphabet[(bits >> (n - 6)) & 63];
      n -= 6;
    }
  }
  if (n > 0) out += kAlphabet[(bits << (6 - n)) & 63];
  return out;
}

class AuthTest : public ServeTest {
 protected:
  // The audit records written so far, parsed.
  std::vector<boost::json::object> records(size_t atLeast) {
    for (int i = 0; i < 250 && auditLines().size() < atLeast; i++) std::this_thread::sleep_for(20ms);
    std::vector<boost::json::object> out;
    for (const auto& l : auditLines()) out.push_back(boost::json::parse(l).as_object());
    return out;
  }
  static std::string str(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

TEST_F(AuthTest, APIKeysInTheAuthorizationHeader) {
  const std::string good = keyhash::NewPlainKey().value();
  const std::string expired = keyhash::NewPlainKey().value();
  const std::string wrong = keyhash::NewPlainKey().value();
  startServing(keysConfig("", good, expired));

  struct Case {
    std::string name;
    std::optional<std::string> header;  // Authorization; absent when empty optional
    std::string result;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "missing"},
      {"blank", "   ", "missing"},
      {"scheme only", "Bearer", "missing"},
      {"scheme and two blanks", "Bearer  ", "missing"},
      {"another scheme", "Basic " + good, "missing"},
      {"no blank after the scheme", "Bearer" + good, "missing"},
      {"wrong key", "Bearer " + wrong, "invalid"},
      {"not shaped like a key", "Bearer hunter2", "invalid"},
      {"60 KiB credential", "Bearer " + std::string(60 * 1024, 'a'), "invalid"},
      // Longer than any header field the server stores: refused before the handler sees it.
      {"100 KiB credential", "Bearer " + std::string(100 * 1024, 'a'), ""},
      {"expired key", "Bearer " + expired, "expired"},
      {"lower-case scheme", "bearer " + good, "ok"},
      {"blanks around", "  BEARER   " + good + "  ", "ok"},
  };
  size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    if (c.header) h.Set("Authorization", *c.header);
    const Reply r = postEcho(h);
    if (c.result.empty()) {
      EXPECT_EQ(r.status, 431);
      EXPECT_EQ(records(want).size(), want);
      continue;
    }
    const auto recs = records(++want);
    ASSERT_EQ(recs.size(), want) << r.status << " " << r.body;
    const auto& rec = recs.back();
    EXPECT_EQ(str(rec, "auth_result"), c.result);
    if (c.result == "ok") {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "");
      EXPECT_EQ(str(rec, "auth_key_id"), "k1");
      EXPECT_EQ(str(rec, "principal"), "key:k1");
      EXPECT_EQ(str(rec, "action"), "allow");
      continue;
    }
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorizedBody);
    EXPECT_EQ(r.headers.Get("WWW-Authenticate"),
              c.result == "missing" ? "Bearer realm=\"halyx\""
                                    : "Bearer realm=\"halyx\", error=\"invalid_token\"");
    EXPECT_EQ(str(rec, "action"), "reject");
    EXPECT_EQ(str(rec, "error_kind"), "unauthorized");
    EXPECT_EQ(str(rec, "principal"), "");
    EXPECT_EQ(str(rec, "method"), "");
  }
  // Only the two accepted requests reached the upstream.
  EXPECT_EQ(upstream_.RequestCount(), 2u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(child_->Stderr().find("authentication is DISABLED"), std::string::npos);
}

// The credential header sent twice: no guess at which one counts. The refusal comes before the
// body is read, and the connection does not carry another request.
TEST_F(AuthTest, CredentialHeaderTwiceIsRefusedAndTheConnectionClosed) {
  const std::string good = keyhash::NewPlainKey().value();
  startServing(keysConfig("", good, keyhash::NewPlainKey().value()));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  auto post = [&](const std::string& headers) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "{}Content-Length: {}\r\n\r\n{}",
                       headers, body.size(), body);
  };
  bool closed = false;
  // A second request follows on the same connection; it must never run.
  const std::string twice = post("Authorization: Bearer " + good + "\r\nauthorization: Bearer x\r\n");
  const std::string got = gatewaytest::rawExchange(port_, twice + twice, 5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 300);
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"bad_request"}})"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_TRUE(closed);
  auto recs = records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(str(recs[0], "action"), "reject");
  EXPECT_EQ(str(recs[0], "error_kind"), "duplicate_credential");
  EXPECT_EQ(str(recs[0], "auth_result"), "");
  // One field whose value holds a comma is one credential, checked as such.
  const std::string comma =
      gatewaytest::rawExchange(port_, post("Authorization: Bearer " + good + ", Bearer x\r\n"
                                           "Connection: close\r\n"), 5s);
  EXPECT_TRUE(comma.starts_with("HTTP/1.1 401 ")) << comma.substr(0, 300);
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(AuthTest, OwnHeaderWithoutScheme) {
  const std::string good = keyhash::NewPlainKey().value();
  startServing(keysConfig("  header: X-Api-Key\n  scheme: \"\"\n", good, keyhash::NewPlainKey().value()));
  const std::vector<std::pair<std::string, int>> cases = {
      {good, 200}, {" " + good + " ", 200}, {"Bearer " + good, 401}};
  for (const auto& [value, status] : cases) {
    net::Headers h;
    h.Set("X-Api-Key", value);
    EXPECT_EQ(postEcho(h).status, status) << value;
  }
  net::Headers h;
  h.Set("Authorization", "Bearer " + good);
  EXPECT_EQ(postEcho(h).status, 401);
  EXPECT_EQ(stop(), 0);
}


// Bearer tokens signed by an independent implementation, beside an API key: every result word,
// the challenge pointing at the metadata document (RFC 9728 path under a public URL with a path
// prefix), the document served there, and the caller's identity in the audit record.
TEST_F(AuthTest, BearerTokens) {
  if (auto why = testsupport::JoseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto claims = [&](std::string iss, std::string aud, int64_t exp, std::string scope,
                    std::string client = "tool-1") {
    return fmt::format(
        R"({{"iss":"{}","aud":"{}","sub":"alice","client_id":"{}","scope":"{}","exp":{},"groups":["eng"]}})",
        iss, aud, client, scope, exp);
  };
  const std::string iss = "https://idp.example";
  auto out = testsupport::RunJose(fmt::format(
      R"({{"keys":[{{"kid":"k","alg":"RS256"}},{{"kid":"rogue","alg":"RS256","publish":false}}],"tokens":[)"
      R"({{"name":"ok","key":"k","claims":{}}},)"
      R"({{"name":"expired","key":"k","claims":{}}},)"
      R"({{"name":"audience","key":"k","claims":{}}},)"
      R"({{"name":"issuer","key":"k","claims":{}}},)"
      R"({{"name":"scope","key":"k","claims":{}}},)"
      R"({{"name":"rogue","key":"rogue","kid":"k","claims":{}}},)"
      R"({{"name":"document client","key":"k","claims":{}}}]}})",
      claims(iss, "halyx", now + 600, "mcp read"), claims(iss, "halyx", now - 3600, "mcp"),
      claims(iss, "other", now + 600, "mcp"), claims("https://evil.example", "halyx", now + 600, "mcp"),
      claims(iss, "halyx", now + 600, "read"), claims(iss, "halyx", now + 600, "mcp"),
      claims(iss, "halyx", now + 600, "mcp read", "https://127.0.0.1:9/client.json")));
  ASSERT_EQ(out.error, "");
  testsupport::JWKSServer jwks(out.jwks);
  const std::string key = keyhash::NewPlainKey().value();
  startServing(keysConfig(fmt::format("  oauth:\n    enabled: true\n    issuer: {}\n    audience: halyx\n"
                                      "    jwks_url: {}\n    required_scopes: [mcp]\n"
                                      "    public_url: https://gw.example.com/tenant/mcp\n"
                                      "    cimd:\n      enabled: true\n      timeout: 1s\n",
                                      iss, jwks.URL()),
                          key, keyhash::NewPlainKey().value()));
  const std::string md = "https://gw.example.com/.well-known/oauth-protected-resource/tenant/mcp";
  // A token-shaped credential of 99 bytes goes to the key store.
  const std::string hdr = base64url(R"({"alg":"RS256"})");
  const std::string short99 = hdr + "." + std::string(99 - hdr.size() - 5, 'p') + ".sig";

  struct Case {
    std::string name, header, result, principal;
  };
  const std::vector<Case> cases = {
      {"token", "Bearer " + out.tokens["ok"], "ok", "oauth:sub:alice"},
      {"api key beside tokens", "Bearer " + key, "ok", "key:k1"},
      {"document client, fetch refused", "Bearer " + out.tokens["document client"], "ok", "oauth:sub:alice"},
      {"missing", "", "missing", ""},
      {"expired", "Bearer " + out.tokens["expired"], "expired", ""},
      {"other audience", "Bearer " + out.tokens["audience"], "bad_audience", ""},
      {"other issuer", "Bearer " + out.tokens["issuer"], "bad_issuer", ""},
      {"scope missing", "Bearer " + out.tokens["scope"], "insufficient_scope", ""},
      {"signed by another key", "Bearer " + out.tokens["rogue"], "invalid", ""},
      {"99-byte token to the key store", "Bearer " + short99, "invalid", ""},
      {"three pieces, not base64url", "Bearer " + std::string(60, '!') + "." + std::string(60, '*') + ".x", "invalid", ""},
  };
  size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    if (!c.header.empty()) h.Set("Authorization", c.header);
    const Reply r = postEcho(h);
    const auto recs = records(++want);
    ASSERT_EQ(recs.size(), want);
    const auto& rec = recs.back();
    EXPECT_EQ(str(rec, "auth_result"), c.result);
    EXPECT_EQ(str(rec, "principal"), c.principal);
    if (c.result == "ok") {
      EXPECT_EQ(r.status, 200) << r.body;
      if (c.principal == "oauth:sub:alice") {
        EXPECT_EQ(str(rec, "scopes"), "mcp read");
        EXPECT_NE(str(rec, "oauth_client_id"), "");
        EXPECT_EQ(str(rec, "oauth_client_name"), "");
      }
      continue;
    }
    // A token short of a scope is not a failed authentication: 403 names what it lacks.
    EXPECT_EQ(r.status, c.result == "insufficient_scope" ? 403 : 401);
    EXPECT_EQ(r.body, kUnauthorizedBody);
    EXPECT_EQ(str(rec, "action"), "reject");
    EXPECT_EQ(str(rec, "error_kind"), "unauthorized");
    std::string challenge = "Bearer realm=\"halyx\", resource_metadata=\"" + md + "\"";
    if (c.result == "insufficient_scope") {
      challenge += ", error=\"insufficient_scope\", scope=\"mcp\"";
    } else if (c.result != "missing") {
      challenge += ", error=\"invalid_token\"";
    }
    EXPECT_EQ(r.headers.Get("WWW-Authenticate"), challenge);
  }
  // The key set was fetched once, at start-up.
  EXPECT_EQ(jwks.Fetches(), 1u);
  for (const std::string path : {"/.well-known/oauth-protected-resource/tenant/mcp",
                                 "/.well-known/oauth-protected-resource"}) {
    const Reply doc = get(path);
    EXPECT_EQ(doc.status, 200) << path;
    EXPECT_EQ(doc.headers.Get("Content-Type"), "application/json");
    auto v = boost::json::parse(doc.body).as_object();
    EXPECT_EQ(str(v, "resource"), "https://gw.example.com/tenant/mcp");
  }
  EXPECT_EQ(stop(), 0);
}

// A key set that does not answer holds up neither the start nor API-key callers; readiness names
// it (and stays ready) until it loads.
TEST_F(AuthTest, HangingKeySetAtStartUp) {
  testsupport::JWKSServer jwks;
  jwks.Hang(30s);
  const std::string key = keyhash::NewPlainKey().value();
  const auto started = std::chrono::steady_clock::now();
  startServing(keysConfig(fmt::format("  oauth:\n    enabled: true\n"
                                      "    issuer: https://idp.example\n"
                                      "    audience: halyx\n    jwks_url: {}\n",
                                      jwks.URL()),
                          key, keyhash::NewPlainKey().value()));
  net::Headers h;
  h.Set("Authorization", "Bearer " + key);
  EXPECT_EQ(postEcho(h).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << child_->Stderr();
  const Reply ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body,
            fmt::format(R"({{"jwks_unavailable":"{}","status":"ok"}})", jwks.URL()) + "\n");
  EXPECT_EQ(stop(), 0);
}

// One POST /mcp with an API key on a fresh connection from `from` (a loopback address, so one
// test can be several clients): the reply's status and its whole text.
struct RawReply {
  int status = -1;
  std::string text;
};

RawReply postKeyFrom(const char* from, int port, const std::string& key) {
  RawReply out;
  const int fd = gatewaytest::connectFrom(from, port);
  if (fd < 0) {
    out.text = std::string("connect failed: ") + std::strerror(errno);
    return out;
  }
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  const std::string req = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nAuthorization: Bearer {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, key, body.size(), body);
  gatewaytest::sendAll(fd, req);
  out.text = gatewaytest::readFor(fd, std::chrono::seconds(30));
  ::close(fd);
  if (out.text.starts_with("HTTP/1.1 ") && out.text.size() >= 12) {
    out.status = std::atoi(out.text.substr(9, 3).c_str());
  }
  return out;
}

// Key checks under load, with hashes of the real cost.
class KeyCheckLoadTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    good_ = keyhash::NewPlainKey().value();
    auto h = keyhash::HashKey(good_);
    ASSERT_TRUE(h) << h.error().message();
    hash_ = *h;
  }
  std::string config() const {
    return "auth:\n  enabled: true\n  keys:\n    - id: k1\n      hash: \"" + hash_ + "\"\n";
  }
  std::string good_;
  std::string hash_;
};

// Wrong but well-formed keys from one address, twenty threads of them within the address's
// input limit, cost that address its own budget: its excess is answered 503 (never 401), and a
// valid key seen for the first time from another address is accepted within a second.
TEST_F(KeyCheckLoadTest, FloodFromOneAddressLeavesOthersServed) {
  startServing(config() +
               "input_rate_limit: {enabled: true, requests_per_second: 200, burst: 200}\n");
  std::atomic<bool> stopFlood{false};
  std::mutex mu;
  std::map<int, int> floodStatuses;
  std::string busyReply;
  std::vector<std::thread> flooders;
  for (int i = 0; i < 20; ++i) {
    flooders.emplace_back([&] {
      while (!stopFlood.load()) {
        RawReply r = postKeyFrom("127.0.0.1", port_, keyhash::NewPlainKey().value());
        std::lock_guard lk(mu);
        ++floodStatuses[r.status];
        if (r.status == 503 && busyReply.empty()) busyReply = r.text;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  // The flooder's budget is spent and its rounds are waiting.
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  const RawReply victim = postKeyFrom("127.0.0.2", port_, good_);
  const auto took = std::chrono::steady_clock::now() - t0;
  stopFlood = true;
  for (auto& t : flooders) t.join();

  EXPECT_EQ(victim.status, 200) << victim.text;
  EXPECT_LT(took, 1s);
  std::string seen;
  for (const auto& [status, n] : floodStatuses) seen += fmt::format(" {}x{}", status, n);
  EXPECT_EQ(floodStatuses.size(), 2u) << seen;
  EXPECT_GT(floodStatuses[503], floodStatuses[401]) << seen;
  // The burst and about two a second after it: the rest never reached a derivation.
  EXPECT_LE(floodStatuses[401], 8 + 2 * 3) << seen;
  EXPECT_NE(busyReply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busyReply;
  EXPECT_EQ(busyReply.find("WWW-Authenticate"), std::string::npos) << busyReply;
  EXPECT_NE(busyReply.find(R"("message":"busy")"), std::string::npos) << busyReply;

  const size_t total = static_cast<size_t>(floodStatuses[401] + floodStatuses[503]) + 1;
  std::map<std::string, int> results;
  for (const auto& rec : records(total)) {
    ++results[str(rec, "auth_result") + "/" + str(rec, "error_kind")];
  }
  EXPECT_EQ(results["busy/auth_busy"], floodStatuses[503]);
  EXPECT_EQ(results["invalid/unauthorized"], floodStatuses[401]);
  EXPECT_EQ(results["ok/"], 1);
  EXPECT_EQ(stop(), 0);
}

// A freshly started gateway under 48 concurrent connections that all present one valid key it
// has not seen yet: one derivation serves them all, and every one is answered 200.
TEST_F(KeyCheckLoadTest, FreshGatewayAcceptsOneNewKeyOnManyConnections) {
  startServing(config());
  constexpr int kConnections = 48;
  std::latch ready(kConnections);
  std::vector<std::future<RawReply>> calls;
  for (int i = 0; i < kConnections; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      ready.arrive_and_wait();
      return postKeyFrom("127.0.0.1", port_, good_);
    }));
  }
  std::map<int, int> statuses;
  for (auto& c : calls) ++statuses[c.get().status];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kConnections}}));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx
