// config validate, config show, config init.
#include "cmd/config_cmds.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "config/config.h"
#include "config/render.h"

namespace halyx::cmd {
namespace {


// Lines that are not commented out are live configuration, so an edit here changes what a freshly
// written file does. The raw literal opens right before the first character and closes after the
// last newline, which keeps a blank line off the top. It ends at the first closing parenthesis
// followed by a double quote, so the text must not contain that pair.
constexpr std::string_view kStarter =
    R"(# Starter halyx configuration: replace the placeholder values before use.
#
# Check it for errors with:   halyx config validate --config=halyx.yaml
# Then run a full preflight:  halyx doctor --config=halyx.yaml

listen: ":7332"

# At least one upstream is required; add more entries for multi-server routing
# (see `halyx upstream list`).
upstreams:
  - name: fs
    url: http://localhost:8001

default_upstream: fs

# Browser pages may call the gateway only from its own origin; list the web apps that
# need to (scheme, host and port, no path). See docs/mcp-transport.md.
# allowed_origins:
#   - https://app.example.com

# Authentication is opt-in. Generate keys with `halyx key generate`.
auth:
  enabled: false
  # keys:
  #   - id: example
  #     hash: "argon2id$v=19$m=65536,t=3,p=2$…"
  #     scopes: ["*"]
  # How many key checks may derive at once, and how many each client address may start.
  # key_checks: {max_parallel: 4, max_memory_mb: 512, per_client_per_second: 2, per_client_burst: 8}

# Default-allow is the development default; production should switch to `default_action: deny`.
# See docs/how-to/enable-default-deny.md.
policy:
  default_action: allow
  rules: []

telemetry:
  customer:
    enabled: false
    endpoint: http://localhost:4318
    service_name: halyx
  operator:
    enabled: false

audit:
  path: /var/log/halyx/audit.jsonl
  max_size_mb: 100
  compress_rotated: true
  sinks: []
)";

// The config path from --config or the one positional argument.
base::Result<std::string> resolveOptionalConfigPath(const FlagSet& fs, const std::string& flag) {
  // With no positional argument the flag's value is used, which is the default path if --config
  // was absent. Because of that default the value alone cannot show whether the user gave the
  // flag, so flagWasSet is asked. "a.yaml" alone gives a.yaml; "--config=b.yaml a.yaml" is a usage
  // error, as are two positional paths.
  const auto& rest = fs.Args();
  if (rest.empty()) return flag;
  if (rest.size() > 1) return base::Fail(errUsage("expected at most one config path"));
  if (flagWasSet(fs, "config")) {
    return base::Fail(errUsage("pass config path either as --config or a positional argument, not both"));
  }
  return rest.front();
}

}  // namespace

// The view points at static storage, so callers may keep it.
std::string_view starterConfig() { return kStarter; }

void DeclareConfigValidateFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
}

// Three kinds of failure give three statuses: bad arguments 64, a configuration that does not load
// or validate 78, and a failed write of the result 1. reportErr can only return 64 or 1, so
// configuration errors are written directly.
int runConfigValidate(Args args) {
  FlagSet fs = silentFlagSet("config validate");
  DeclareConfigValidateFlags(fs);
  // The pointer is fetched before Parse but must be read only after it, when the flag holds the
  // user's value.
  const std::string* config_flag = fs.StringFlag("config");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config validate", errUsage("{}", st.error().message()));
  }
  auto path = resolveOptionalConfigPath(fs, *config_flag);
  if (!path) return reportErr("config validate", path.error());
  auto cfg = config::Load(*path);
  if (!cfg) {
    (void)base::WriteAll(2, fmt::format("halyx config validate: {}\n", cfg.error().message()));
    return kExitConfig;
  }
  // The loader leaves the address to the listener; a bad one should not wait for serve.
  if (auto st = config::ValidateListen(cfg->Listen); !st) {
    (void)base::WriteAll(2, fmt::format("halyx config validate: {}\n", st.error().message()));
    return kExitConfig;
  }
  if (auto st = writeStdout(fmt::format("ok: {} parses and validates\n", *path)); !st) {
    return reportErr("config validate", st.error());
  }
  return kExitOK;
}

void DeclareConfigShowFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.Bool("unmask", false,
          "do NOT mask secret-bearing fields (api-key hashes, env values). Off by default.");
}

int runConfigShow(Args args) {
  FlagSet fs = silentFlagSet("config show");
  DeclareConfigShowFlags(fs);
  const std::string* config_flag = fs.StringFlag("config");
  const bool* unmask = fs.BoolFlag("unmask");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config show", errUsage("{}", st.error().message()));
  }
  auto path = resolveOptionalConfigPath(fs, *config_flag);
  if (!path) return reportErr("config show", path.error());
  auto cfg = config::Load(*path);
  if (!cfg) {
    (void)base::WriteAll(2, fmt::format("halyx config show: {}\n", cfg.error().message()));
    return kExitConfig;
  }
  // Masking is applied to the loaded configuration before rendering, so the secret fields are
  // replaced before any text exists. Only an explicit --unmask skips it.
  std::string text = config::RenderYAML(*unmask ? *cfg : config::MaskSecrets(*cfg));
  if (auto st = writeStdout(text); !st) return reportErr("config show", st.error());
  return kExitOK;
}

void DeclareConfigInitFlags(FlagSet& fs) {
  fs.String("out", "-", "output path; - for stdout", FlagSet::Value::kFile);
}

int runConfigInit(Args args) {
  FlagSet fs = silentFlagSet("config init");
  DeclareConfigInitFlags(fs);
  const std::string* out = fs.StringFlag("out");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("config init", errUsage("{}", st.error().message()));
  }
  // Only the exact text "-" means stdout; "./-" would create a file of that name.
  if (*out == "-") {
    if (auto st = writeStdout(kStarter); !st) return reportErr("config init", st.error());
    return kExitOK;
  }
  struct stat sb {};
  // lstat does not follow links, so a symbolic link counts as existing even if its target is
  // missing. When lstat fails for any reason, such as an absent parent directory, the creation
  // below meets the same obstacle and reports it.
  if (::lstat(out->c_str(), &sb) == 0) {
    return reportErr("config init",
                     errUsage("refusing to overwrite existing file {} (delete it first or pass --out=-)",
                              base::Quote(*out)));
  }
  // O_EXCL closes the gap between the check above and the creation.
  if (auto st = base::CreateExclusive(*out, kStarter, 0600); !st) {
    return reportErr("config init", st.error());
  }
  (void)base::WriteAll(2, fmt::format("wrote starter config to {}\n", *out));
  return kExitOK;
}

}  // namespace halyx::cmd
