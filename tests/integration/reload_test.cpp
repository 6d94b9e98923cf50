// Hot reload of the real binary: SIGHUP and `halyx reload`, what a reload swaps and what it only
// reports, failed reloads that change nothing, listener certificates, signal storms and reloads
// under load.
#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "cmd/reload.h"
#include "keyhash/hash.h"
#include "net/redis_server.h"
#include "serve_fixture.h"
#include "support/eventually.h"
#include "support/jose.h"
#include "support/jwks_server.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::ServeTest;

// Doubled braces are fmt escapes, so call("a") gives
// {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{}}}. The name
// goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string call(std::string_view tool) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})",
      tool);
}

// Returns a whole top-level policy section with one rule, so a config can hold one such block, not
// two side by side. With denyRule("no-a", "a") running, the tests expect 403 for tool a and 200
// for tool b.
std::string denyRule(std::string_view id, std::string_view tool) {
  return fmt::format(
      "policy:\n  rules:\n    - id: {}\n      action: deny\n      when:\n        tool_name: {}\n", id,
      tool);
}

// Counts matches that do not overlap, since each search resumes after the whole previous match:
// "aa" occurs twice in "aaaa". The needle must not be empty: it would match at position 0 forever.
size_t count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Shared pattern of the tests below: rewrite the config file, call hangup() with the log text that
// marks the expected outcome, then probe with status() to see which policy is in force.
class ReloadTest : public ServeTest {
 protected:
  int status(std::string_view tool) { return request("POST", "/mcp", call(tool)).status; }
  // Sends SIGHUP and waits until the gateway has logged `text` one more time than before.
  bool hangup(std::string_view text) {
    // The log text grows from the start of the process, so an earlier reload may already have
    // written the same line. The count has to be taken before the signal, or a fast reload would
    // be counted as old.
    const size_t before = count(child_->Stderr(), text);
    EXPECT_TRUE(child_->Signal(SIGHUP));
    // 500 polls 10 ms apart give the gateway about five seconds, after which the result is false.
    for (int i = 0; i < 500; ++i) {
      if (count(child_->Stderr(), text) > before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The address the gateway was started on. Writing it back into the config keeps `listen`
  // unchanged, so a reload has no restart-only field to report. It needs port_ to be set.
  std::string listen() const { return "127.0.0.1:" + std::to_string(port_); }
};

TEST_F(ReloadTest, SwapsThePolicyAndReportsRestartOnlyFields) {
  const std::string pidfile = dir_ + "/halyx.pid";
  startServing(denyRule("no-a", "a"), {"--pidfile", pidfile});
  EXPECT_EQ(status("a"), 403);
  EXPECT_EQ(status("b"), 200);

  // A new rule and a new listen address: the rule applies, the address waits for a restart.
  writeConfig("127.0.0.1:1", denyRule("no-b", "b"));
  // Unlike hangup(), this goes through the command line, which finds the gateway by the pidfile
  // and exits once the outcome is known.
  testsupport::ChildProcess reload(gatewaytest::halyxBinary(), {"reload", "--pidfile", pidfile});
  ASSERT_EQ(reload.Wait(30s), 0) << reload.Stderr();
  // The command waits for the gateway's own account of the reload.
  EXPECT_EQ(reload.Stdout(), fmt::format("ok: sent SIGHUP to pid {}\n"
                                         "ok: config reloaded; these changes need a restart: "
                                         "listen\n",
                                         child_->Pid()));
  EXPECT_EQ(reload.Stderr(), "");
  ASSERT_TRUE(child_->WaitForStderr("restart_only_fields=[listen]", 5s)) << child_->Stderr();
  EXPECT_NE(child_->Stderr().find("WARN config reloaded, but some changed fields need a restart to "
                                  "take effect restart_only_fields=[listen]"),
            std::string::npos);
  // Tool a is allowed again because the new rule list replaces the old one; the two are not
  // merged.
  EXPECT_EQ(status("a"), 200);
  EXPECT_EQ(status("b"), 403);
  EXPECT_NE(get("/readyz").body.find(R"("restart_pending":["listen"])"), std::string::npos);

  // Still changed: reported again. Reverted: cleared.
  ASSERT_TRUE(hangup("restart_only_fields=[listen]"));
  writeConfig(listen(), denyRule("no-b", "b"));
  // The newline in the text requires the message to end there, with no list of fields after it.
  ASSERT_TRUE(hangup("INFO config reloaded\n"));
  EXPECT_EQ(get("/readyz").body.find("restart_pending"), std::string::npos);

  // Failed reloads change nothing.
  struct Case {
    const char* name;
    std::string yaml;  // empty: the file is removed
    // The start of the expected log line; what follows, such as the system's error text, is left
    // unchecked.
    std::string logged;
  } cases[] = {
      {"not yaml", "listen: [\n", "ERROR reload failed err=\"parse yaml: "},
      {"invalid", "listen: \"" + listen() + "\"\npolicy:\n  default_action: maybe\n",
       "ERROR reload failed err=\"validate config: "},
      {"missing", "", "ERROR reload failed err=\"read config: open "},
      // Neither may block this reload or the later ones, nor fill memory.
      {"fifo", "", "ERROR reload failed err=\"read config: read " + dir_ + "/halyx.yaml: not a"},
      {"endless", "", "ERROR reload failed err=\"read config: read " + dir_ + "/halyx.yaml: not a"},
      {"tls on", "", "ERROR reload failed err=\"tls enabled/disabled changes require restart\""},
  };
  const std::string path = dir_ + "/halyx.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry must go first: mkfifo and create_symlink fail on an existing name, and a later
    // write would otherwise open the FIFO or go through the link to /dev/zero. For the "missing"
    // case this removal is the whole set-up.
    std::filesystem::remove(path);
    if (std::string(c.name) == "tls on") {
      writeConfig(listen(), "tls:\n  cert_file: /nope.crt\n  key_file: /nope.key\n");
    } else if (std::string(c.name) == "fifo") {
      // A plain open of a FIFO for reading waits until some process opens it for writing, and here
      // none does.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(c.name) == "endless") {
      // Reading /dev/zero never reaches an end of file, so a reader that waits for one would go on
      // forever.
      std::filesystem::create_symlink("/dev/zero", path);
    } else if (!c.yaml.empty()) {
      // These texts are the complete file, so they bypass writeConfig. The temporary stream is
      // closed at the end of the statement, so the content is on disk before the signal is sent.
      std::ofstream(path) << c.yaml;
    }
    ASSERT_TRUE(hangup(c.logged)) << child_->Stderr();
    // The policy of the last good reload, the one with no-b, must still decide after each failure.
    EXPECT_EQ(status("a"), 200);
    EXPECT_EQ(status("b"), 403);
  }

  EXPECT_EQ(stop(), 0);
  // A normal stop removes the pidfile and also the .reload file next to it.
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  EXPECT_FALSE(std::filesystem::exists(pidfile + ".reload"));
}

TEST_F(ReloadTest, CommandReportsTheOutcome) {
  const std::string pidfile = dir_ + "/halyx.pid";
  startServing(denyRule("no-a", "a"), {"--pidfile", pidfile});
  // Built once, because the same gateway process serves every case and its pid does not change.
  const std::string sent = fmt::format("ok: sent SIGHUP to pid {}\n", child_->Pid());
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> flags;
    int status;
    std::string out;
    // Matched as a prefix, while `out` is compared in full. "bad rule" uses this to leave the
    // wording of the regex error open.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unchanged", "", {}, 0, sent + "ok: config reloaded\n", ""},
      {"invalid",
       "policy:\n  default_action: maybe\n",
       {},
       1,
       sent,
       "halyx reload: the gateway kept its running configuration: reload failed: validate config: "
       "policy.default_action invalid value \"maybe\"\n"},
      {"bad rule",
       "policy:\n  rules:\n    - {id: r, action: deny, when: {tool_regex: \"(\"}}\n",
       {},
       1,
       sent,
       "halyx reload: the gateway kept its running configuration: "},
      {"no wait", "listen: [\n", {"--no-wait"}, 0, sent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text that starts with "policy:" is a section added to a valid config, other text replaces
    // the whole file, and an empty string leaves the file as it is.
    if (c.yaml.starts_with("policy:")) {
      writeConfig(listen(), c.yaml);
    } else if (!c.yaml.empty()) {
      std::ofstream(dir_ + "/halyx.yaml") << c.yaml;
    }
    std::vector<std::string> args = {"reload", "--pidfile", pidfile};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testsupport::ChildProcess reload(gatewaytest::halyxBinary(), args);
    EXPECT_EQ(reload.Wait(30s), c.status) << reload.Stderr();
    EXPECT_EQ(reload.Stdout(), c.out);
    EXPECT_TRUE(reload.Stderr().starts_with(c.err)) << reload.Stderr();
    // Every string starts with the empty string, so the prefix check above proves nothing when no
    // error output is expected; this one does.
    if (c.err.empty()) {
      EXPECT_EQ(reload.Stderr(), "");
    }
  }
  // Without the pidfile the result cannot be found: the signal alone, and a note.
  testsupport::ChildProcess byPid(gatewaytest::halyxBinary(),
                                  {"reload", "--pid", std::to_string(child_->Pid())});
  EXPECT_EQ(byPid.Wait(30s), 0);
  EXPECT_EQ(byPid.Stdout(), sent);
  EXPECT_NE(byPid.Stderr().find("pass --pidfile to wait"), std::string::npos);
  // The file on disk is still the broken one from the "no wait" case, yet the policy from start-up
  // goes on denying tool a.
  EXPECT_EQ(status("a"), 403);
  EXPECT_EQ(stop(), 0);
}

// Signals during start-up and storms of them never end the gateway; reloads do not pile up.
TEST_F(ReloadTest, HangupStormsAndHangupsDuringStartUp) {
  // The port is chosen before the start because the config must name it. The test uses start() and
  // does its own polling, so that signals can arrive before the gateway answers.
  port_ = gatewaytest::PortHolder(false).port();
  start({"serve", "--config", writeConfig(listen())});
  // From its first instruction the gateway ignores SIGHUP (no process can before it runs).
  auto ignoresHangup = [&] {
    std::ifstream in("/proc/" + std::to_string(child_->Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      // The value is a hexadecimal mask in which bit n-1 stands for signal n. SIGHUP is signal 1,
      // so the lowest bit tells: a mask ending in 1 has it ignored, one ending in 0 does not.
      // stoull skips the tab after the colon.
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) & 1) != 0;
    }
    // Also reached when the process is gone and its status file cannot be opened.
    return false;
  };
  // The default action of SIGHUP ends a process, so the storm must not begin until the signal is
  // ignored.
  for (int i = 0; i < 5000 && child_->Running() && !ignoresHangup(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  int sent = 0;
  // One signal goes out per unanswered health probe, which spreads them over the whole start-up.
  // The cap ends the loop if the gateway never becomes healthy.
  while (child_->Running() && get("/healthz").status != 200 && sent < 10000) {
    child_->Signal(SIGHUP);
    ++sent;
  }
  // The loops above also end when the process dies, so this separates a finished start from a dead
  // gateway.
  ASSERT_TRUE(child_->Running()) << child_->Stderr();
  EXPECT_GT(sent, 0);

  for (int i = 0; i < 100; ++i) child_->Signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child_->WaitForStderr("INFO config reloaded", 5s));
  // An upper bound, not an exact count: a signal that arrives while the same one is pending merges
  // with it, so 100 signals may cause far fewer reloads.
  EXPECT_LE(count(child_->Stderr(), "INFO config reloaded"), static_cast<size_t>(sent) + 100);
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
}

// A gateway with an API key and OAuth tokens from a key set that refreshes every second.
class KeySetReloadTest : public ReloadTest {
 protected:
  void SetUp() override {
    ReloadTest::SetUp();
    // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so the members
    // below may stay empty.
    if (auto why = testsupport::JoseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The exp claim counts seconds since the Unix epoch, which calls for the system clock, not the
    // steady one. The token is then good for an hour.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // In the format string, the braces after "exp" are one replacement field and then two escaped
    // closing braces, which end the claims and the token.
    auto out = testsupport::RunJose(fmt::format(
        R"({{"keys":[{{"kid":"k","alg":"ES256"}}],"tokens":[{{"name":"t","key":"k","claims":)"
        R"({{"iss":"https://idp.example","aud":"halyx","sub":"alice","exp":{}}}}}]}})",
        now + 3600));
    ASSERT_EQ(out.error, "");
    // Key set and token come from the same run, so a server that hands out keySet_ lets the
    // gateway verify token_.
    keySet_ = out.jwks;
    token_ = out.tokens["t"];
    // Callers present the plain key; the config gets its hash.
    key_ = keyhash::NewPlainKey().value();
    hash_ = keyhash::HashKeyWith(key_, 64, 1, 1).value();
  }
  // `extra` follows the finished auth section at column 0, so it must be a top-level section of
  // its own, such as the result of denyRule().
  std::string config(const std::string& jwksURL, const std::string& extra = "") {
    return fmt::format(
        "auth:\n  enabled: true\n  keys:\n    - id: k1\n      hash: \"{}\"\n  oauth:\n"
        "    enabled: true\n    issuer: https://idp.example\n    audience: halyx\n"
        "    jwks_url: {}\n    jwks_cache_ttl: 1s\n{}",
        hash_, jwksURL, extra);
  }
  // API key and OAuth token travel in the same Bearer header. A 401 means the credential was
  // refused, a 403 that the policy denied the tool to an accepted caller.
  int statusAs(const std::string& credential, std::string_view tool) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + credential);
    return request("POST", "/mcp", call(tool), h).status;
  }
  std::string keySet_, token_, key_, hash_;
};

// During an outage of the key set a reload still applies: unchanged OAuth settings keep the
// running verifier and its keys; a new key-set URL starts without keys, refuses tokens, and takes
// them once a background retry loads the set. API-key callers notice nothing.
TEST_F(KeySetReloadTest, OutageBlocksNoReload) {
  testsupport::JWKSServer first(keySet_);
  startServing(config(first.URL()));
  EXPECT_EQ(statusAs(token_, "c"), 200);
  // The outage starts after a token has been accepted, so the running verifier already holds the
  // keys it must keep.
  first.Fail(503);
  writeConfig(listen(), config(first.URL(), denyRule("no-a", "a")));
  ASSERT_TRUE(hangup("INFO config reloaded\n")) << child_->Stderr();
  // The 403 proves that the new rule is in force although the key set cannot be fetched.
  EXPECT_EQ(statusAs(key_, "a"), 403);
  EXPECT_EQ(statusAs(token_, "c"), 200);

  testsupport::JWKSServer second;
  // The server fails before any config names it, so the gateway cannot have obtained keys from
  // this URL.
  second.Fail(503);
  writeConfig(listen(), config(second.URL(), denyRule("no-b", "b")));
  ASSERT_TRUE(hangup("INFO config reloaded\n")) << child_->Stderr();
  EXPECT_EQ(child_->Stderr().find("oauth reload failed"), std::string::npos);
  EXPECT_EQ(statusAs(key_, "b"), 403);
  EXPECT_EQ(statusAs(key_, "a"), 200);
  // The same token was accepted a moment ago: keys loaded from the first URL do not carry over to
  // the second.
  EXPECT_EQ(statusAs(token_, "c"), 401);
  // The missing key set is reported, but the status stays "ok", so the gateway still counts as
  // ready.
  EXPECT_EQ(get("/readyz").body,
            fmt::format(R"({{"jwks_unavailable":"{}","status":"ok"}})", second.URL()) + "\n");
  EXPECT_TRUE(child_->WaitForStderr("WARN jwks fetch failed url=" + second.URL(), 5s));

  // Recovery needs no further reload or signal, hence the polling for a 200 below.
  second.Serve(keySet_);
  EXPECT_TRUE(testsupport::Eventually([&] { return statusAs(token_, "c") == 200; }, 10s));
  EXPECT_EQ(get("/readyz").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(stop(), 0);
}

// After a reload to another key-set URL the old URL is never fetched again.
TEST_F(KeySetReloadTest, ReplacedVerifierStopsRefreshing) {
  // Both servers hand out the same keys, so token_ is valid whichever URL is configured.
  testsupport::JWKSServer before(keySet_), after(keySet_);
  startServing(config(before.URL()));
  // Waits for a second fetch, so that the old URL is known to be fetched repeatedly before it is
  // replaced.
  ASSERT_TRUE(testsupport::Eventually([&] { return before.Fetches() >= 2; }, 5s));
  writeConfig(listen(), config(after.URL()));
  ASSERT_TRUE(hangup("INFO config reloaded\n")) << child_->Stderr();
  const size_t fetched = before.Fetches();
  // Three refreshes of the new URL span two intervals of the old one.
  ASSERT_TRUE(testsupport::Eventually([&] { return after.Fetches() >= 3; }, 10s));
  EXPECT_EQ(before.Fetches(), fetched);
  EXPECT_EQ(statusAs(token_, "c"), 200);
  EXPECT_EQ(stop(), 0);
}

// A start that fails after the pidfile was written leaves none behind to block the next start.
TEST_F(ReloadTest, PidfileGoneAfterAFailedStart) {
  // Keeps its port occupied for the whole test, so the gateway cannot listen there.
  gatewaytest::PortHolder busy(true);
  const std::string pidfile = dir_ + "/halyx.pid";
  start({"serve", "--pidfile", pidfile, "--config",
         writeConfig("127.0.0.1:" + std::to_string(busy.port()))});
  // The gateway must end by itself, as no signal is sent.
  EXPECT_EQ(child_->Wait(30s), 70);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

// Every request is decided by one whole policy, old or new, while reloads alternate two.
TEST_F(ReloadTest, ReloadsUnderLoadLoseNothing) {
  startServing(denyRule("no-a", "a"));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      net::HttpClient client;
      // Two clients call each tool, so under either policy some requests are denied and others
      // allowed.
      const std::string tool = t % 2 ? "a" : "b";
      while (!done.load()) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
        req.headers.Set("Content-Type", "application/json");
        req.body = std::make_shared<const std::string>(call(tool));
        auto res = net::DoSync(client, std::move(req), 1 << 20);
        // Either status may be right, depending on which policy was running at that moment. A
        // missing reply or any other status counts as a failure.
        if (!res || (res->status != 200 && res->status != 403)) ++failures;
        ++served;
      }
    });
  }
  // The gateway starts with no-a and round 0 writes no-b, so each reload really changes the
  // policy. Round 19 leaves no-a in force.
  for (int i = 0; i < 20; ++i) {
    writeConfig(listen(), i % 2 ? denyRule("no-a", "a") : denyRule("no-b", "b"));
    ASSERT_TRUE(hangup("INFO config reloaded\n"));
  }
  done = true;
  // The clients must be finished before stop(), or requests sent to a closing gateway would count
  // as failures.
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(served.load(), 20);
  EXPECT_EQ(stop(), 0);
  // A denied call to a must name rule no-a and a denied call to b rule no-b. Any other pairing
  // would mean that one request saw parts of two policies.
  for (const auto& line : auditLines()) {
    if (line.find("\"action\":\"deny\"") == std::string::npos) continue;
    const bool a = line.find(R"("tool_name":"a")") != std::string::npos;
    EXPECT_NE(line.find(a ? R"("rule_id":"no-a")" : R"("rule_id":"no-b")"), std::string::npos)
        << line;
  }
}

