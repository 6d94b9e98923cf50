/*
 * Pins down the results of the helpers behind the serve command with exact expected values. The
 * address, OAuth metadata and reload-comparison tests build a Config and compare what plain
 * functions return for it. The readiness and shutdown tests run coroutines to completion with
 * base::RunSync, against a response recorder or a fake server that notes when it was called. The
 * pidfile tests work on real files in a temporary directory of their own, and one of them starts
 * real child processes, because replacing a pidfile depends on which process its pid names.
 */
#include "cmd/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/files.h"
#include "cmd/reload.h"
#include "config/config.h"
#include "net/http.h"

namespace halyx::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ServeTest, ListenIsExposed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:7332", false},
      {"localhost:7332", false},
      {"[::1]:7332", false},
      {"127.1.2.3:80", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"0.0.0.0:7332", true},
      {":7332", true},
      {"myhost:7332", true},
      {"[::]:7332", true},
      {"10.0.0.5:7332", true},
      {"127.0.0.1", true},
      {"LOCALHOST:7332", true},
      {"::1:7332", true},
      {"[::1]7332", true},
      {"", true},
      {"[fe80::1%eth0]:80", true},
      {"127.000.0.1:80", true},
  };
  for (const auto& [listen, exposed] : cases) {
    EXPECT_EQ(listenIsExposed(listen), exposed) << listen;
  }
}

// Builds a configuration with OAuth on and a fixed issuer. An empty publicURL makes the helpers
// derive the resource URL from listen, and an empty path selects the well-known metadata path.
config::Config oauthConfig(std::string listen, std::string publicURL, bool tls = false,
                           std::string path = "") {
  config::Config c;
  c.Listen = std::move(listen);
  c.Auth.OAuth.Enabled = true;
  c.Auth.OAuth.Issuer = "https://issuer.example.com";
  c.Auth.OAuth.PublicURL = std::move(publicURL);
  c.Auth.OAuth.MetadataPath = std::move(path);
  // TLS is switched on by naming a certificate and a key; here that only turns the scheme of
  // derived URLs from http to https.
  if (tls) {
    c.TLS.CertFile = "cert.pem";
    c.TLS.KeyFile = "key.pem";
  }
  return c;
}

