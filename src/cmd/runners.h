// The runner of every command. Each takes the arguments after the command's own words and
// returns the process exit status; each reports its own errors (reportErr).
#pragma once

#include <span>
#include <string>

namespace halyx::cmd {

class FlagSet;

using Args = std::span<const std::string>;

// Gateway (the root runs runServer too) and the stdio bridge.
int runServer(Args args);
int runStdio(Args args);

// Version, health check, trace probe.
int runVersion(Args args);
int runHealthcheck(Args args);
int runTraceProbe(Args args);

// Preflight.
int runDoctor(Args args);

// Configuration.
int runConfigValidate(Args args);
int runConfigShow(Args args);
int runConfigInit(Args args);

// API keys.
int runKeyGenerate(Args args);
int runKeyList(Args args);
int runKeyRevoke(Args args);
int runKeyRotate(Args args);

// Policy debugging.
int runPolicyLint(Args args);
int runPolicyTest(Args args);
int runPolicyExplain(Args args);
int runPolicyReplay(Args args);

// Upstreams and tools.
int runUpstreamList(Args args);
int runUpstreamPing(Args args);
int runToolsList(Args args);
int runToolsSearch(Args args);

// Audit log.
int runAuditTail(Args args);
int runAuditStats(Args args);
int runAuditFollow(Args args);

// Hot reload of a running gateway.
int runReload(Args args);

// Shell completion.
int runCompletionBash(Args args);
int runCompletionZsh(Args args);

// The flags of each command, declared once: the runner parses with them, usage screens and
// completions describe them.
void DeclareHealthcheckFlags(FlagSet& fs);
void DeclareAuditTailFlags(FlagSet& fs);
void DeclareAuditStatsFlags(FlagSet& fs);
void DeclareAuditFollowFlags(FlagSet& fs);
void DeclareConfigValidateFlags(FlagSet& fs);
void DeclareConfigShowFlags(FlagSet& fs);
void DeclareConfigInitFlags(FlagSet& fs);
void DeclareDoctorFlags(FlagSet& fs);
void DeclareKeyGenerateFlags(FlagSet& fs);
void DeclareKeyListFlags(FlagSet& fs);
void DeclareKeyRevokeFlags(FlagSet& fs);
void DeclareKeyRotateFlags(FlagSet& fs);
void DeclarePolicyLintFlags(FlagSet& fs);
void DeclarePolicyTestFlags(FlagSet& fs);
void DeclarePolicyExplainFlags(FlagSet& fs);
void DeclareReloadFlags(FlagSet& fs);
void DeclarePolicyReplayFlags(FlagSet& fs);
void DeclareServerFlags(FlagSet& fs);
void DeclareStdioFlags(FlagSet& fs);
void DeclareToolsListFlags(FlagSet& fs);
void DeclareToolsSearchFlags(FlagSet& fs);
void DeclareUpstreamListFlags(FlagSet& fs);
void DeclareUpstreamPingFlags(FlagSet& fs);
void DeclareTraceProbeFlags(FlagSet& fs);
void DeclareVersionFlags(FlagSet& fs);

}  // namespace halyx::cmd
