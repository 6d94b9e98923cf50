// The offline policy debugger: lint, test and explain over the policy of a configuration file,
// with the same engine the gateway builds and no listener or upstream involved.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "config/config.h"
#include "policy/engine.h"
#include "policy/synth.h"

namespace halyx::cmd {

namespace {


// Checks and tries out the policy rules of a configuration without running a gateway. Lint
// compares the rules' match fields pairwise and never builds an engine, so its findings rest on
// the helpers below alone. Test and explain synthesize a message from the flags and let a real
// engine judge it: test gives the whole policy to one engine, explain gives each rule to an engine
// of its own and works out the winner from the order of the rules. In all three, rule order
// matters, because the first matching rule decides.
struct lintFinding {
  std::string severity;
  std::string ruleID;
  std::string kind;
  std::string message;

  // Gives one output line without a newline, such as "[WARNING] r2 (conflict): ...". Only ASCII
  // letters are raised, independent of the locale.
  std::string format() const {
    std::string upper = severity;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return fmt::format("[{}] {} ({}): {}", upper, ruleID, kind, message);
  }
};

// The tool name must be literally "*"; a when without any tool name is handled by
// matchesEverything. Since Direction must be empty too, such a match covers both directions.
bool isBareCatchAll(const config::Match& m) {
  return m.ToolName == "*" && m.ToolPrefix.empty() && m.ToolGlob.empty() && m.ToolRegex.empty() &&
         m.ToolNameIn.empty() && m.Method.empty() && m.Direction.empty();
}

// Compares the fields as written, not what they match: an empty tool name and "*" count as
// different here.
bool matchEquivalent(const config::Match& k, const config::Match& j) {
  return k.ToolName == j.ToolName && k.ToolPrefix == j.ToolPrefix && k.ToolGlob == j.ToolGlob &&
         k.ToolRegex == j.ToolRegex && k.Method == j.Method && k.Direction == j.Direction &&
         k.ToolNameIn == j.ToolNameIn;
}

// Tells whether the match really narrows by tool. "*" alone does not count, as it also admits
// messages that name no tool.
bool hasToolMatcher(const config::Match& m) {
  return (!m.ToolName.empty() && m.ToolName != "*") || !m.ToolPrefix.empty() ||
         !m.ToolGlob.empty() || !m.ToolRegex.empty() || !m.ToolNameIn.empty();
}

// Methods only clients send: no server request or notification carries them.
bool clientOnlyMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {
      "initialize",     "tools/call",          "tools/list",
      "prompts/list",   "prompts/get",         "resources/list",
      "resources/read", "resources/subscribe", "resources/templates/list",
      "resources/unsubscribe", "completion/complete", "logging/setLevel",
  };
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Why a server-to-client rule can never match, or empty. Such a rule meets server requests and
// notifications, which name no tool and use no client method, and, as "allow" or "redact", the
// replies to client requests.
std::string neverMatches(const config::Rule& r) {
  // The checks run from the general to the particular: the first one applies to every action, the
  // later ones only to rules that do not judge replies.
  const config::Match& m = r.When;
  // Rules without a direction also meet client requests, so only an explicit server_to_client rule
  // is examined.
  if (m.Direction != policy::kServerToClient) return {};
  const bool judgesReplies = r.Action == policy::kAllow || r.Action == policy::kRedact;
  // Example: a tool prefix together with method "tools/list" can never both hold, so even an allow
  // or redact rule is reported.
  if (hasToolMatcher(m) && !m.Method.empty() && m.Method != "tools/call") {
    return fmt::format("server_to_client rule with a tool matcher and method {} matches "
                       "nothing: only tools/call names a tool",
                       base::Quote(m.Method));
  }
  // Allow and redact rules may still match a reply to a client request, so the two checks below
  // would wrongly flag them.
  if (judgesReplies) return {};
  if (hasToolMatcher(m)) {
    return fmt::format("server_to_client rule with a tool matcher and action {} matches nothing: "
                       "servers send no tool calls, and only allow and redact rules judge replies",
                       base::Quote(r.Action));
  }
  // Example: a deny rule for "tools/list" from the server is reported, while the same rule for a
  // method outside the list is not.
  if (!m.Method.empty() && clientOnlyMethod(m.Method)) {
    return fmt::format("server_to_client rule for method {} and action {} matches nothing: "
                       "servers never send it, and only allow and redact rules judge replies",
                       base::Quote(m.Method), base::Quote(r.Action));
  }
  return {};
}

// A when that is absent or names nothing but a direction (or tool_name "*") matches every
// message of that direction, or of both when it names none.
bool matchesEverything(const config::Match& m) {
  // toolNameInSet keeps a tool list that was given but is empty apart from one that was never
  // given; only the latter leaves the match open.
  return (m.ToolName.empty() || m.ToolName == "*") && m.ToolPrefix.empty() && m.ToolGlob.empty() &&
         m.ToolRegex.empty() && m.ToolNameIn.empty() && !m.toolNameInSet && m.Method.empty() &&
         m.Claims.isEmpty();
}

// Earlier match k fires for everything the later j would.
bool matchSubsumes(const config::Match& k, const config::Match& j) {
  // Two bare catch-alls are left out here, so that lintRules can compare their actions instead of
  // calling the second one looser.
  if (isBareCatchAll(k) && !isBareCatchAll(j)) return true;
  // An earlier rule without a direction covers any later one; otherwise both must name the same
  // direction. A client_to_server rule therefore never hides a rule that has no direction.
  const bool direction_covered = k.Direction.empty() || k.Direction == j.Direction;
  // Equivalent matches are excluded because neither is looser. For example, an earlier rule with
  // only server_to_client subsumes a later server_to_client rule for one method, but not an exact
  // twin.
  return matchesEverything(k) && direction_covered && !matchEquivalent(k, j);
}

// Returns the findings ordered by the later rule of each pair. One rule can collect several: its
// own never_matches, then one for each earlier rule that hides or contradicts it.
std::vector<lintFinding> lintRules(const std::vector<config::Rule>& rules) {
  std::vector<lintFinding> out;
  for (size_t j = 0; j < rules.size(); ++j) {
    if (std::string why = neverMatches(rules[j]); !why.empty()) {
      out.push_back({"warning", rules[j].ID, "never_matches", std::move(why)});
    }
    // Only earlier rules are compared, since a later one cannot take a message away from rule j.
    // With three rules the pairs are (0,1), (0,2) and (1,2).
    for (size_t k = 0; k < j; ++k) {
      const config::Rule& rk = rules[k];
      const config::Rule& rj = rules[j];
      if (matchSubsumes(rk.When, rj.When)) {
        // The finding is filed under the later rule, the one that loses its messages; the index in
        // the text is zero-based and points at the earlier one.
        out.push_back({"warning", rj.ID, "unreachable",
                       fmt::format("rule at index {} ({}) has a strictly-looser match and would "
                                   "fire first",
                                   k, base::Quote(rk.ID))});
      } else if (matchEquivalent(rk.When, rj.When) && rk.Action != rj.Action) {
        // Reached only when the earlier match is not looser. Equivalent rules with the same action
        // produce no finding.
        out.push_back({"warning", rj.ID, "conflict",
                       fmt::format("same matcher as {} (index {}) but action {} vs {}; earlier "
                                   "rule wins",
                                   base::Quote(rk.ID), k, base::Quote(rk.Action),
                                   base::Quote(rj.Action))});
      }
    }
  }
  return out;
}

// A parse error of a silent flag set, reported as a usage error.
int flagError(std::string_view path, const base::Error& err) {
  return reportErr(path, errUsage("{}", err.message()));
}

// The tool-required refusal is about how the command was called.
base::Error synthError(const base::Error& err) {
  // Only this error is turned into a usage error; any other passes through unchanged and keeps its
  // identity for reportErr.
  if (base::Is(err, policy::ErrToolRequired)) return errUsage("{}", err.message());
  return err;
}

}  // namespace

void DeclarePolicyLintFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
}

