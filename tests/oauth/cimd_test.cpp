// The client metadata fetcher: the document's checks, the cache, shared fetches, and the egress
// guard refusing every non-public destination before a connection is made.
#include "oauth/cimd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netsec/guard.h"
#include "support/mock_upstream.h"

namespace halyx::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::MockReply;
using testsupport::MockUpstream;
using testsupport::RecordedRequest;

base::Result<ClientMetadata> fetch(const CIMDFetcher& f, std::string url) {
  asio::io_context ioc;
  std::optional<base::Result<ClientMetadata>> out;
  asio::co_spawn(ioc, f.Fetch(std::move(url)),
                 [&](std::exception_ptr e, base::Result<ClientMetadata> r) {
                   if (e) std::rethrow_exception(e);
                   out.emplace(std::move(r));
                 });
  ioc.run();
  return std::move(*out);
}

struct Clock {
  base::Time t = base::Time::FromUnixNanos(1'800'000'000'000'000'000);
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
};

// The fetcher's own client settings, but reaching the test server on loopback over plain HTTP:
// only 127.0.0.1 at the server's port passes, every other destination meets the real guard.
std::shared_ptr<net::HttpClient> loopbackClient(const CIMDConfig& cfg, uint16_t port) {
  net::HttpClientOptions o = CIMDClientOptions(cfg);
  o.https_only = false;
  o.dial_hook = [port](std::string_view ip, unsigned short p) -> base::Status {
    if (ip == "127.0.0.1" && p == port) return base::Ok();
    return netsec::DenyPrivateControl(ip, p);
  };
  return std::make_shared<net::HttpClient>(o);
}

