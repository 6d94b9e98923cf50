// The client metadata fetcher: the document's checks, the cache, shared fetches, and the egress
// guard refusing every non-public destination before a connection is made.
#include "oauth/cimd.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netsec/guard.h"
#include "support/mock_upstream.h"
#include "support/process.h"

namespace halyx::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::MockReply;
using testsupport::MockUpstream;
using testsupport::RecordedRequest;

// Runs one fetch to its end on a context of its own. An exception from the coroutine is rethrown
// in the handler and leaves through ioc.run(), so it reaches the test. Otherwise the handler has
// filled out by the time run() returns.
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

// A clock that moves only when a test changes t, so expiry can be tested without sleeping.
struct Clock {
  base::Time t = base::Time::FromUnixNanos(1'800'000'000'000'000'000);
  // The returned function points at this object, so the Clock must stay in place and outlive the
  // fetcher that uses it.
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
};

// The fetcher's own client settings, but reaching the test server on loopback over plain HTTP:
// only 127.0.0.1 at the server's port passes, every other destination meets the real guard.
std::shared_ptr<net::HttpClient> loopbackClient(const CIMDConfig& cfg, uint16_t port) {
  // Starting from the fetcher's own options keeps its other limits in force; just the https rule
  // and the dial hook are replaced.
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
  // Builds a document whose client_id is the URL it is served from, as the fetcher requires. The
  // extra text lands just before the closing brace, so it has to begin with a comma.
  auto self = [&](const std::string& path, std::string extra = "") {
    return fmt::format(R"({{"client_id":"{}{}","client_name":"Tool"{}}})", base, path, extra);
  };
  // Pads a valid document to exactly size bytes. The extra text opens a string, so the brace added
  // by self falls inside that string, and the final quote and brace close the document; the 2
  // subtracted pays for them. The size must be at least d.size() + 2, or the unsigned subtraction
  // wraps around.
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
  // The limit is inclusive: 200 bytes pass and 201 fail. Field names match without regard to case,
  // unknown fields are ignored, and the content type may differ in case and carry a charset. In
  // /moved the redirect is followed, but the document names /ok while /moved was asked for, so it
  // is refused: the client_id must equal the URL first requested. The other two redirects are
  // stopped by the guard when the new address is dialled.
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
  // Replies are looked up by path, so a redirect to /ok gets the same document as a direct
  // request.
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
    // Searches for a part of the message, because parse errors go on with details after the fixed
    // text.
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.path << ": " << r.error().message();
  }
  auto ok = fetch(*f, base + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->RedirectURIs, std::vector<std::string>{"https://a/cb"});
  EXPECT_EQ(ok->LogoURI, "https://a/l");
  // Covers all recorded requests, including those made by following a redirect.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Accept"), "application/json");
}