// With OAuth off the result is empty. Otherwise the metadata path is inserted after the origin,
// and the query and fragment are dropped: /prefix/mcp?x=1#frag with path /meta becomes
// /meta/prefix/mcp. A bare "/" adds no suffix, and an unparsable port such as ":bad" is carried
// over as written.
TEST(ServeTest, MetadataURL) {
  struct Case {
    config::Config cfg;
    std::string want;
  };
  config::Config off;
  off.Listen = "127.0.0.1:7332";
  const std::vector<Case> cases = {
      {off, ""},
      // The well-known path goes between the origin and the resource's path.
      {oauthConfig("127.0.0.1:7332", ""),
       "http://127.0.0.1:7332/.well-known/oauth-protected-resource/mcp"},
      {oauthConfig("0.0.0.0:8443", "", true),
       "https://0.0.0.0:8443/.well-known/oauth-protected-resource/mcp"},
      {oauthConfig("0.0.0.0:8443", "https://203.0.113.10/mcp"),
       "https://203.0.113.10/.well-known/oauth-protected-resource/mcp"},
      {oauthConfig(":1", "https://gw.example.com/prefix/mcp?x=1#frag", false, "/meta"),
       "https://gw.example.com/meta/prefix/mcp"},
      {oauthConfig(":1", "https://gw.example.com/tenant-a/mcp"),
       "https://gw.example.com/.well-known/oauth-protected-resource/tenant-a/mcp"},
      {oauthConfig(":1", "https://gw.example.com"),
       "https://gw.example.com/.well-known/oauth-protected-resource"},
      {oauthConfig(":1", "https://gw.example.com/"),
       "https://gw.example.com/.well-known/oauth-protected-resource"},
      {oauthConfig(":1", "https://gw.example.com:bad/mcp"),
       "https://gw.example.com:bad/.well-known/oauth-protected-resource/mcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadataURL(c.cfg), c.want) << c.cfg.Auth.OAuth.PublicURL;
  }
  // The bare metadata path is routed first, then the one carrying the resource's path. Where the
  // resource has no path the two would be the same, so the list holds one entry.
  EXPECT_EQ(metadataRoutes(oauthConfig(":1", "https://gw.example.com/tenant-a/mcp")),
            (std::vector<std::string>{"/.well-known/oauth-protected-resource",
                                      "/.well-known/oauth-protected-resource/tenant-a/mcp"}));
  EXPECT_EQ(metadataRoutes(oauthConfig(":1", "https://gw.example.com")),
            (std::vector<std::string>{"/.well-known/oauth-protected-resource"}));
}

// Without a public URL the resource is the listen address plus /mcp, with the scheme chosen by
// TLS.
TEST(ServeTest, PublicResourceURLAndWarning) {
  EXPECT_EQ(publicResourceURL(oauthConfig("127.0.0.1:7332", "")), "http://127.0.0.1:7332/mcp");
  EXPECT_EQ(publicResourceURL(oauthConfig("0.0.0.0:8443", "", true)), "https://0.0.0.0:8443/mcp");
  // Kept exactly as written, even without a /mcp path.
  EXPECT_EQ(publicResourceURL(oauthConfig(":1", "https://gw.example.com")),
            "https://gw.example.com");

  EXPECT_TRUE(shouldWarnPublicURL(oauthConfig("0.0.0.0:7332", "")));
  EXPECT_TRUE(shouldWarnPublicURL(oauthConfig(":7332", "")));
  EXPECT_FALSE(shouldWarnPublicURL(oauthConfig("10.0.0.5:7332", "")));
  EXPECT_FALSE(shouldWarnPublicURL(oauthConfig(":7332", "https://gw.example.com")));
  config::Config off;
  off.Listen = ":7332";
  EXPECT_FALSE(shouldWarnPublicURL(off));
}

// The body is compared byte for byte, so key order and the final newline matter. Keys are sorted,
// and scopes_supported is left out when no scope is required.
TEST(ServeTest, MetadataDocument) {
  config::Config c = oauthConfig("127.0.0.1:7332", "");
  EXPECT_EQ(metadataDocument(c),
            "{\"authorization_servers\":[\"https://issuer.example.com\"],"
            "\"bearer_methods_supported\":[\"header\"],"
            "\"resource\":\"http://127.0.0.1:7332/mcp\"}\n");
  c.Auth.OAuth.RequiredScopes = {"tools.write", "a<b"};
  c.Auth.OAuth.PublicURL = "https://gw.example.com/mcp?a=1&b=2";
  EXPECT_EQ(metadataDocument(c),
            "{\"authorization_servers\":[\"https://issuer.example.com\"],"
            "\"bearer_methods_supported\":[\"header\"],"
            "\"resource\":\"https://gw.example.com/mcp?a=1\\u0026b=2\","
            "\"scopes_supported\":[\"tools.write\",\"a\\u003cb\"]}\n");
  // The plain path has no resource suffix, even though the public URL has the path /mcp.
  EXPECT_EQ(metadataPath(c), "/.well-known/oauth-protected-resource");
}

// Draining wins over everything else: 503 with no body and no content type, even with pending
// settings and dropped records to report. When not draining the status stays 200, and each problem
// adds its own key only if it is present.
TEST(ServeTest, WriteReadyz) {
  struct Case {
    bool draining;
    std::vector<std::string> pending;
    uint64_t dropped;
    int status;
    std::string body;
    // These two come last and have defaults so that most rows can omit them.
    uint64_t lost = 0;
    std::string missingKeySet = "";
  };
  const std::vector<Case> cases = {
      {false, {}, 0, 200, "{\"status\":\"ok\"}\n"},
      {true, {"listen"}, 5, 503, ""},
      {false,
       {"listen", "audit.path"},
       0,
       200,
       "{\"restart_pending\":[\"listen\",\"audit.path\"],\"status\":\"ok\"}\n"},
      {false, {}, 7, 200, "{\"audit_sink_dropped_records\":7,\"status\":\"ok\"}\n"},
      {false, {}, 0, 200, "{\"audit_write_failures\":3,\"status\":\"ok\"}\n", 3},
      // Reported, not failed: API-key callers are still served.
      {false, {"listen"}, 0, 200,
       "{\"jwks_unavailable\":\"https://idp/k\",\"restart_pending\":[\"listen\"],"
       "\"status\":\"ok\"}\n",
       0, "https://idp/k"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    base::RunSync(writeReadyz(w, c.draining, &c.pending, c.dropped, c.lost, c.missingKeySet));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), c.draining ? "" : "application/json");
  }
  net::ResponseRecorder w;
  // A null pending list is allowed and reads like an empty one.
  base::RunSync(writeReadyz(w, false, nullptr, 0));
  EXPECT_EQ(w.Body(), "{\"status\":\"ok\"}\n");
}

