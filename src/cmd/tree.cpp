// The command tree of the executable, in the order completions walk it.
#include "cmd/command.h"
#include "cmd/completion.h"
#include "cmd/runners.h"

namespace halyx::cmd {

namespace {

// Promises that a bare run starts the gateway. That holds because rootCommand gives the root node
// the same runner and the same flag declarations as serve, so this text has to change together
// with those two.
constexpr const char* kRootLong =
    "halyx sits inline between MCP clients and MCP servers. It authenticates,\n"
    "applies policy, emits OpenTelemetry spans, and ships audit logs to local\n"
    "disk plus optional remote sinks (GCS, S3, Kafka, SIEM webhook).\n"
    "\n"
    "Running halyx with no arguments (or 'serve') starts the gateway. The\n"
    "subcommands below cover diagnostics, API key management, policy\n"
    "debugging, and offline exploration of the upstream tool index.";

// The exit codes are literal text, not built from constants, so nothing in this file keeps them in
// step with what runDoctor returns. A change of codes there needs an edit of this table by hand.
constexpr const char* kDoctorLong =
    "doctor exercises every external dependency the gateway touches at startup\n"
    "(upstreams, OAuth issuer, OTLP collectors, audit sinks) plus the local\n"
    "prerequisites (config, audit dir, TLS files). It never starts the listener,\n"
    "so it is safe to run repeatedly while iterating on a config.\n"
    "\n"
    "Exit codes:\n"
    "  0   all checks passed (warnings allowed)\n"
    "  78  one or more checks errored \u2014 see output for which";

// The flag names and the PATH.reload file name are written out in the text, while the flags
// themselves come from DeclareReloadFlags. Renaming one means changing both places.
constexpr const char* kReloadLong =
    "reload signals a running halyx process to re-read its config and\n"
    "atomically swap policy, auth, OAuth verifier, CIMD fetcher, tool\n"
    "index, and TLS reloaders.\n"
    "\n"
    "The target is identified via --pidfile (matches 'halyx serve\n"
    "--pidfile=PATH') or --pid as an explicit override.\n"
    "\n"
    "With --pidfile the command waits for the gateway's answer, which it\n"
    "records in PATH.reload, and exits 1 with the reason when the reload\n"
    "failed.";

}  // namespace

// Builds a new tree on each call and hands it to the caller, who owns it. A node gets its runner
// and help text through newCommand and its flags by assignment afterwards; a node created without
// a runner is a group that only holds subcommands.
std::unique_ptr<Command> rootCommand() {
  auto root = newCommand("halyx", "self-hosted MCP gateway with policy, audit, and OTel tracing",
                         runServer, kRootLong);
  // Stores the function without calling it, so no flag is declared while the tree is being built.
  // Root and serve share this one function, so the same server flags are declared with or without
  // the word serve.
  root->flags = DeclareServerFlags;

  // addSub returns a reference to the node now held by its parent, which is why the flags can
  // still be set after the command was handed over in the same expression.
  addSub(*root, newCommand("serve", "run the gateway (default action)", runServer)).flags =
      DeclareServerFlags;
  addSub(*root, newCommand("stdio", "stdio MCP client bridge (Claude Desktop, Cursor)", runStdio))
      .flags = DeclareStdioFlags;
  addSub(*root, newCommand("version", "print build version", runVersion)).flags =
      DeclareVersionFlags;
  addSub(*root, newCommand("healthcheck", "probe a running gateway's /healthz", runHealthcheck))
      .flags = DeclareHealthcheckFlags;
  addSub(*root, newCommand("doctor", "comprehensive preflight: config, upstreams, TLS, OTLP, audit",
                           runDoctor, kDoctorLong))
      .flags = DeclareDoctorFlags;

  // A group: neither runner nor flags are given, so config only carries its three children. The
  // reference serves to attach them, and that is finished before root receives its next child. The
  // other groups keep the same sequence, so no group reference is used after root has gained
  // another child.
  Command& config =
      addSub(*root, newCommand("config", "validate, render, or scaffold config files"));
  addSub(config, newCommand("validate", "parse and validate a config file (no server start)",
                            runConfigValidate))
      .flags = DeclareConfigValidateFlags;
  addSub(config,
         newCommand("show", "print effective config (defaults applied; secrets masked by default)",
                    runConfigShow))
      .flags = DeclareConfigShowFlags;
  addSub(config, newCommand("init", "write a starter halyx.yaml to stdout", runConfigInit)).flags =
      DeclareConfigInitFlags;

  Command& key = addSub(*root, newCommand("key", "manage API keys"));
  addSub(key,
         newCommand("generate", "mint a new API key and emit a YAML stanza for it", runKeyGenerate))
      .flags = DeclareKeyGenerateFlags;
  addSub(key,
         newCommand("list", "list configured key ids, scopes, created_at, expires_at", runKeyList))
      .flags = DeclareKeyListFlags;
  addSub(key,
         newCommand("revoke", "emit a YAML stanza with one key removed (does not mutate the file)",
                    runKeyRevoke))
      .flags = DeclareKeyRevokeFlags;
  addSub(key, newCommand("rotate",
                         "mint a new key, mark the old one expiring; emit the combined YAML stanza",
                         runKeyRotate))
      .flags = DeclareKeyRotateFlags;

  Command& policy =
      addSub(*root, newCommand("policy", "offline policy debugger (lint, test, explain)"));
  addSub(policy, newCommand("lint", "structural sanity over policy rules", runPolicyLint)).flags =
      DeclarePolicyLintFlags;
  addSub(policy, newCommand("test", "simulate one request through the engine; prints the decision",
                            runPolicyTest))
      .flags = DeclarePolicyTestFlags;
  addSub(policy,
         newCommand("explain", "list every rule that matches a tool/method/direction and why",
                    runPolicyExplain))
      .flags = DeclarePolicyExplainFlags;
  addSub(policy, newCommand("replay",
                            "re-evaluate captured audit records against the current policy; report "
                            "divergences",
                            runPolicyReplay))
      .flags = DeclarePolicyReplayFlags;

  Command& upstream = addSub(*root, newCommand("upstream", "inspect configured MCP upstreams"));
  addSub(upstream, newCommand("list", "print configured upstreams", runUpstreamList)).flags =
      DeclareUpstreamListFlags;
  addSub(upstream,
         newCommand("ping", "POST tools/list to one upstream; prints latency + tool count",
                    runUpstreamPing))
      .flags = DeclareUpstreamPingFlags;

  // The name list recurs under key, upstream and tools, each time with its own runner and flags.
  // The parent tells them apart, so it takes the whole path, such as `halyx tools list`, to
  // identify a command.
  Command& tools = addSub(*root, newCommand("tools", "offline tool-index inspection"));
  addSub(tools, newCommand("list", "list every tool exposed by configured upstreams", runToolsList))
      .flags = DeclareToolsListFlags;
  addSub(tools,
         newCommand("search", "run the mcp_search ranker offline against a query", runToolsSearch))
      .flags = DeclareToolsSearchFlags;

  Command& trace = addSub(*root, newCommand("trace", "telemetry helpers"));
  addSub(trace,
         newCommand("probe", "emit one synthetic span via configured OTLP exporter", runTraceProbe))
      .flags = DeclareTraceProbeFlags;

  Command& audit = addSub(*root, newCommand("audit", "tail or aggregate the audit log"));
  addSub(audit, newCommand("tail", "pretty-print the audit log; supports filters", runAuditTail))
      .flags = DeclareAuditTailFlags;
  addSub(audit, newCommand("stats", "summarize calls/min, top tools, top denials over a window",
                           runAuditStats))
      .flags = DeclareAuditStatsFlags;
  addSub(audit,
         newCommand("follow", "tail -f equivalent: stream new audit records as they're appended",
                    runAuditFollow))
      .flags = DeclareAuditFollowFlags;

  addSub(*root, newCommand("reload", "send SIGHUP to a running gateway (hot-reload config)",
                           runReload, kReloadLong))
      .flags = DeclareReloadFlags;
  // Arrives as a finished node from its own factory, so no flags are assigned here. It is added
  // last and therefore comes after the other children of root.
  addSub(*root, completionCommand());
  return root;
}

}  // namespace halyx::cmd
