// The config commands, run through the real binary.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/process.h"

namespace halyx {
namespace {

namespace fs = std::filesystem;
using Result = testsupport::ProcessResult;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// JSON output writes "<" and ">" as \u003c and \u003e.
std::string jsonUnescapeAngles(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\u003c", "<"}, {"\\u003e", ">"}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

class ConfigCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyx-config-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the binary with args; env entries ("NAME=VALUE") are added to the environment.
  Result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    testsupport::ProcessOptions opts;
    opts.env = std::move(env);
    opts.timeout = std::chrono::seconds(20);
    Result r = testsupport::RunProcess(envOr("HALYX_BINARY", HALYX_DEFAULT_BINARY), args, opts);
    EXPECT_EQ(r.start_error, "");
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  fs::path source_ = envOr("HALYX_SOURCE_DIR", HALYX_DEFAULT_SOURCE_DIR);
  fs::path dir_;
};

TEST_F(ConfigCmd, InitOutputValidates) {
  Result init = run({"config", "init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.err, "");
  EXPECT_TRUE(init.out.starts_with("# ")) << init.out;
  fs::path path = dir_ / "starter.yaml";
  writeFile(path, init.out);

  Result v = run({"config", "validate", path.string()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "ok: " + path.string() + " parses and validates\n");
}

TEST_F(ConfigCmd, InitToFileIsPrivateAndNeverOverwrites) {
  fs::path path = dir_ / "halyx.yaml";
  Result first = run({"config", "init", "--out", path.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "wrote starter config to " + path.string() + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(readAll(path), run({"config", "init"}).out);

  writeFile(path, "mine\n");
  Result again = run({"config", "init", "--out=" + path.string()});
  EXPECT_EQ(again.status, 64);
  EXPECT_EQ(again.err, "halyx config init: refusing to overwrite existing file \"" + path.string() +
                           "\" (delete it first or pass --out=-)\n");
  EXPECT_EQ(readAll(path), "mine\n");

  // A dangling symbolic link counts as something that exists.
  fs::path link = dir_ / "link.yaml";
  fs::create_symlink(dir_ / "missing.yaml", link);
  EXPECT_EQ(run({"config", "init", "--out", link.string()}).status, 64);
  EXPECT_FALSE(fs::exists(dir_ / "missing.yaml"));
}

TEST_F(ConfigCmd, ShowOfTheExampleLoadsBack) {
  fs::path example = source_ / "examples" / "halyx.yaml";
  Result show = run({"config", "show", "--unmask", "--config", example.string()});
  ASSERT_EQ(show.status, 0) << show.err;
  fs::path printed = dir_ / "printed.yaml";
  writeFile(printed, show.out);

  auto a = halyx::config::Load(example.string());
  auto b = halyx::config::Load(printed.string());
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message() << "\n" << show.out;
  EXPECT_EQ(b->Listen, a->Listen);
  EXPECT_EQ(b->Policy.Rules.size(), a->Policy.Rules.size());
  EXPECT_EQ(b->Auth.Keys.at(0).Hash, a->Auth.Keys.at(0).Hash);
  EXPECT_EQ(b->Auth.Keys.at(0).ExpiresAt, a->Auth.Keys.at(0).ExpiresAt);
  EXPECT_EQ(b->Shutdown.Grace, a->Shutdown.Grace);
  // Printing the printed file gives the same text: nothing was lost on the way.
  Result again = run({"config", "show", "--unmask", printed.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, show.out);

  Result v = run({"config", "validate", "--config=" + example.string()});
  EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(ConfigCmd, ShowMasksUnlessAskedNotTo) {
  fs::path path = dir_ / "c.yaml";
  writeFile(path, R"(listen: ":7332"
auth:
  enabled: true
  keys:
    - id: k1
      hash: "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
audit:
  path: /tmp/halyx-test-audit.jsonl
  sinks:
    - type: webhook
      url: https://hook.example.com/in
      headers:
        Authorization: "Bearer ${HALYX_TEST_HOOK_TOKEN}"
rate_limit_store:
  type: redis
  url: redis://:${HALYX_TEST_REDIS_PW}@127.0.0.1:6379/0
tool_search:
  enabled: true
)");
  std::vector<std::string> env = {"HALYX_TEST_HOOK_TOKEN=tok-123", "HALYX_TEST_REDIS_PW=pw-456"};

  Result masked = run({"config", "show", path.string()}, env);
  ASSERT_EQ(masked.status, 0) << masked.err;
  EXPECT_NE(masked.out.find("Authorization: \"<redacted>\""), std::string::npos) << masked.out;
  EXPECT_NE(masked.out.find("hash: \"<redacted>\""), std::string::npos) << masked.out;
  EXPECT_NE(masked.out.find("url: redis://:<redacted>@127.0.0.1:6379/0"), std::string::npos)
      << masked.out;
  for (const char* secret : {"tok-123", "pw-456", "c29tZXNhbHQ"}) {
    EXPECT_EQ(masked.out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.out.find("  mode: passthrough\n  refresh_interval: 1m0s\n  max_results: 20\n"),
            std::string::npos)
      << masked.out;

  Result plain = run({"config", "show", "--unmask", path.string()}, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("Authorization: Bearer tok-123"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("redis://:pw-456@127.0.0.1:6379/0"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("c29tZXNhbHQ"), std::string::npos);
}

// Passwords in any URL and credential-like query values are masked wherever the configuration
// is shown; --unmask still shows them as written.
TEST_F(ConfigCmd, ShowMasksTheCredentialsOfEveryURL) {
  fs::path path = dir_ / "urls.yaml";
  writeFile(path, R"(listen: "127.0.0.1:7332"
upstreams:
  - name: files
    url: http://svc:up-pw-1@127.0.0.1:9001/mcp
default_upstream: files
auth:
  enabled: true
  oauth:
    enabled: true
    issuer: https://idp.example
    audience: halyx
    jwks_url: https://idp:jwks-pw-2@idp.example/jwks
telemetry:
  customer:
    enabled: true
    endpoint: https://otel:otlp-pw-3@collector.example:4318
audit:
  path: /tmp/halyx-test-audit.jsonl
  sinks:
    - type: webhook
      url: https://hook:hook-pw-4@hook.example.com/in?tenant=acme&token=hook-tok-5
)");
  const std::vector<std::string> secrets = {"up-pw-1", "jwks-pw-2", "otlp-pw-3", "hook-pw-4",
                                            "hook-tok-5"};
  Result masked = run({"config", "show", path.string()});
  ASSERT_EQ(masked.status, 0) << masked.err;
  for (const char* want : {"url: http://svc:<redacted>@127.0.0.1:9001/mcp",
                           "jwks_url: https://idp:<redacted>@idp.example/jwks",
                           "endpoint: https://otel:<redacted>@collector.example:4318",
                           "url: https://hook:<redacted>@hook.example.com/in?tenant=acme&token=<redacted>"}) {
    EXPECT_NE(masked.out.find(want), std::string::npos) << want << "\n" << masked.out;
  }
  for (const auto& secret : secrets) EXPECT_EQ(masked.out.find(secret), std::string::npos) << secret;

  Result plain = run({"config", "show", "--unmask", path.string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const auto& secret : secrets) EXPECT_NE(plain.out.find(secret), std::string::npos) << secret;

  // The upstream commands show the same masked URL, as text and as JSON.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upstream", "list", "--config", path.string()},
        std::vector<std::string>{"upstream", "list", "--json", "--config", path.string()}}) {
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = args[2] == "--json" ? jsonUnescapeAngles(r.out) : r.out;
    EXPECT_NE(text.find("http://svc:<redacted>@127.0.0.1:9001/mcp"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("up-pw-1"), std::string::npos) << r.out;
  }

  // A URL that does not parse is quoted masked in the validation error.
  for (const char* url : {"http://svc:bad-pw-6@[::1/mcp", "http://svc:bad-pw-6@h:12ab/mcp"}) {
    writeFile(path, std::string("listen: \"127.0.0.1:7332\"\nupstreams:\n  - name: files\n"
                                "    url: \"") + url + "\"\n");
    Result bad = run({"config", "validate", path.string()});
    EXPECT_EQ(bad.status, 78) << url;
    EXPECT_NE(bad.err.find("svc:<redacted>@"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("bad-pw-6"), std::string::npos) << bad.err;
  }
}

TEST_F(ConfigCmd, BadConfigurationExits78) {
  fs::path bad = dir_ / "bad.yaml";
  writeFile(bad, "listen: \":1\"\naudit:\n  path: /a\n  colour: red\n");
  fs::path missing = dir_ / "missing.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"config", "validate", bad.string()},
       "halyx config validate: parse yaml: audit: unknown field \"colour\""},
      {{"config", "show", "--config", bad.string()},
       "halyx config show: parse yaml: audit: unknown field \"colour\""},
      {{"config", "validate", missing.string()}, "halyx config validate: read config: "},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 78) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ConfigCmd, ValidateChecksTheListenAddress) {
  fs::path path = dir_ / "port.yaml";
  writeFile(path, "listen: \"127.0.0.1:99999\"\naudit:\n  path: /a\n");
  Result r = run({"config", "validate", path.string()});
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.err,
            "halyx config validate: listen \"127.0.0.1:99999\": port \"99999\" is not a number "
            "from 1 to 65535\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ConfigCmd, UsageErrorsExit64) {
  fs::path path = dir_ / "a.yaml";
  writeFile(path, "listen: \":1\"\naudit:\n  path: /a\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"config", "validate", "--config", path.string(), path.string()},
       "halyx config validate: pass config path either as --config or a positional argument, not both\n"},
      {{"config", "show", path.string(), path.string()},
       "halyx config show: expected at most one config path\n"},
      {{"config", "validate", "--bogus"}, "halyx config validate: flag provided but not defined: -bogus\n"},
      {{"config", "init", "-x"}, "halyx config init: flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 64) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The default flag value and one positional path do not conflict.
  EXPECT_EQ(run({"config", "validate", path.string()}).status, 0);
}

}  // namespace
}  // namespace halyx