// A reload keeps the running verifier (and its key set) and metadata fetcher unless something
// they are built from changed.
TEST(ServeTest, SameOAuthVerifierAndFetcher) {
  // The baseline has OAuth on and CIMD off; each row copies it and applies its change, so rows
  // can't affect one another.
  config::Config base;
  base.Auth.Enabled = true;
  base.Auth.OAuth.Enabled = true;
  base.Auth.OAuth.Issuer = "https://idp";
  base.Auth.OAuth.Audience = "halyx";
  base.Auth.OAuth.JWKSURL = "https://idp/k";
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    bool sameVerifier, sameFetcher;
  };
  const std::vector<Case> cases = {
      {"nothing", [](config::Config&) {}, true, true},
      {"unrelated settings",
       [](config::Config& c) {
         c.Auth.OAuth.PublicURL = "https://gw";
         c.Auth.Keys.push_back({});
         c.Listen = "127.0.0.1:1";
       },
       true, true},
      {"issuer", [](config::Config& c) { c.Auth.OAuth.Issuer = "https://other"; }, false, true},
      {"audience", [](config::Config& c) { c.Auth.OAuth.Audience = "x"; }, false, true},
      {"jwks_url", [](config::Config& c) { c.Auth.OAuth.JWKSURL = "https://idp/k2"; }, false, true},
      {"scopes", [](config::Config& c) { c.Auth.OAuth.RequiredScopes = {"a"}; }, false, true},
      {"ttl", [](config::Config& c) { c.Auth.OAuth.JWKSCacheTTL = std::chrono::seconds(1); }, false,
       true},
      {"leeway", [](config::Config& c) { c.Auth.OAuth.Leeway = std::chrono::seconds(1); }, false,
       true},
      {"principal claim", [](config::Config& c) { c.Identity.PrincipalClaim = "email"; }, false,
       true},
      {"groups claim", [](config::Config& c) { c.Identity.GroupsClaim = "roles"; }, false, true},
      {"oauth off", [](config::Config& c) { c.Auth.OAuth.Enabled = false; }, false, true},
      {"auth off", [](config::Config& c) { c.Auth.Enabled = false; }, false, true},
      {"cimd on", [](config::Config& c) { c.Auth.OAuth.CIMD.Enabled = true; }, true, false},
  };
  for (const auto& c : cases) {
    config::Config next = base;
    c.change(next);
    EXPECT_EQ(sameOAuthVerifier(base, next), c.sameVerifier) << c.name;
    EXPECT_EQ(sameCIMDFetcher(base, next), c.sameFetcher) << c.name;
  }
  // CIMD is on in both configurations, which leaves the timeout as the only difference that can
  // call for a new fetcher.
  config::Config cimd = base;
  cimd.Auth.OAuth.CIMD.Enabled = true;
  config::Config slower = cimd;
  slower.Auth.OAuth.CIMD.Timeout = std::chrono::seconds(9);
  EXPECT_FALSE(sameCIMDFetcher(cimd, slower));
  // Off either way: whatever else is written there builds no verifier.
  config::Config off = base;
  off.Auth.OAuth.Enabled = false;
  config::Config offOther = off;
  offOther.Auth.OAuth.Issuer = "https://other";
  EXPECT_TRUE(sameOAuthVerifier(off, offOther));
}

// Stands in for the server in drainAndShutdown. It counts calls, records the moment and the
// deadline it was given, and returns a preset result, so the test can check the order of steps
// without a network. It keeps a reference to the draining flag, which must therefore outlive it.
class fakeShutdowner : public shutdowner {
 public:
  explicit fakeShutdowner(const std::atomic<bool>& draining, base::Status result)
      : draining_(draining), result_(std::move(result)) {}
  boost::asio::awaitable<base::Status> Shutdown(
      std::chrono::steady_clock::time_point deadline) override {
    calls++;
    // Sampled during the call: a check made afterwards could not tell whether the flag was raised
    // before or after Shutdown began.
    drainingAtCall = draining_.load();
    calledAt = std::chrono::steady_clock::now();
    this->deadline = deadline;
    co_return result_;
  }
  int calls = 0;
  bool drainingAtCall = false;
  std::chrono::steady_clock::time_point calledAt;
  std::chrono::steady_clock::time_point deadline;

 private:
  const std::atomic<bool>& draining_;
  base::Status result_;
};