// The subject CN of the certificate a new TLS connection is served.
std::string servedCommonName(int port) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // No verification is switched on, so the handshake also succeeds with self-signed or expired
  // certificates and their names can be read.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  boost::system::error_code ec;
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
  // Errors come back as text, so a caller that polls during start-up just sees a name that does
  // not match yet.
  if (ec) return "error: " + ec.message();
  // The get1 form returns a reference that the caller owns, which is why X509_free follows.
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  if (cert == nullptr) return "no certificate";
  // Zero-filled, so a certificate without a common name yields an empty string.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

TEST_F(ReloadTest, ListenerCertificates) {
  testing::TestCerts first, second;
  // The prefixes keep the two sets of files apart in one directory.
  ASSERT_TRUE(testing::MakeCerts(dir_, "IP:127.0.0.1", first, "a-"));
  ASSERT_TRUE(testing::MakeCerts(dir_, "IP:127.0.0.1", second, "b-"));
  // Certificates of their own for the key of the second pair: one expired, one valid.
  auto selfSigned = [&](const std::string& cn, int days) {
    const std::string out = dir_ + "/" + cn + ".pem";
    // Creates a signing request and signs it with the same key. Both results therefore match
    // second.key, and differ in name and lifetime.
    const std::string cmd = "openssl req -new -key " + second.key + " -subj /CN=" + cn + " -out " +
                            dir_ + "/" + cn + ".csr >/dev/null 2>&1 && openssl x509 -req -in " +
                            dir_ + "/" + cn + ".csr -signkey " + second.key + " -days " +
                            std::to_string(days) + " -out " + out + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  };
  // A lifetime of -1 days puts the end date in the past, so the date is what gets this pair
  // refused, not a wrong key.
  const std::string expired = selfSigned("expired", -1);
  const std::string renewed = selfSigned("renewed", 1);
  auto tls = [](const std::string& cert, const std::string& key) {
    return "tls:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  };
  port_ = gatewaytest::PortHolder(false).port();
  start({"serve", "--config", writeConfig(listen(), tls(first.cert, first.key))});
  // The listener speaks TLS, so a completed handshake with the expected name serves as the sign of
  // readiness, for up to 1500 waits of 20 ms, or 30 seconds.
  for (int i = 0; i < 1500 && servedCommonName(port_) != "halyx-test-server"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(servedCommonName(port_), "halyx-test-server") << child_->Stderr();

  struct Case {
    const char* name;
    std::string extra;
    std::string logged;
  } refused[] = {
      {"expired", tls(expired, second.key), "ERROR tls reload failed err=\"tls certificate expired at "},
      {"key of another certificate", tls(first.cert, second.key),
       "ERROR tls reload failed err=\"load tls certificate: tls: private key does not match"},
      {"tls off", "", "ERROR reload failed err=\"tls enabled/disabled changes require restart\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    writeConfig(listen(), c.extra);
    ASSERT_TRUE(hangup(c.logged)) << child_->Stderr();
    // New connections still get the certificate from start-up after each refusal.
    EXPECT_EQ(servedCommonName(port_), "halyx-test-server");
  }

  // A valid new pair is served on new connections.
  writeConfig(listen(), tls(renewed, second.key));
  ASSERT_TRUE(hangup("INFO config reloaded\n")) << child_->Stderr();
  EXPECT_EQ(servedCommonName(port_), "renewed");
  EXPECT_EQ(stop(), 0);
}

TEST(ReloadCommand, RefusesBadInvocationsAndForeignProcesses) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("halyx-reload-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  // Zero is a valid integer but not a usable target: kill() with pid 0 signals the caller's whole
  // process group. Negative numbers also address groups, hence the -3 case.
  std::ofstream(dir + "/zero.pid") << "0\n";
  std::ofstream(dir + "/abc.pid") << "abc\n";
  // A process that is not a gateway: it must never get the signal.
  testsupport::ChildProcess sleeper("/bin/sleep", {"30"});
  ASSERT_EQ(sleeper.StartError(), "");
  std::ofstream(dir + "/sleep.pid") << sleeper.Pid() << "\n";
  // Status 64 stands for wrong arguments, 1 for a pidfile or process that cannot be used. The case
  // with both options points at the malformed abc.pid and still expects 64, so the conflict must
  // be found before the file is judged.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 64, "halyx reload: one of --pid or --pidfile is required\n"},
      {{"--pid", "1", "--pidfile", dir + "/abc.pid"}, 64,
       "halyx reload: pass --pid OR --pidfile, not both\n"},
      {{"--pid", "-3"}, 64, "halyx reload: --pid must be a positive process ID, got -3\n"},
      {{"--pidfile", dir + "/zero.pid"}, 1,
       "halyx reload: pidfile " + dir + "/zero.pid: invalid pid 0\n"},
      {{"--pidfile", dir + "/abc.pid"}, 1, "halyx reload: pidfile " + dir + "/abc.pid: not an integer ("},
      {{"--pidfile", dir + "/none.pid"}, 1, "halyx reload: open " + dir + "/none.pid: "},
      {{"--pidfile", dir + "/sleep.pid"}, 1,
       fmt::format("halyx reload: pid {} is not a halyx gateway (halyx serve)\n", sleeper.Pid())},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"reload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::ChildProcess p(gatewaytest::halyxBinary(), args);
    ASSERT_EQ(p.Wait(30s), c.status) << p.Stderr();
    EXPECT_TRUE(p.Stderr().starts_with(c.err)) << p.Stderr();
  }
  // sleep does not handle SIGHUP and would have been ended by it, so its survival shows that the
  // signal was not sent.
  EXPECT_TRUE(sleeper.Running());
  sleeper.Signal(SIGKILL);
  (void)sleeper.Wait(5s);
  std::filesystem::remove_all(dir);
}

TEST(RestartOnlyChanges, InOrderAndPutBack) {
  config::Config a;
  a.Listen = "127.0.0.1:1";
  a.Upstreams = {{"u", "http://u"}};
  a.Audit.Path = "/a";
  a.Auth.Header = "X-Key";
  config::Config b = a;
  EXPECT_TRUE(cmd::restartOnlyChanges(a, b).empty());
  b.Listen = "127.0.0.1:2";
  // A change inside one entry is reported for the whole list, as "upstreams"; the customer
  // attribute below likewise appears just as "telemetry".
  b.Upstreams[0].URL = "http://v";
  b.Telemetry.Customer.ResourceAttrs["k"] = "v";
  b.Audit.MaxSizeMB = 5;
  b.Audit.MaxAge = std::chrono::hours(1);
  b.Auth.OAuth.MetadataPath = "/m";
  b.Auth.KeyChecks.MaxParallel = 2;
  b.Auth.KeyChecks.PerClientBurst = 3;
  // This field, PerClientBurst and the two log fields can change without a restart, so they must
  // be absent from the expected list.
  b.Policy.DefaultAction = "deny";
  b.Server.IOThreads = 3;
  b.Server.MaxBufferedBodyBytesPerClient = 1024;
  b.Server.MaxBufferedBodyBytesPerClientSet = true;
  b.Log.Level = "warn";
  b.Log.Format = "json";
  // The order is fixed and does not follow the assignments: max_parallel comes before
  // metadata_path although it was set after it. The body limit and its Set flag give one name
  // together.
  EXPECT_EQ(cmd::restartOnlyChanges(a, b),
            (std::vector<std::string>{"listen", "upstreams", "telemetry", "audit.max_size_mb",
                                      "audit.max_age", "auth.key_checks.max_parallel",
                                      "auth.oauth.metadata_path", "server.io_threads",
                                      "server.max_buffered_body_bytes_per_client"}));
  // `applied` is b with the restart-only fields put back to their values in a, and `changed` holds
  // the nine names listed above.
  auto [applied, changed] = cmd::appliedConfigAfterReload(a, b);
  EXPECT_EQ(changed.size(), 9u);
  // Comparing with a again shows that every reported field was really put back.
  EXPECT_TRUE(cmd::restartOnlyChanges(a, applied).empty());
  EXPECT_EQ(applied.Policy.DefaultAction, "deny");  // what may change, changed
  EXPECT_EQ(applied.Auth.KeyChecks.PerClientBurst, 3);
  EXPECT_EQ(applied.Log.Level, "warn");
  EXPECT_EQ(applied.Log.Format, "json");
}

}  // namespace
}  // namespace halyx