int runPolicyLint(Args args) {
  constexpr std::string_view kPath = "policy lint";
  FlagSet fs = silentFlagSet("policy lint");
  DeclarePolicyLintFlags(fs);
  const std::string* configPath = fs.StringFlag("config");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());

  auto cfg = config::Load(*configPath);
  if (!cfg) {
    (void)base::WriteAll(2, fmt::format("halyx policy lint: {}\n", cfg.error().message()));
    // A configuration that does not load ends with its own exit code here and bypasses reportErr.
    return kExitConfig;
  }
  const auto findings = lintRules(cfg->Policy.Rules);
  std::string out;
  if (findings.empty()) {
    out = "ok: no policy lint findings\n";
  } else {
    for (const auto& f : findings) out += f.format() + "\n";
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  // Findings do not change the exit code: they are warnings, and a caller has to read the output
  // to notice them.
  return kExitOK;
}

void DeclarePolicyTestFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("method", "tools/call", "JSON-RPC method");
  fs.String("tool", "", "tool name (only meaningful for method=tools/call)");
  fs.String("direction", "client_to_server", "client_to_server | server_to_client");
  fs.String("session", "test-session", "synthetic session id (used by rate_limit rules)");
  fs.String("body", "", "optional path to raw JSON body (otherwise synthesized from method+tool)",
            FlagSet::Value::kFile);
  fs.String("groups", "", "comma-separated caller groups (for when.claims testing)");
  fs.String("scopes", "", "comma-separated caller scopes");
  fs.String("subject", "", "caller subject (sub claim)");
  fs.String("client-id", "", "caller client_id");
  fs.Bool("json", false, "emit JSON instead of text");
}