// The flag must go up first, then the window passes, and then Shutdown gets a deadline one grace
// period ahead. With an 80ms window and 2s grace, the call comes at least 80ms after the start and
// the deadline is at least 2.08s after it.
TEST(ServeTest, DrainAndShutdown) {
  struct Case {
    base::Duration window;
    base::Duration grace;
    base::Status result;
  };
  const std::vector<Case> cases = {
      {0ms, 30s, base::Ok()},
      {80ms, 2s, base::Ok()},
      {0ms, 0ms, base::Fail("context deadline exceeded")},
  };
  for (const auto& c : cases) {
    std::atomic<bool> draining{false};
    fakeShutdowner srv(draining, c.result);
    const auto start = std::chrono::steady_clock::now();
    const base::Status st = base::RunSync(drainAndShutdown(srv, draining, c.window, c.grace));
    EXPECT_TRUE(draining.load());
    ASSERT_EQ(srv.calls, 1);
    EXPECT_TRUE(srv.drainingAtCall);
    // The lower bound proves that the window was waited out; the upper one leaves 2s for a slow
    // machine.
    EXPECT_GE(srv.calledAt - start, c.window);
    EXPECT_LT(srv.calledAt - start, c.window + 2s);
    // Together these two bounds show that the grace period starts once the window is over and is
    // not shortened by it.
    EXPECT_GE(srv.deadline, start + c.window + c.grace);
    EXPECT_LE(srv.deadline, srv.calledAt + c.grace);
    // The server's own result is passed through, including the failure in the row with zero grace.
    EXPECT_EQ(st.has_value(), c.result.has_value());
    if (!st) {
      EXPECT_EQ(st.error().message(), "context deadline exceeded");
    }
  }
}

class PidfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a modifiable string and
    // not a path temporary.
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-pid-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (std::filesystem::path(dir_) / "halyx.pid").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(PidfileTest, WritesOnceAndRemoves) {
  // On success the value is the pid that was replaced, 0 when there was no file before.
  ASSERT_EQ(writePidfile(path_, 4242), 0);
  EXPECT_EQ(*base::ReadFile(path_), "4242\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  // umask can be read only by setting it, hence the immediate restore. The expected mode follows
  // the environment: a mask of 022 gives 0644, and 077 gives 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(sb.st_mode & 0777, 0644u & ~mask);

  ASSERT_TRUE(removePidfile(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Removing a file that is already gone counts as success.
  EXPECT_TRUE(removePidfile(path_));
}

// A pid that names no running gateway is replaced, and the call says which pid it was.
TEST_F(PidfileTest, StalePidfileIsReplaced) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // The child must be reaped, since an exited but unreaped process still occupies its pid.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A live program that is not a gateway, as when the pid was reused.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  // Wait until the child runs sleep, not a copy of this program.
  for (int i = 0; i < 500; ++i) {
    // Between fork and exec the link still names the test binary, so the loop polls for up to
    // about a second (500 times 2ms). An error leaves exe empty and the loop goes on.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
    if (exe.filename() == "sleep") break;
    ::usleep(2000);
  }
  const int64_t self = ::getpid();
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {" " + std::to_string(dead) + "\n", dead},
      {std::to_string(other) + "\n", other},
      // This process cannot be the one that wrote it: a container restarted under the same pid.
      {std::to_string(self) + "\n", self},
  };
  // Each row rewrites the file from scratch, so the previous row's pid has no influence. The first
  // row also shows that leading blanks are accepted.
  for (const auto& [content, stale] : cases) {
    SCOPED_TRACE(content);
    std::ofstream(path_, std::ios::trunc) << content;
    auto replaced = writePidfile(path_, self);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(*replaced, stale);
    EXPECT_EQ(*base::ReadFile(path_), std::to_string(self) + "\n");
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_)->path(), path_);  // nothing left beside it
}

// A file without a pid may be one that another start is still writing: it stays.
TEST_F(PidfileTest, FileWithoutAPidIsRefused) {
  // Empty, not numeric, zero, negative, and too large for a 32-bit pid.
  for (const std::string content : {"", "abc\n", "0\n", "-5\n", "99999999999\n"}) {
    SCOPED_TRACE(content);
    std::ofstream(path_, std::ios::trunc) << content;
    // With no usable pid there is nothing to hint at, so the text is empty.
    EXPECT_EQ(stalePidHint(path_), "");
    auto st = writePidfile(path_, 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + path_ + ": file exists");
    // A refused start must leave the other writer's content as it was.
    EXPECT_EQ(*base::ReadFile(path_), content);
  }
}

}  // namespace
}  // namespace halyx::cmd
