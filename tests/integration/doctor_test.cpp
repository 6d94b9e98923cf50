// `halyx doctor` against a healthy configuration, a broken one (every dependency at once), an
// offline run and a configuration that does not load.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "net/redis_server.h"
#include "support/jwks_server.h"
#include "serve_fixture.h"
#include "support/jose.h"
#include "support/jwks_server.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::PortHolder;
using gatewaytest::ServeTest;

class DoctorTest : public ServeTest {
 protected:
  std::pair<int, std::string> doctor(std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.begin(), "doctor");
    testsupport::ChildProcess p(gatewaytest::halyxBinary(), args);
    const auto st = p.Wait(60s);
    if (err != nullptr) *err = p.Stderr();
    return {st.value_or(-1), p.Stdout()};
  }
};

TEST_F(DoctorTest, HealthyConfiguration) {
  upstream_.SetScript([](const testsupport::RecordedRequest& r) {
    return testsupport::JSONResult(r.body, R"({"tools":[{"name":"a"},{"name":"b"}]})");
  });
  const std::string cfg = writeConfig("127.0.0.1:7332");
  // Somebody's file with the probe's old fixed name is never touched.
  std::ofstream(dir_ + "/.halyx_doctor_probe") << "keep";
  std::string err;
  auto [status, out] = doctor({"--config", cfg}, &err);
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_EQ(err, "");
  // Names padded to the longest, "upstream.mock".
  EXPECT_TRUE(out.starts_with("[OK ] config.load    parsed " + cfg + "  (")) << out;
  EXPECT_NE(out.find("\n[-- ] tls            tls block not configured\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[-- ] auth           auth disabled\n"), std::string::npos) << out;
  // A probe under half a millisecond rounds to 0s and prints no duration.
  EXPECT_NE(out.find("\n[OK ] audit.path     " + dir_ + " is writable"), std::string::npos) << out;
  EXPECT_NE(out.find("] listen         127.0.0.1:7332 is "), std::string::npos) << out;
  EXPECT_NE(out.find("\n[OK ] upstream.mock  " + upstream_.URL() + " \u2192 2 tools in "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n[-- ] oauth          oauth disabled in config\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[-- ] telemetry      no exporter enabled\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("[-- ] audit.sinks    no remote sinks configured\n")) << out;
  EXPECT_EQ(base::ReadFile(dir_ + "/.halyx_doctor_probe").value_or(""), "keep");
  size_t probes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    probes += e.path().filename().string().starts_with(".halyx_doctor_probe") ? 1 : 0;
  }
  EXPECT_EQ(probes, 1u);

  // Offline: the network checks collapse into one skip.
  auto [st2, offline] = doctor({"--config", cfg, "--offline", "--json"});
  EXPECT_EQ(st2, 0);
  auto j = boost::json::parse(offline).as_object();
  EXPECT_EQ(j.at("exit_code").as_int64(), 0);
  const auto& results = j.at("results").as_array();
  ASSERT_EQ(results.size(), 6u) << offline;
  EXPECT_EQ(results[1].at("name").as_string(), "listen");
  EXPECT_EQ(boost::json::serialize(results[2]),
            R"({"name":"tls","status":"skipped","message":"tls block not configured","duration":"0s"})");
  EXPECT_EQ(boost::json::serialize(results[5]),
            R"({"name":"network","status":"skipped","message":"--offline set; network checks not run","duration":"0s"})");
}