MockReply doc(std::string body, std::string type = "application/json") {
  MockReply r;
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

TEST(CIMD, Documents) {
  MockUpstream server;
  const std::string base = server.URL();
  const CIMDConfig cfg{.Timeout = 2s, .MaxBodyBytes = 200};
  auto f = NewCIMDFetcher(cfg, {loopbackClient(cfg, server.Port())});
  auto self = [&](const std::string& path, std::string extra = "") {
    return fmt::format(R"({{"client_id":"{}{}","client_name":"Tool"{}}})", base, path, extra);
  };
  auto padded = [&](const std::string& path, size_t size) {
    std::string d = self(path, R"(,"x":")");
    d += std::string(size - d.size() - 2, 'x') + "\"}";
    return d;
  };
  struct Case {
    std::string path;
    MockReply reply;
    std::string err;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"/ok", doc(self("/ok", R"(,"REDIRECT_URIS":["https://a/cb"],"Logo_Uri":"https://a/l","extra":{"n":1})")), ""},
      {"/charset", doc(self("/charset"), "Application/JSON; charset=utf-8"), ""},
      {"/exact", doc(padded("/exact", 200)), ""},
      {"/plain", doc(self("/plain"), "text/plain"),
       "cimd: unexpected content-type \"text/plain\" (want application/json)"},
      {"/big", doc(padded("/big", 201)), "cimd: response body exceeds 200 byte limit"},
      {"/notjson", doc("{client_id:"), "cimd: parse JSON: "},
      {"/array", doc("[]"), "cimd: parse JSON: "},
      {"/wrongtype", doc(R"({"client_id":7})"), "cimd: parse JSON: "},
      {"/noid", doc(R"({"client_name":"x"})"), "cimd: document missing required client_id field"},
      {"/other", doc(self("/elsewhere")),
       "cimd: client_id \"" + base + "/elsewhere\" does not match the document URL"},
      {"/missing", [] { MockReply r; r.status = 404; return r; }(), "cimd: server returned 404 Not Found"},
      {"/moved", [&] { MockReply r; r.status = 301; r.headers = {{"Location", base + "/ok"}}; return r; }(),
       "cimd: client_id \"" + base + "/ok\" does not match the document URL"},
      {"/to-private", [] { MockReply r; r.status = 302; r.headers = {{"Location", "http://10.0.0.1/x"}}; return r; }(),
       "netsec: blocked outbound dial to non-public address 10.0.0.1:80"},
      {"/to-mapped", [&] {
         MockReply r;
         r.status = 302;
         r.headers = {{"Location", fmt::format("http://[::ffff:127.0.0.1]:{}/ok", server.Port())}};
         return r;
       }(), fmt::format("netsec: blocked outbound dial to non-public address [::ffff:127.0.0.1]:{}", server.Port())},
  };
  server.SetScript([&](const RecordedRequest& req) {
    for (const auto& c : cases) {
      if (req.target == c.path) return c.reply;
    }
    return MockReply{};
  });
  for (const auto& c : cases) {
    auto r = fetch(*f, base + c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->ClientName, "Tool");
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.path << ": " << r.error().message();
  }
  auto ok = fetch(*f, base + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->RedirectURIs, std::vector<std::string>{"https://a/cb"});
  EXPECT_EQ(ok->LogoURI, "https://a/l");
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Accept"), "application/json");
}

TEST(CIMD, CacheAndSharedFetches) {
  MockUpstream server;
  const std::string base = server.URL();
  Clock clock;
  const CIMDConfig cfg{.Timeout = 2s, .CacheTTL = 60s, .MaxEntries = 2};
  auto f = NewCIMDFetcher(cfg, {loopbackClient(cfg, server.Port()), clock.fn()});
  server.SetScript([&](const RecordedRequest& req) {
    if (req.target == "/broken") return doc("nope");
    MockReply r = doc(fmt::format(R"({{"client_id":"{}{}"}})", base, req.target));
    if (req.target == "/slow") r.head_delay = 300ms;
    return r;
  });
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.target == path ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(fetch(*f, base + "/a"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  EXPECT_EQ(count("/a"), 1u);
  clock.t = clock.t.Add(61s);
  ASSERT_TRUE(fetch(*f, base + "/a"));
  EXPECT_EQ(count("/a"), 2u);
  // Least recently used goes first: /a was used after /b, so /c pushes /b out.
  ASSERT_TRUE(fetch(*f, base + "/b"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  ASSERT_TRUE(fetch(*f, base + "/c"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  EXPECT_EQ(count("/a"), 2u);
  ASSERT_TRUE(fetch(*f, base + "/b"));
  EXPECT_EQ(count("/b"), 2u);
  // A failure is remembered for a short while, then tried again.
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_EQ(count("/broken"), 1u);
  clock.t = clock.t.Add(kCIMDFailureTTL + 1s);
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_EQ(count("/broken"), 2u);

  // Many requests needing one document at once share one fetch.
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto r = co_await f->Fetch(base + "/slow");
      ok += r ? 1 : 0;
    }, asio::detached);
  }
  ioc.run();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(count("/slow"), 1u);
}

// The fetcher's own client: nothing non-public is ever connected to, whatever the spelling, and
// only https is spoken.
TEST(CIMD, GuardRefusesBeforeConnecting) {
  MockUpstream server;
  const std::string port = std::to_string(server.Port());
  auto f = NewCIMDFetcher({.Timeout = 2s});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.0.0.1:" + port + "/d", "127.0.0.1:" + port},
      {"https://localhost:" + port + "/d", ":" + port},
      {"https://2130706433:" + port + "/d", "127.0.0.1:" + port},
      {"https://0x7f.1:" + port + "/d", "127.0.0.1:" + port},
      {"https://017700000001:" + port + "/d", "127.0.0.1:" + port},
      {"https://127.1:" + port + "/d", "127.0.0.1:" + port},
      {"https://[::ffff:127.0.0.1]:" + port + "/d", "[::ffff:127.0.0.1]:" + port},
      {"https://[::1]:" + port + "/d", "[::1]:" + port},
      {"https://10.0.0.1/d", "10.0.0.1:443"},
      {"https://169.254.169.254/latest", "169.254.169.254:443"},
      {"https://100.64.0.1/d", "100.64.0.1:443"},
      {"https://[::ffff:a00:1]/d", "[::ffff:10.0.0.1]:443"},
      {"https://[64:ff9b::a00:1]/d", "[64:ff9b::a00:1]:443"},
      {"https://0.0.0.0:" + port + "/d", "0.0.0.0:" + port},
  };
  for (const auto& [url, addr] : cases) {
    auto r = fetch(*f, url);
    ASSERT_FALSE(r) << url;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("cimd: fetch " + url + ": ")) << msg;
    EXPECT_NE(msg.find("netsec: blocked outbound dial to non-public address"), std::string::npos) << msg;
    EXPECT_NE(msg.find(addr), std::string::npos) << msg;
  }
  // Plain http is not spoken at all, even to a public address.
  auto plain = fetch(*f, "http://192.0.2.1/d");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message().find("netsec"), std::string::npos) << plain.error().message();
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

}  // namespace
}  // namespace halyx::oauth