TEST(CIMD, CacheAndSharedFetches) {
  MockUpstream server;
  const std::string base = server.URL();
  Clock clock;
  // With room for two entries, a third document is enough to force an eviction.
  const CIMDConfig cfg{.Timeout = 2s, .CacheTTL = 60s, .MaxEntries = 2};
  auto f = NewCIMDFetcher(cfg, {loopbackClient(cfg, server.Port()), clock.fn()});
  server.SetScript([&](const RecordedRequest& req) {
    if (req.target == "/broken") return doc("nope");
    // Echoes the requested path in client_id, so any path other than /broken yields a valid
    // document.
    MockReply r = doc(fmt::format(R"({{"client_id":"{}{}"}})", base, req.target));
    // Holds the reply back long enough for all 20 callers below to arrive while the first fetch is
    // still running.
    if (req.target == "/slow") r.head_delay = 300ms;
    return r;
  });
  // Counts what reached the server; a fetch answered from the cache leaves the number unchanged.
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.target == path ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(fetch(*f, base + "/a"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  EXPECT_EQ(count("/a"), 1u);
  // 61 seconds is just past the 60 second TTL, so the next fetch has to go to the server again.
  clock.t = clock.t.Add(61s);
  ASSERT_TRUE(fetch(*f, base + "/a"));
  EXPECT_EQ(count("/a"), 2u);
  // Least recently used goes first: /a was used after /b, so /c pushes /b out.
  ASSERT_TRUE(fetch(*f, base + "/b"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  ASSERT_TRUE(fetch(*f, base + "/c"));
  ASSERT_TRUE(fetch(*f, base + "/a"));
  // Still 2: both fetches of /a since /b was loaded came from the cache, and the first of them
  // made /b the older entry.
  EXPECT_EQ(count("/a"), 2u);
  ASSERT_TRUE(fetch(*f, base + "/b"));
  // The second request shows that /b had been evicted when /c came in.
  EXPECT_EQ(count("/b"), 2u);
  // A failure is remembered for a short while, then tried again.
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_EQ(count("/broken"), 1u);
  // One second past the failure lifetime; until then the second attempt above was answered without
  // a request.
  clock.t = clock.t.Add(kCIMDFailureTTL + 1s);
  EXPECT_FALSE(fetch(*f, base + "/broken"));
  EXPECT_EQ(count("/broken"), 2u);

  // Many requests needing one document at once share one fetch.
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    // The lambda captures locals by reference, which holds because ioc.run() finishes all 20
    // coroutines before they go out of scope.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto r = co_await f->Fetch(base + "/slow");
      ok += r ? 1 : 0;
    }, asio::detached);
  }
  ioc.run();
  EXPECT_EQ(ok, 20);
  // All 20 callers got a result, yet the server saw one request.
  EXPECT_EQ(count("/slow"), 1u);
}

// Proxy variables are ignored: the guard must judge the real destination, not a proxy.
TEST(CIMD, IgnoresEnvironmentProxies) {
  MockUpstream target, proxy;
  const CIMDConfig cfg{.Timeout = 2s};
  const std::string url = target.URL() + "/doc";
  target.Always(doc(R"({"client_id":")" + url + R"("})"));
  // The proxy's document carries another client_id, so a fetch that went through it would fail the
  // match as well as the request counts.
  proxy.Always(doc(R"({"client_id":"proxied"})"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.URL().c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Built after the variables are set, so a client that read the environment on construction would
  // be caught too.
  auto f = NewCIMDFetcher(cfg, {loopbackClient(cfg, target.Port())});
  auto r = fetch(*f, url);
  // Cleared before the first ASSERT, whose early return would otherwise leave the proxies set for
  // later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(target.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

// The fetcher's own client: nothing non-public is ever connected to, whatever the spelling, and
// only https is spoken.
TEST(CIMD, GuardRefusesBeforeConnecting) {
  // This server exists to be left alone: the check at the end counts the connections it accepted.
  MockUpstream server;
  const std::string port = std::to_string(server.Port());
  // No client is passed in, so the fetcher uses its own, with the real guard and https only.
  auto f = NewCIMDFetcher({.Timeout = 2s});
  // Each URL is paired with the address the error must show. 2130706433 is 127 * 2^24 + 1, and
  // 0x7f.1 and 017700000001 are hexadecimal and octal spellings of the same 127.0.0.1. For
  // localhost just the port is checked, since the name may resolve to either loopback address.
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
    // The message begins with the URL as it was given, while the guard's part shows the address it
    // came down to.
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


// One real https fetch through the guard: a public address on the loopback device of a network
// namespace of this test's own (no routes, so nothing leaves it), served by node's https server
// with a certificate for that address. The test runs itself again inside the namespace.
TEST(CIMD, FetchesAPublicAddressInANamespace) {
  constexpr const char* kInside = "HALYX_CIMD_NETNS";
  // The variable marks the inner run. Without it this is the outer run, which checks for root and
  // the needed tools, starts the same binary in new namespaces and judges its result.
  if (std::getenv(kInside) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (testsupport::RunProcess("node", {"--version"}).status != 0) GTEST_SKIP() << "node is not available";
    if (testsupport::RunProcess("openssl", {"version"}).status != 0) GTEST_SKIP() << "openssl is not available";
    if (testsupport::RunProcess("unshare", {"-n", "-m", "true"}).status != 0) {
      GTEST_SKIP() << "network namespaces are not available here";
    }
    testsupport::ProcessOptions opts;
    opts.env = {std::string(kInside) + "=1"};
    opts.timeout = std::chrono::seconds(120);
    // Resolves to the path of the running test binary, which is what unshare has to start.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A mount namespace too: names are given addresses in a hosts file of the test's own.
    const auto r = testsupport::RunProcess(
        "unshare", {"-n", "-m", self, "--gtest_filter=CIMD.FetchesAPublicAddressInANamespace"},
        opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The exit status alone is not enough, since a filter that matches no test can also end with
    // 0.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }

  const std::string ip = "93.184.216.34";
  // The test is meaningful only if the guard allows this address.
  ASSERT_FALSE(netsec::IsDisallowedText(ip));
  // In a new network namespace the loopback device starts out down.
  ASSERT_EQ(testsupport::RunProcess("ip", {"link", "set", "lo", "up"}).status, 0);
  ASSERT_EQ(testsupport::RunProcess("ip", {"addr", "add", ip + "/32", "dev", "lo"}).status, 0);
  // mkdtemp writes the final name over the X characters, so the template must be a modifiable
  // string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-cimd-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // The certificate is self-signed and names both the IP and public.test, so TLS succeeds by
  // either one and the later checks depend on the document alone.
  const auto gen = testsupport::RunProcess(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                  "/CN=" + ip, "-addext", "subjectAltName=IP:" + ip + ",DNS:public.test"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n" << ip << " public.test\n"
                                 << "10.0.0.1 private.test\n::ffff:127.0.0.1 mapped.test\n";
  // The bind mount covers /etc/hosts within this mount namespace, so the system's own file is
  // untouched.
  ASSERT_EQ(testsupport::RunProcess("mount", {"--bind", dir + "/hosts", "/etc/hosts"}).status, 0);
  const std::string url = "https://" + ip + "/client.json";
  // Serves the document at /client.json and redirects any other path to loopback. It prints
  // "listening" once the port is open, and the test waits for that word.
  std::ofstream(dir + "/server.mjs") << R"(import https from 'node:https';
import fs from 'node:fs';
const [key, cert, host, doc] = process.argv.slice(2);
https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  if (req.url === '/client.json') {
    res.writeHead(200, { 'content-type': 'application/json; charset=utf-8' });
    res.end(doc);
  } else {
    res.writeHead(302, { location: 'https://127.0.0.1/client.json' });
    res.end();
  }
}).listen(443, host, () => console.log('listening'));
)";
  const std::string document = R"({"client_id":")" + url + R"(","client_name":"Namespace Tool"})";
  testsupport::ChildProcess server(
      "node", {dir + "/server.mjs", dir + "/key.pem", dir + "/cert.pem", ip, document});
  ASSERT_EQ(server.StartError(), "");
  // Polls for up to 500 * 10 ms, or 5 seconds, and stops early once the server is ready.
  for (int i = 0; i < 500 && server.Stdout().find("listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(server.Stdout().find("listening"), std::string::npos) << server.Stderr();

  // The fetcher's own settings; only the test's certificate authority is added.
  const CIMDConfig cfg{.Timeout = 5s};
  net::HttpClientOptions o = CIMDClientOptions(cfg);
  // The self-signed certificate serves as its own authority. The dial hook is left as the fetcher
  // sets it, so these fetches pass through the real guard.
  o.ca_file = dir + "/cert.pem";
  auto f = NewCIMDFetcher(cfg, {std::make_shared<net::HttpClient>(o)});
  auto md = fetch(*f, url);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->ClientName, "Namespace Tool");
  // A redirect from there to loopback is refused when its connection would be made.
  auto moved = fetch(*f, "https://" + ip + "/moved");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("netsec: blocked outbound dial to non-public address 127.0.0.1:443"),
            std::string::npos)
      << moved.error().message();
  // Names are judged by the address they resolve to.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"https://private.test/client.json", "10.0.0.1:443"},
      {"https://mapped.test/client.json", "127.0.0.1]:443"},
  };
  for (const auto& [u, addr] : names) {
    auto r = fetch(*f, u);
    ASSERT_FALSE(r) << u;
    EXPECT_NE(r.error().message().find("netsec: blocked outbound dial to non-public address"),
              std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(addr), std::string::npos) << r.error().message();
  }
  // Addresses that are not globally reachable are refused before any connection, whichever
  // special range or IPv6 form of an IPv4 address names them.
  const std::vector<std::pair<std::string, std::string>> special = {
      {"198.18.0.1", "198.18.0.1:443"},
      {"192.0.0.1", "192.0.0.1:443"},
      {"192.0.2.1", "192.0.2.1:443"},
      {"240.0.0.1", "240.0.0.1:443"},
      {"[100::1]", "[100::1]:443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"[fec0::1]", "[fec0::1]:443"},
      {"[64:ff9b:1::a00:1]", "[64:ff9b:1::a00:1]:443"},
      {"[::127.0.0.1]", "[::127.0.0.1]:443"},
      {"[::10.0.0.1]", "[::10.0.0.1]:443"},
      {"[2001:0:4136:e378:8000:63bf:3fff:fdd2]", "[2001:0:4136:e378:8000:63bf:3fff:fdd2]:443"},
  };
  for (const auto& [host, addr] : special) {
    auto r = fetch(*f, "https://" + host + "/client.json");
    ASSERT_FALSE(r) << host;
    // The address must follow the guard's message directly, so each host is refused under its own
    // spelling and not under a converted one.
    EXPECT_NE(r.error().message().find("netsec: blocked outbound dial to non-public address " + addr),
              std::string::npos) << r.error().message();
  }
  // A public name reaches the document (whose client_id names the address, not the name).
  auto byName = fetch(*f, "https://public.test/client.json");
  ASSERT_FALSE(byName);
  // Failing at this check shows that the name resolved, the guard let it through and TLS
  // succeeded; what remains wrong is the client_id, which holds the IP form of the URL.
  EXPECT_NE(byName.error().message().find("does not match the document URL"), std::string::npos)
      << byName.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyx::oauth
