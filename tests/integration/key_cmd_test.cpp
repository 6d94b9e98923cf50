// The key commands through the real binary: exact output and statuses, and stanzas that load
// back, validate and authenticate when pasted as printed.
// g++ 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/time.h"
#include "serve_fixture.h"

namespace halyx {
namespace {

using gatewaytest::ServeTest;
using Result = testsupport::ProcessResult;

// Runs the real binary's key subcommands as child processes and pins their exit status, stdout and
// stderr. Printed stanzas are then captured by regex, written back into a configuration, and given
// to config validate, key list or a running gateway, so the output is tested as input too. The
// tests share the fixture's directory, where writeConfig replaces halyx.yaml on each call; a later
// command that names this path reads whatever was written last, so the order of the calls matters.
class KeyCmd : public ServeTest {
 protected:
  // A start failure is recorded with EXPECT because the fatal ASSERT macros only work in functions
  // returning void; the caller still gets a result and its own status check. The timeout keeps a
  // hung command from blocking the whole suite.
  Result run(const std::vector<std::string>& args) {
    testsupport::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    Result r = testsupport::RunProcess(gatewaytest::halyxBinary(), args, opts);
    EXPECT_EQ(r.start_error, "");
    return r;
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process can open it.
    std::ofstream(p) << text;
    return p;
  }
  // A gateway configuration whose auth section holds `keysDoc` (a "keys:" document) as printed.
  std::string withKeys(const std::string& keysDoc) {
    std::string indented;
    // Each pass moves one line, newline included, and shifts it right by two spaces: "keys:\n  -
    // id: z\n" becomes "  keys:\n    - id: z\n", which nests under auth. The text must end in a
    // newline, since the next start is computed as nl + 1.
    for (size_t i = 0; i < keysDoc.size();) {
      const size_t nl = keysDoc.find('\n', i);
      indented += "  " + keysDoc.substr(i, nl - i + 1);
      i = nl + 1;
    }
    return "auth:\n  enabled: true\n" + indented;
  }
  static base::Time timeIn(const std::string& text, const std::string& key) {
    std::smatch m;
    // Accepts the value with or without quotes and takes the first match in the text. The key
    // becomes part of the pattern, and the character class has no dot, so this fits whole-second
    // times only.
    const std::regex re(key + R"(: "?([0-9T:Z+-]+)\"?)");
    EXPECT_TRUE(std::regex_search(text, m, re)) << key << " in " << text;
    // Text that does not parse becomes Zero, so the caller's comparison runs and fails instead of
    // the helper throwing.
    return base::ParseRFC3339(m[1].str()).value_or(base::Time::Zero());
  }
};

TEST_F(KeyCmd, GeneratedStanzaValidatesAndAuthenticates) {
  const Result r = run({"key", "generate", "--label", "ci bot"});
  ASSERT_EQ(r.status, 0) << r.err;
  // regex_match must consume the whole output, so one extra or missing line fails. Group 1 is the
  // key, and group 2 is the entry with its leading indentation, ready to sit below "  keys:".
  // Unpadded base64 of 22 and 43 characters holds 16 and 32 bytes.
  const std::regex shape(
      "Generated API key\\. Share with the client; do not commit\\.\n"
      "\n  KEY: (halyx_live_[0-9a-f]{32})\n\n"
      "Add this entry to halyx\\.yaml under auth\\.keys:\n\n"
      "(  - id: \"ci bot\"\n"
      "    hash: \"argon2id\\$v=19\\$m=65536,t=3,p=2\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}\"\n"
      "    scopes: \\[\"\\*\"\\]\n"
      "    created_at: \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
      "    expires_at: \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
  const std::string plain = m[1].str();
  const std::string stanza = m[2].str();
  const base::Time created = timeIn(stanza, "created_at");
  // Without --expires the key lives 2160 hours, which is 90 days. The exact comparison leaves no
  // room for two clock readings that fall in different seconds.
  EXPECT_EQ(timeIn(stanza, "expires_at").Sub(created), std::chrono::hours(2160));
  // The minute of slack covers the child's run time and the fraction of a second dropped in
  // printing.
  EXPECT_LE(std::abs(created.Sub(base::Now()).count()), std::chrono::nanoseconds(std::chrono::minutes(1)).count());

  // Pasted as printed, the stanza loads (quoted times as timestamps) and validates...
  const std::string extra = "auth:\n  enabled: true\n  keys:\n" + stanza;
  const Result v = run({"config", "validate", "--config", writeConfig("127.0.0.1:1", extra)});
  EXPECT_EQ(v.status, 0) << v.err;
  const Result l = run({"key", "list", "--config", dir_ + "/halyx.yaml"});
  EXPECT_EQ(l.status, 0) << l.err;
  // The two-space gap holds because "ci bot" is the widest value in the ID column.
  EXPECT_NE(l.out.find("ci bot  *"), std::string::npos) << l.out;

  // ...and the gateway accepts the printed key with it.
  startServing(extra);
  net::Headers h;
  h.Set("Authorization", "Bearer " + plain);
  EXPECT_EQ(postEcho(h).status, 200);
  // Changes just the last hex digit, so the key keeps its prefix, length and alphabet and only its
  // value is wrong. The replacement depends on the digit: a fixed "0" would leave a key already
  // ending in 0 unchanged, and it would still be accepted.
  h.Set("Authorization", "Bearer " + plain.substr(0, plain.size() - 1) + (plain.back() == '0' ? "1" : "0"));
  EXPECT_EQ(postEcho(h).status, 401);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeyCmd, StatusesAndMessages) {
  // Each entry feeds a case in the table. Key a lists its scopes unsorted to show that the listing
  // sorts them, and has no expiry, shown as "never". Key a-next lacks scopes and a creation time,
  // shown as "*" and "-", is long expired, and occupies the ID that rotating a picks by default.
  const std::string cfg = file("keys.yaml", R"(listen: "127.0.0.1:1"
upstreams: [{name: m, url: "http://127.0.0.1:1"}]
default_upstream: m
audit: {path: /tmp/halyx-key-cmd-audit.jsonl}
auth:
  enabled: true
  keys:
    - id: a
      hash: "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
      scopes: [write, read]
      created_at: 2026-01-02T03:04:05+02:00
    - id: a-next
      hash: "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
      expires_at: 2020-01-01T00:00:00Z
)");
  // A key is present but enabled is not set, so the listing must report auth as disabled rather
  // than show the key.
  const std::string off = file("off.yaml", R"(listen: "127.0.0.1:1"
upstreams: [{name: m, url: "http://127.0.0.1:1"}]
default_upstream: m
audit: {path: /tmp/halyx-key-cmd-audit.jsonl}
auth:
  keys:
    - id: a
      hash: "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"
)");
  const std::string oauthOnly = file("oauth.yaml", R"(listen: "127.0.0.1:1"
upstreams: [{name: m, url: "http://127.0.0.1:1"}]
default_upstream: m
audit: {path: /tmp/halyx-key-cmd-audit.jsonl}
auth:
  enabled: true
  oauth: {enabled: true, issuer: "https://i.example", audience: a, jwks_url: "https://i.example/k"}
)");
  const std::string missing = dir_ + "/missing.yaml";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact; "*" skips
    std::string err;  // exact; "*" skips
  };
  // Most bad usage exits with 64 and failures against the file with 1, but an unknown flag gives
  // 64 from list and rotate and 1 from generate. Durations are echoed in normalized form: -1h
  // comes back as -1h0m0s and -5m as -5m0s.
  const std::vector<Case> cases = {
      {{"key", "list", "--config", cfg},
       0,
       "ID      SCOPES      CREATED                    EXPIRES               STATUS\n"
       "a       read,write  2026-01-02T03:04:05+02:00  never                 active\n"
       "a-next  *           -                          2020-01-01T00:00:00Z  EXPIRED\n",
       "*"},
      {{"key", "list", "--config", off}, 0, "auth disabled \u2014 no keys are evaluated\n", ""},
      {{"key", "list", "--config", oauthOnly}, 0, "auth enabled but no keys configured\n", ""},
      {{"key", "list", "--bogus"}, 64, "", "halyx key list: flag provided but not defined: -bogus\n"},
      {{"key", "list", "--config", missing}, 1, "", "*"},
      {{"key", "generate", "--bogus"}, 1, "",
       "halyx key generate: flag provided but not defined: -bogus\n"},
      {{"key", "generate", "--expires=-1h"}, 64, "",
       "halyx key generate: --expires must not be negative (got -1h0m0s)\n"},
      {{"key", "generate", "--label="}, 64, "", "halyx key generate: --label must not be empty\n"},
      {{"key", "revoke", "--config", cfg}, 64, "", "halyx key revoke: --id is required\n"},
      {{"key", "revoke", "--config", cfg, "--id", "zz"}, 1, "",
       "halyx key revoke: no key with id \"zz\" in " + cfg + "\n"},
      {{"key", "rotate", "--config", cfg}, 64, "", "halyx key rotate: --id is required\n"},
      {{"key", "rotate", "--config", cfg, "--id", "a"}, 1, "",
       "halyx key rotate: --new-id \"a-next\" already exists; pick another\n"},
      {{"key", "rotate", "--config", cfg, "--id", "zz", "--new-id", "b"}, 1, "",
       "halyx key rotate: no key with id \"zz\" in " + cfg + "\n"},
      {{"key", "rotate", "--config", cfg, "--id", "a", "--grace=-1s"}, 64, "",
       "halyx key rotate: --grace must not be negative (got -1s)\n"},
      {{"key", "rotate", "--config", cfg, "--id", "a", "--new-id", "b", "--new-expires=-5m"}, 64, "",
       "halyx key rotate: --new-expires must not be negative (got -5m0s)\n"},
      {{"key", "rotate", "--bogus"}, 64, "", "halyx key rotate: flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    // All cases share the same assertion lines, so the trace is what names the failing command.
    SCOPED_TRACE(cmd);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    // The error line comes last; a warning about the file (an expired key) may come first.
    if (c.err.empty()) {
      // An empty expectation needs its own branch, because every string ends with the empty string
      // and the suffix check would accept any output.
      EXPECT_EQ(r.err, "");
    } else if (c.err != "*") {
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
  }

  // Zero means no expiry at all, not immediate expiry, so the stanza must omit the field.
  const Result gen0 = run({"key", "generate", "--expires", "0"});
  EXPECT_EQ(gen0.status, 0);
  EXPECT_EQ(gen0.out.find("expires_at"), std::string::npos) << gen0.out;
}

TEST_F(KeyCmd, RevokeAndRotatePrintBlocksThatLoadBack) {
  // The fractional second, the offset and the scope order must survive a rewrite of the block, and
  // z, which has only an ID and a hash, must not gain fields.
  const std::string keys =
      "  keys:\n"
      "    - id: a\n"
      "      hash: \"argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc\"\n"
      "      scopes: [\"*\", read]\n"
      "      created_at: 2026-01-02T03:04:05.5+02:00\n"
      "    - id: z\n"
      "      hash: \"argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc\"\n";
  // A file of its own: the checks below write the printed blocks into halyx.yaml.
  const std::string cfg = dir_ + "/keys.yaml";
  std::filesystem::copy_file(writeConfig("127.0.0.1:1", "auth:\n  enabled: true\n" + keys), cfg);

  const Result rot = run({"key", "rotate", "--config", cfg, "--id", "a"});
  ASSERT_EQ(rot.status, 0) << rot.err;
  // Groups count by opening parenthesis: 1 is the old key's expiry in the summary, 2 the whole
  // block, and 3 to 5, inside it, the old expiry, the new creation time and the new expiry. The
  // new entry must come directly after the one it replaces, ahead of z.
  const std::regex shape(
      "Rotation summary:\n"
      "  old key \"a\" now expires at (\\S+) \\(grace = 24h0m0s\\)\n"
      "  new key \"a-next\" created\n\n"
      "  NEW KEY \\(share once, do not commit\\):\n"
      "  halyx_live_[0-9a-f]{32}\n\n"
      "# Replace your auth\\.keys block in " + cfg + " with:\n\n"
      "(keys:\n"
      "  - id: a\n"
      "    hash: \\S+\n"
      "    scopes:\n      - \"\\*\"\n      - read\n"
      "    created_at: 2026-01-02T03:04:05\\.5\\+02:00\n"
      "    expires_at: (\\S+)\n"
      "  - id: a-next\n"
      "    hash: \\S+\n"
      "    scopes:\n      - \"\\*\"\n      - read\n"
      "    created_at: (\\S+)\n"
      "    expires_at: (\\S+)\n"
      "  - id: z\n"
      "    hash: \\S+\n)"
      "\n# Once clients have switched, run: halyx key revoke --id=a --config=" + cfg + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rot.out, m, shape)) << rot.out;
  const base::Time oldExpiry = base::ParseRFC3339(m[1].str()).value();
  EXPECT_EQ(m[3].str(), m[1].str());
  const base::Time created = base::ParseRFC3339(m[4].str()).value();
  // The grace period runs from the new key's creation time, so the two keys overlap for exactly 24
  // hours.
  EXPECT_EQ(oldExpiry.Sub(created), std::chrono::hours(24));
  EXPECT_EQ(base::ParseRFC3339(m[5].str()).value().Sub(created), std::chrono::hours(2160));

  const Result v = run({"config", "validate", "--config", writeConfig("127.0.0.1:1", withKeys(m[2].str()))});
  EXPECT_EQ(v.status, 0) << v.err << m[2].str();
  const Result l = run({"key", "list", "--config", dir_ + "/halyx.yaml"});
  // Both "a-next" and "*,read" are six characters and the widest in their columns, hence the exact
  // two-space gaps.
  EXPECT_NE(l.out.find("a-next  *,read  " + m[4].str()), std::string::npos) << l.out;

  // Revoking every key, one at a time, ends in an empty list that still loads.
  const Result rev = run({"key", "revoke", "--config", cfg, "--id", "a"});
  ASSERT_EQ(rev.status, 0) << rev.err;
  const std::string head = "# Removed key id=a from " + cfg + ". Replace your auth.keys block with:\n\n";
  ASSERT_TRUE(rev.out.starts_with(head)) << rev.out;
  // Only z remains: rotate printed its block without changing cfg, so a-next was never in this
  // file.
  EXPECT_EQ(rev.out.substr(head.size()),
            "keys:\n  - id: z\n    hash: "
            "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc\n");
  // The printed block becomes the input of the next revoke, which shows that the output of one
  // command can be fed to another.
  const std::string one = writeConfig("127.0.0.1:1", withKeys(rev.out.substr(head.size())));
  const Result last = run({"key", "revoke", "--config", one, "--id", "z"});
  ASSERT_EQ(last.status, 0) << last.err;
  // With no entry left the block must show an explicit empty list, since a bare "keys:" is null in
  // YAML.
  EXPECT_EQ(last.out, "# Removed key id=z from " + one +
                          ". Replace your auth.keys block with:\n\nkeys: []\n");
}

}  // namespace
}  // namespace halyx
