// key generate, key list, key revoke, key rotate. None of them writes the configuration: they
// print the new plain key once and the YAML to paste.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/time.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "config/config.h"
#include "config/render.h"
#include "keyhash/hash.h"

namespace halyx::cmd {
namespace {

using namespace std::chrono_literals;

// Builds the key commands' replies: new plain keys with their hashes, a table of configured keys,
// and replacement YAML for auth.keys. Each runner declares its flags on a silent flag set, takes
// pointers to the values, and reads them only after Parse has filled them. Revoke and rotate work
// on a copy of the key list loaded from the configuration and render that copy. Output is
// collected in one string and written at the end, so an earlier failure leaves stdout empty.
constexpr base::Duration kDefaultLifetime = std::chrono::hours(2160);
constexpr base::Duration kDefaultGrace = std::chrono::hours(24);

// The two forms of one new key: plain is printed for the client, while only hash goes into the
// configuration stanza.
struct mintedKey {
  std::string plain;
  std::string hash;
};

// Hashes the plain key it has just drawn, so the two fields belong together. A failure in either
// step returns the error and no half-filled pair.
base::Result<mintedKey> mint() {
  auto plain = keyhash::NewPlainKey();
  if (!plain) return base::Fail(plain.error());
  auto hash = keyhash::HashKey(*plain);
  if (!hash) return base::Fail(hash.error());
  return mintedKey{std::move(*plain), std::move(*hash)};
}

// Now in UTC, whole seconds: what the printed stanzas carry.
base::Time nowSeconds() {
  const base::Time t = base::Now();
  // Dropping the fraction makes the stored instant equal to the printed one: 12:00:00.7 becomes
  // 12:00:00. Expiries are added to this value and so keep whole seconds as well.
  return base::Time::FromUnixNanos(t.UnixSeconds() * 1'000'000'000);
}

// A lifetime of zero means never; a negative one is a mistake, never "never".
base::Status checkNotNegative(std::string_view flag, base::Duration d) {
  // Zero passes here; each caller decides what it means. For a lifetime it leaves the expiry out,
  // for a grace period it ends the old key at once.
  if (d.count() < 0) {
    return base::Fail(errUsage("--{} must not be negative (got {})", flag, base::FormatDuration(d)));
  }
  return base::Ok();
}

// Returns the first key with this id, or null. The pointer refers into the caller's vector and
// dies when that vector reallocates.
const config::AuthKey* findKey(const std::vector<config::AuthKey>& keys, std::string_view id) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.ID == id; });
  return it == keys.end() ? nullptr : &*it;
}

base::Error noKey(std::string_view id, std::string_view path) {
  return base::Errorf("no key with id {} in {}", base::Quote(id), path);
}

}  // namespace

void DeclareKeyGenerateFlags(FlagSet& fs) {
  fs.String("label", "key-1", "human-readable key id");
  // The default is 2160 hours, which is 90 days, so a key generated without this flag does expire.
  fs.Duration("expires", kDefaultLifetime, "key lifetime; 0 = never");
}

int runKeyGenerate(Args args) {
  constexpr std::string_view kPath = "key generate";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareKeyGenerateFlags(fs);
  const std::string* label = fs.StringFlag("label");
  const base::Duration* expires = fs.DurationFlag("expires");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, st.error());
  // The label becomes the id of the entry, and revoke and rotate refuse an empty --id, so an
  // unlabelled key could not be addressed later.
  if (label->empty()) return reportErr(kPath, errUsage("--label must not be empty"));
  if (auto st = checkNotNegative("expires", *expires); !st) return reportErr(kPath, st.error());

  // Minting comes after all flag checks, so a usage error never produces a key.
  auto key = mint();
  if (!key) return reportErr(kPath, key.error());
  const base::Time now = nowSeconds();
  std::string out = "Generated API key. Share with the client; do not commit.\n";
  // This is the only place the plain key appears; the stanza below carries its hash.
  out += fmt::format("\n  KEY: {}\n\n", key->plain);
  out += "Add this entry to halyx.yaml under auth.keys:\n\n";
  out += fmt::format("  - id: {}\n", base::Quote(*label));
  out += fmt::format("    hash: {}\n", base::Quote(key->hash));
  out += "    scopes: [\"*\"]\n";
  out += fmt::format("    created_at: {}\n", base::Quote(base::FormatRFC3339(now)));
  // With --expires=0 the expires_at line is left out altogether, and key list shows a key without
  // an expiry as "never".
  if (expires->count() > 0) {
    out += fmt::format("    expires_at: {}\n", base::Quote(base::FormatRFC3339(now.Add(*expires))));
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

void DeclareKeyListFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
}

int runKeyList(Args args) {
  constexpr std::string_view kPath = "key list";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareKeyListFlags(fs);
  const std::string* path = fs.StringFlag("config");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());

  std::string out;
  // Disabled auth is reported before the key list is looked at, so configured keys are not shown
  // as active when nothing evaluates them.
  if (!cfg->Auth.Enabled) {
    out = "auth disabled \u2014 no keys are evaluated\n";
  } else if (cfg->Auth.Keys.empty()) {
    out = "auth enabled but no keys configured\n";
  } else {
    // One clock reading serves every row, so two keys with the same expiry cannot get different
    // statuses.
    const base::Time now = base::Now();
    base::TabWriter tw;
    tw.Write("ID\tSCOPES\tCREATED\tEXPIRES\tSTATUS\n");
    for (const auto& k : cfg->Auth.Keys) {
      // Sorting happens on a copy, which leaves the loaded configuration in its own order.
      std::vector<std::string> scopes = k.Scopes;
      std::sort(scopes.begin(), scopes.end());
      // A zero ExpiresAt means no expiry and must be tested first, or it would be compared as a
      // date. The comparison is strict: a key is still active at the exact instant of its expiry.
      const bool expired = !k.ExpiresAt.IsZero() && now.After(k.ExpiresAt);
      // An empty scope list is shown as "*", the same text a key with the explicit wildcard scope
      // gets.
      tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", k.ID,
                           scopes.empty() ? "*" : fmt::format("{}", fmt::join(scopes, ",")),
                           k.CreatedAt.IsZero() ? "-" : base::FormatRFC3339(k.CreatedAt),
                           k.ExpiresAt.IsZero() ? "never" : base::FormatRFC3339(k.ExpiresAt),
                           expired ? "EXPIRED" : "active"));
    }
    out = tw.Flush();
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

void DeclareKeyRevokeFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("id", "", "key id to remove (required)");
}

int runKeyRevoke(Args args) {
  constexpr std::string_view kPath = "key revoke";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareKeyRevokeFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const std::string* id = fs.StringFlag("id");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  if (id->empty()) return reportErr(kPath, errUsage("--id is required"));
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());

  std::vector<config::AuthKey> kept;
  for (const auto& k : cfg->Auth.Keys) {
    // Every entry with this id is dropped, duplicates included, and the rest keep their order.
    if (k.ID != *id) kept.push_back(k);
  }
  // Equal sizes mean nothing was removed, so an unknown id is an error and not an unchanged block.
  if (kept.size() == cfg->Auth.Keys.size()) return reportErr(kPath, noKey(*id, *path));
  std::string out = fmt::format(
      "# Removed key id={} from {}. Replace your auth.keys block with:\n\n", *id, *path);
  out += config::RenderKeysYAML(kept);
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

void DeclareKeyRotateFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("id", "", "id of the key to rotate (required)");
  fs.String("new-id", "", "id for the new key (defaults to <old>-next)");
  fs.Duration("grace", kDefaultGrace, "how long the old key remains valid after rotation");
  fs.Duration("new-expires", kDefaultLifetime, "lifetime of the new key; 0 = no expiry");
}

int runKeyRotate(Args args) {
  constexpr std::string_view kPath = "key rotate";
  FlagSet fs = silentFlagSet(std::string(kPath));
  DeclareKeyRotateFlags(fs);
  const std::string* path = fs.StringFlag("config");
  const std::string* id = fs.StringFlag("id");
  const std::string* newID = fs.StringFlag("new-id");
  const base::Duration* grace = fs.DurationFlag("grace");
  const base::Duration* newExpires = fs.DurationFlag("new-expires");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  if (id->empty()) return reportErr(kPath, errUsage("--id is required"));
  if (auto st = checkNotNegative("grace", *grace); !st) return reportErr(kPath, st.error());
  if (auto st = checkNotNegative("new-expires", *newExpires); !st) {
    return reportErr(kPath, st.error());
  }
  auto cfg = config::Load(*path);
  if (!cfg) return reportErr(kPath, cfg.error());

  // A copy, because the rotation changes one entry and inserts another.
  std::vector<config::AuthKey> keys = cfg->Auth.Keys;
  const config::AuthKey* old = findKey(keys, *id);
  if (old == nullptr) return reportErr(kPath, noKey(*id, *path));
  // Rotating "ci" without --new-id gives "ci-next"; rotating that one gives "ci-next-next".
  const std::string next = newID->empty() ? *id + "-next" : *newID;
  // Ids must stay unique in the printed block, since revoke removes by id. This also refuses a
  // --new-id equal to the old id.
  if (findKey(keys, next) != nullptr) {
    return reportErr(kPath,
                     base::Errorf("--new-id {} already exists; pick another", base::Quote(next)));
  }
  auto key = mint();
  if (!key) return reportErr(kPath, key.error());
  const base::Time now = nowSeconds();

  // The position is taken as an index because the insert below may reallocate keys and leave old
  // dangling.
  const size_t at = static_cast<size_t>(old - keys.data());
  // With the default grace of 24 hours, a rotation at noon today lets the old key work until noon
  // tomorrow.
  keys[at].ExpiresAt = now.Add(*grace);
  config::AuthKey fresh;
  fresh.ID = next;
  fresh.Hash = key->hash;
  // The new key takes over the old one's scopes, so clients that switch keep the same access.
  fresh.Scopes = keys[at].Scopes;
  fresh.CreatedAt = now;
  if (newExpires->count() > 0) fresh.ExpiresAt = now.Add(*newExpires);
  const base::Time oldExpiry = keys[at].ExpiresAt;
  // The new entry goes right behind the old one: rotating b in [a, b, c] has at = 1 and gives [a,
  // b, b-next, c].
  keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(fresh));

  std::string out = "Rotation summary:\n";
  out += fmt::format("  old key {} now expires at {} (grace = {})\n", base::Quote(*id),
                     base::FormatRFC3339(oldExpiry), base::FormatDuration(*grace));
  out += fmt::format("  new key {} created\n\n", base::Quote(next));
  out += "  NEW KEY (share once, do not commit):\n";
  out += fmt::format("  {}\n\n", key->plain);
  out += fmt::format("# Replace your auth.keys block in {} with:\n\n", *path);
  out += config::RenderKeysYAML(keys);
  // Rotation leaves both entries in the block; this command line is the later step that drops the
  // old one.
  out += fmt::format("\n# Once clients have switched, run: halyx key revoke --id={} --config={}\n",
                     *id, *path);
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