int runPolicyTest(Args args) {
  constexpr std::string_view kPath = "policy test";
  FlagSet fs = silentFlagSet("policy test");
  DeclarePolicyTestFlags(fs);
  const std::string* configPath = fs.StringFlag("config");
  const std::string* method = fs.StringFlag("method");
  const std::string* tool = fs.StringFlag("tool");
  const std::string* direction = fs.StringFlag("direction");
  const std::string* session = fs.StringFlag("session");
  const std::string* body = fs.StringFlag("body");
  const std::string* groups = fs.StringFlag("groups");
  const std::string* scopes = fs.StringFlag("scopes");
  const std::string* subject = fs.StringFlag("subject");
  const std::string* clientID = fs.StringFlag("client-id");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());

  auto cfg = config::Load(*configPath);
  if (!cfg) return reportErr(kPath, cfg.error());
  // The engine gets the default action along with the rules, so a message that no rule matches is
  // decided as configured.
  auto engine = policy::NewEngineWithPolicy(cfg->Policy.DefaultAction, cfg->Policy.Rules);
  if (!engine) return reportErr(kPath, engine.error());

  // The body flag is handed over as the text of the flag, a path; when it is empty, the message is
  // built from method and tool.
  auto msg = policy::synthEnvelope(*method, *tool, *body);
  if (!msg) return reportErr(kPath, synthError(msg.error()));
  // The result is optional: when it holds no identity, the engine gets a null pointer below.
  const auto identity = policy::synthIdentity(*subject, *clientID, *scopes, *groups);

  // A fresh engine has a fresh store: a "rate_limit" rule starts with a full bucket.
  const policy::Decision d = base::RunSync((*engine)->Evaluate(
      *session, (*msg)->env, *direction, identity ? &*identity : nullptr));

  if (*json) {
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("action").String(d.Action);
      // Only the size of a rewritten body is reported, not its content. The key is absent when the
      // body was not changed.
      if (d.MutatedBody) w.Key("mutated_body_bytes").Uint(d.MutatedBody->size());
      w.Key("rule_id").String(d.RuleID);
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }
  std::string out = fmt::format("action:  {}\n", d.Action);
  // The rule line is left out when the decision carries no rule id.
  if (!d.RuleID.empty()) out += fmt::format("rule:    {}\n", d.RuleID);
  if (d.MutatedBody) out += fmt::format("mutated: {} bytes (redacted)\n", d.MutatedBody->size());
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  // In text output, a denied or rate-limited message gives kExitFailure after the decision has
  // been printed, so a script can branch on the exit code.
  return (d.Action == policy::kDeny || d.Action == policy::kRateLimitBlocked) ? kExitFailure
                                                                              : kExitOK;
}

void DeclarePolicyExplainFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("method", "tools/call", "JSON-RPC method");
  fs.String("tool", "", "tool name");
  fs.String("direction", "client_to_server", "client_to_server | server_to_client");
}

int runPolicyExplain(Args args) {
  constexpr std::string_view kPath = "policy explain";
  FlagSet fs = silentFlagSet("policy explain");
  DeclarePolicyExplainFlags(fs);
  const std::string* configPath = fs.StringFlag("config");
  const std::string* method = fs.StringFlag("method");
  const std::string* tool = fs.StringFlag("tool");
  const std::string* direction = fs.StringFlag("direction");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());

  auto cfg = config::Load(*configPath);
  if (!cfg) return reportErr(kPath, cfg.error());
  // The empty body argument means the message is always synthesized from method and tool. One
  // message serves all the rules.
  auto msg = policy::synthEnvelope(*method, *tool, "");
  if (!msg) return reportErr(kPath, synthError(msg.error()));

  std::string out = fmt::format("request: method={} tool={} direction={}\n", *method, *tool,
                                *direction);
  out += "rules:\n";
  // Points into cfg's rule list, which stays unchanged until the function returns.
  const config::Rule* winner = nullptr;
  for (const config::Rule& r : cfg->Policy.Rules) {
    // One engine per rule, so every rule that would match shows, not only the first.
    auto engine = policy::NewEngineWithPolicy("", {r});
    // The first rule that cannot be built ends the command, and the lines collected so far are not
    // printed.
    if (!engine) {
      return reportErr(kPath, base::Error(fmt::format("rule {}: {}", base::Quote(r.ID),
                                                      engine.error().message())));
    }
    // No identity is passed, so rules are judged as for a caller without claims.
    const policy::Decision d = base::RunSync(
        (*engine)->Evaluate("explain-session", (*msg)->env, *direction, nullptr));
    // The action alone would not tell a match from the engine's default decision; the rule id
    // does.
    const bool matched = d.RuleID == r.ID;
    std::string_view marker = "      ";
    if (matched) {
      // The first match in list order wins and later matches are shadowed. If rules 1 and 3 of
      // three match, the markers are WINS, blank and SHADOW.
      marker = winner == nullptr ? " WINS " : "SHADOW";
      if (winner == nullptr) winner = &r;
    }
    out += fmt::format("  [{}] {} \u2014 action={}\n", marker, r.ID, r.Action);
  }
  if (winner == nullptr) {
    const std::string& def = cfg->Policy.DefaultAction;
    // An unset default action is shown as allow, giving "default-allow" when kAllow is "allow".
    out += fmt::format("decision: default-{}\n", def.empty() ? std::string(policy::kAllow) : def);
  } else {
    out += fmt::format("decision: {} (rule {})\n", winner->Action, base::Quote(winner->ID));
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