// Every dependency broken at once: each is named, and the run ends within its time-outs.
TEST_F(DoctorTest, EveryPartBroken) {
  testing::TestCerts certs;
  ASSERT_TRUE(testing::MakeCerts(dir_, "IP:127.0.0.1", certs));
  const std::string expired = dir_ + "/expired.pem";
  ASSERT_EQ(std::system(("openssl req -new -key " + certs.key + " -subj /CN=old -out " + dir_ +
                         "/old.csr >/dev/null 2>&1 && openssl x509 -req -in " + dir_ +
                         "/old.csr -signkey " + certs.key + " -days -1 -out " + expired +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir_ + "/bad-ca.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  PortHolder kafkaUp(true);
  const int closed = PortHolder(false).port();
  const std::string path = dir_ + "/halyx.yaml";
  std::ofstream(path) << fmt::format(
      "listen: \"127.0.0.1:7332\"\n"
      "upstreams:\n  - name: gone\n    url: http://127.0.0.1:{0}\n"
      "default_upstream: gone\n"
      "tls:\n  cert_file: {1}\n  key_file: {2}\n  client_ca: {3}/bad-ca.pem\n"
      "telemetry:\n  customer:\n    enabled: true\n    endpoint: http://127.0.0.1:{0}\n"
      "audit:\n  path: {3}/missing/audit.jsonl\n"
      "  sinks:\n"
      "    - type: webhook\n      url: http://127.0.0.1:{0}/hook\n      allow_insecure: true\n"
      "    - type: kafka\n      brokers: [\"127.0.0.1:{0}\", \"127.0.0.1:{4}\", \"127.0.0.1:{0}\"]\n"
      "      topic: t\n",
      closed, expired, certs.key, dir_, kafkaUp.port());
  const auto start = std::chrono::steady_clock::now();
  std::string err;
  auto [status, out] = doctor({"--config", path, "--timeout", "2s"}, &err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(status, 78) << out << err;
  EXPECT_EQ(err, "\ndoctor: one or more checks errored \u2014 see [ERR] lines above\n");
  const std::vector<std::string> wants = {
           "[ERR] tls.keypair ", "EXPIRED \u2014 subject=old not_after=", "(in -1 days)",
           "[ERR] tls.client_ca ", "certificate 1: ",
           "[ERR] audit.path ", "audit dir " + dir_ + "/missing: no such file or directory",
           "[ERR] upstream.gone ", "[ERR] telemetry.customer ",
           fmt::format("tcp 127.0.0.1:{}: ", closed),
           "[WRN] audit.sinks[1].kafka", "1/3 brokers reachable",
           "[ERR] audit.sinks[0].webhook ",
       };
  for (const auto& want : wants) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Sinks are named by their place in the file, whatever order they are checked in.
  EXPECT_EQ(out.find("audit.sinks[0].kafka"), std::string::npos) << out;
  EXPECT_EQ(out.find("audit.sinks[1].webhook"), std::string::npos) << out;
}

// Passwords and tokens in the URLs the doctor reports on are masked, as text and as JSON.
TEST_F(DoctorTest, URLCredentialsAreMasked) {
  upstream_.SetScript([](const testsupport::RecordedRequest& r) {
    return testsupport::JSONResult(r.body, R"({"tools":[{"name":"a"}]})");
  });
  testsupport::JWKSServer jwks(
      R"({"keys":[{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})");
  const int closed = PortHolder(false).port();
  const std::string up = "http://svc:up-pw-1@" + upstream_.URL().substr(7);
  const std::string path = dir_ + "/halyx.yaml";
  std::ofstream(path) << fmt::format(
      "listen: \"127.0.0.1:7332\"\n"
      "upstreams:\n  - name: good\n    url: {0}\n"
      "  - name: gone\n    url: http://svc:gone-pw-2@127.0.0.1:{1}/mcp?token=gone-tok-3\n"
      "default_upstream: good\n"
      "auth:\n  enabled: true\n  oauth:\n    enabled: true\n    issuer: https://idp.example\n"
      "    audience: halyx\n    jwks_url: http://idp:jwks-pw-4@{2}?sig=jwks-sig-5\n"
      "audit:\n  path: {3}/audit.jsonl\n",
      up, closed, jwks.URL().substr(7), dir_);
  const std::vector<std::string> wants = {
      "http://svc:<redacted>@" + upstream_.URL().substr(7) + " \u2192 1 tools in ",
      fmt::format("http://svc:<redacted>@127.0.0.1:{}/mcp?token=<redacted>: ", closed),
      "jwks=http://idp:<redacted>@" + jwks.URL().substr(7) + "?sig=<redacted>",
  };
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"--config", path, "--timeout", "5s"};
    if (json) args.push_back("--json");
    std::string err;
    auto [status, out] = doctor(args, &err);
    EXPECT_EQ(status, 78) << out << err;
    if (json) {
      // The JSON writer spells "<" and ">" as \u003c and \u003e.
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\u003c", "<"}, {"\\u003e", ">"}}) {
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
          out.replace(at, from.size(), to);
        }
      }
    }
    for (const auto& want : wants) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    for (const char* secret : {"up-pw-1", "gone-pw-2", "gone-tok-3", "jwks-pw-4", "jwks-sig-5"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    }
  }
}

// A key set over plain http is a warning even on loopback; one that cannot be fetched an error.
TEST_F(DoctorTest, KeySet) {
  if (auto why = testsupport::JoseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto keys = testsupport::RunJose(R"({"keys":[{"kid":"k","alg":"ES256"}],"tokens":[]})");
  ASSERT_EQ(keys.error, "");
  testsupport::JWKSServer jwks(keys.jwks);
  const std::string cfg = writeConfig(
      "127.0.0.1:7332", fmt::format("auth:\n  enabled: true\n  oauth:\n    enabled: true\n"
                                    "    issuer: https://idp.example\n    audience: halyx\n"
                                    "    jwks_url: {}\n",
                                    jwks.URL()));
  auto [status, out] = doctor({"--config", cfg});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\n[WRN] oauth.verifier  issuer=https://idp.example jwks=" + jwks.URL() +
                     " (plain http: anyone on the path can add a key and mint accepted tokens)"),
            std::string::npos)
      << out;
  jwks.Fail(503);
  auto [failed, out2] = doctor({"--config", cfg});
  EXPECT_EQ(failed, 78) << out2;
  EXPECT_NE(
      out2.find("\n[ERR] oauth.verifier  oauth: prime jwks: fetch key set: server returned 503"),
      std::string::npos)
      << out2;
}

TEST_F(DoctorTest, ListenAddress) {
  PortHolder taken(true);
  const std::string free_port = std::to_string(PortHolder(false).port());
  const std::string held = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string listen;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + free_port, 0, "[OK ] listen       127.0.0.1:" + free_port + " is free"},
      {held, 0, "[WRN] listen       " + held + " is in use (by the gateway itself, if it is running)"},
      {"127.0.0.1:99999", 78,
       "[ERR] listen       listen \"127.0.0.1:99999\": port \"99999\" is not a number from 1 to "
       "65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto [status, out] = doctor({"--config", writeConfig(c.listen), "--offline"});
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find("\n" + c.line), std::string::npos) << out;
  }
}

TEST_F(DoctorTest, ConfigurationThatDoesNotLoad) {
  auto [status, out] = doctor({"--config", dir_ + "/nope.yaml"});
  EXPECT_EQ(status, 78);
  EXPECT_TRUE(out.starts_with("[ERR] config.load  read config: open " + dir_ +
                              "/nope.yaml: no such file or directory"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto [bad, usage] = doctor({"--bogus"});
  EXPECT_EQ(bad, 64);
}

}  // namespace
}  // namespace halyx
