// policy replay: what the policy of a configuration file would have decided for recorded
// traffic, compared with what the gateway recorded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit/reader.h"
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
#include "ratelimit/memory_store.h"

namespace halyx::cmd {

namespace {

// Caps only the text table. The JSON list, the printed total and the exit status use the full
// list, so 120 divergences print 50 rows and then "and 70 more".
constexpr size_t kMaxDivergenceRows = 50;

// One record whose replayed action differs from the recorded one. TS and RecordedAction hold "-"
// when the record had no time or no action; the other fields may be empty, and each output decides
// how to show that.
struct replayDivergence {
  std::string TS;
  std::string Method;
  std::string Tool;
  std::string Direction;
  std::string SessionID;
  std::string RecordedAction;
  std::string RecordedRule;
  std::string ReplayedAction;
  std::string NewRuleID;
};

using countMap = std::map<std::string, int64_t>;

// The tallies of one run, filled by replayPolicy and only read by the two outputs. Each replayed
// record adds one to recorded and one to replayedActions, so both maps sum to replayed; ruleHits
// can sum to less, because a decision may name no rule.
struct replayResult {
  int64_t total = 0;
  int64_t replayed = 0;
  int64_t unparseable = 0;
  countMap recorded;
  countMap replayedActions;
  countMap ruleHits;
  std::vector<replayDivergence> divergences;
};

struct stringKV {
  std::string k;
  int64_t v;
};

// Largest count first. The map iterates in key order and the sort is stable, so ties stay
// alphabetical: {allow:3, block:5, deny:3} gives block, allow, deny.
std::vector<stringKV> sortedKV(const countMap& m) {
  std::vector<stringKV> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.v > b.v; });
  return out;
}

// Rate-limit buckets run on the records' own clock: a replay of last week's burst must run out
// as the burst did, however fast the replay itself goes. Records without a time keep the clock
// where the last timed record left it.
base::Result<replayResult> replayPolicy(audit::LineReader& reader, const policy::Engine& engine,
                                        int64_t limit, const std::shared_ptr<int64_t>& clock) {
  replayResult res;
  audit::Record rec;
  std::string_view line;
  for (;;) {
    auto got = reader.Next(line);
    // A read error drops the counts gathered so far; the caller reports the error instead of a
    // partial result.
    if (!got) return std::unexpected(got.error());
    if (*got == audit::LineReader::Got::kEnd) break;
    ++res.total;
    // Only replayed records use up the limit. With a limit of 2 and the records good, bad, good,
    // good, the loop stops at the fourth, having replayed two and skipped one. Zero or a negative
    // limit never stops it.
    if (limit > 0 && res.replayed >= limit) break;
    // The order matters: an overlong line is counted as unparseable without being parsed, and the
    // method is looked at only after a successful parse.
    if (*got == audit::LineReader::Got::kTooLong || !audit::ParseRecord(line, rec) ||
        rec.Method.empty()) {
      ++res.unparseable;
      continue;
    }
    const std::string& tool = rec.toolName();
    // The message is rebuilt from the recorded method and tool name alone; nothing else of the
    // record goes into it.
    auto msg = policy::synthEnvelope(rec.Method, tool, "");
    if (!msg) {
      ++res.unparseable;
      continue;
    }
    base::Time when;
    const bool hasTime = rec.when(when);
    // Must happen before the evaluation, because the rate-limit store reads its time through this
    // shared value.
    if (hasTime) *clock = when.unix_nanos;
    // Buckets are named as the gateway names them: by principal.
    std::string principal = !rec.Principal.empty()   ? rec.Principal
                            : !rec.SessionID.empty() ? rec.SessionID
                                                     : std::string("replay-session");
    std::string direction =
        rec.Direction.empty() ? std::string(policy::kClientToServer) : rec.Direction;
    // Each evaluation runs to its end before the next record is read, so rate-limit state builds
    // up in file order. Records with neither principal nor session share the name
    // "replay-session", and with it their buckets.
    auto evaluation = engine.Evaluate(principal, (*msg)->env, direction, nullptr);
    const policy::Decision d = base::RunSync(std::move(evaluation));

    ++res.replayed;
    const std::string recordedAction = rec.Action.empty() ? std::string("-") : rec.Action;
    ++res.recorded[recordedAction];
    ++res.replayedActions[d.Action];
    if (!d.RuleID.empty()) ++res.ruleHits[d.RuleID];
    // Only actions are compared: the same action from another rule is no divergence. A record
    // without an action always is one, as there is nothing to match.
    if (rec.Action.empty() || d.Action != rec.Action) {
      res.divergences.push_back(replayDivergence{
          .TS = hasTime ? base::FormatRFC3339(when) : "-",
          .Method = rec.Method,
          .Tool = tool,
          .Direction = direction,
          .SessionID = rec.SessionID,
          .RecordedAction = recordedAction,
          .RecordedRule = rec.RuleID,
          .ReplayedAction = d.Action,
          .NewRuleID = d.RuleID,
      });
    }
  }
  return res;
}

// Keys come out in the map's alphabetical order, not by count as in the text report; an empty map
// gives an empty object.
void writeCounts(base::json::Writer& w, const countMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

// With diffOnly the three count tables are left out, while the replayed and skipped totals and the
// divergence section stay.
std::string textReport(const replayResult& r, bool diffOnly) {
  std::string out = fmt::format("replayed:     {} records (skipped {} unparseable)\n", r.replayed,
                                r.unparseable);
  if (!diffOnly) {
    out += "by recorded action (in input):\n";
    for (const auto& kv : sortedKV(r.recorded)) {
      // Recorded actions are text from the input file, so they pass through TerminalText; the
      // replayed actions and rule ids below come from the engine's own decisions.
      out += fmt::format("  {:<22} {}\n", base::TerminalText(kv.k), kv.v);
    }
    out += "by replayed action (current policy):\n";
    for (const auto& kv : sortedKV(r.replayedActions)) {
      out += fmt::format("  {:<22} {}\n", kv.k, kv.v);
    }
    if (!r.ruleHits.empty()) {
      out += "rule firing counts (current policy):\n";
      for (const auto& kv : sortedKV(r.ruleHits)) out += fmt::format("  {:<30} {}\n", kv.k, kv.v);
    }
  }
  out += "\n";
  if (r.divergences.empty()) {
    out += "no divergences \u2014 current policy would have produced the same action on every "
           "replayed record\n";
    return out;
  }
  out += fmt::format("divergences:  {} records would now produce a different action\n\n",
                     r.divergences.size());
  // Shared by the header and the rows so that the columns line up. The widths pad but do not cut,
  // so a longer value pushes its row to the right.
  constexpr std::string_view kRow = "  {:<25} {:<12} {:<12} {:<15} {}\n";
  out += fmt::format(kRow, "TS", "WAS", "NOW", "NEW_RULE", "METHOD/TOOL");
  size_t shown = 0;
  for (const auto& d : r.divergences) {
    if (shown == kMaxDivergenceRows) break;
    // Recorded fields come from clients or from whoever wrote the file.
    out += fmt::format(kRow, d.TS, base::TerminalText(d.RecordedAction), d.ReplayedAction,
                       d.NewRuleID.empty() ? "-" : d.NewRuleID,
                       base::TerminalText(d.Method + "/" + (d.Tool.empty() ? "-" : d.Tool)));
    ++shown;
  }
  if (r.divergences.size() > shown) {
    out += fmt::format("  \u2026 and {} more (use --json for the full list)\n",
                       r.divergences.size() - shown);
  }
  return out;
}

}  // namespace

// The names and types here must match the lookups in runPolicyReplay, which also enforces that
// exactly one of --audit and --stdin is given.
void DeclarePolicyReplayFlags(FlagSet& fs) {
  fs.String("config", kDefaultConfigPath, "path to config file", FlagSet::Value::kFile);
  fs.String("audit", "", "path to audit JSONL (required unless --stdin)", FlagSet::Value::kFile);
  fs.Bool("stdin", false, "read JSONL records from stdin instead of --audit");
  fs.Int("limit", 0, "max records to replay; 0 means no limit");
  fs.Bool("diff-only", false,
          "print only records whose recorded action differs from the replayed action");
  fs.Bool("json", false, "emit JSON summary + divergence list");
}

// Checks the flags, builds an engine with a private in-memory rate-limit store, replays the input
// and prints one report. Returns kExitOK without divergences and kExitFailure with at least one,
// so a script can test the status alone.
int runPolicyReplay(Args args) {
  constexpr std::string_view kPath = "policy replay";
  FlagSet fs = silentFlagSet("policy replay");
  DeclarePolicyReplayFlags(fs);
  // These pointers are taken before Parse and read after it, so they see the parsed values; fs has
  // to outlive them.
  const std::string* configPath = fs.StringFlag("config");
  const std::string* auditPath = fs.StringFlag("audit");
  const bool* useStdin = fs.BoolFlag("stdin");
  const int64_t* limit = fs.IntFlag("limit");
  const bool* diffOnly = fs.BoolFlag("diff-only");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return reportErr(kPath, errUsage("{}", st.error().message()));
  if (auditPath->empty() && !*useStdin) {
    return reportErr(kPath, errUsage("one of --audit or --stdin is required"));
  }
  if (!auditPath->empty() && *useStdin) {
    return reportErr(kPath, errUsage("pass --audit OR --stdin, not both"));
  }

  auto cfg = config::Load(*configPath);
  if (!cfg) return reportErr(kPath, cfg.error());
  auto engine = policy::NewEngineWithPolicy(cfg->Policy.DefaultAction, cfg->Policy.Rules);
  if (!engine) return reportErr(kPath, engine.error());
  // Shared by the store's time function and replayPolicy, which moves it. It starts at zero, so
  // untimed records ahead of the first timed one are evaluated at time zero.
  auto clock = std::make_shared<int64_t>(0);
  (*engine)->UseRateLimitStore(std::make_shared<ratelimit::MemoryStore>(
      ratelimit::MemoryStore::kDefaultMaxEntries, [clock] { return *clock; }));

  int fd = 0;
  std::string name = "stdin";
  if (!*useStdin) {
    fd = ::open(auditPath->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return reportErr(kPath,
                       base::Error(fmt::format("open {}: {}", *auditPath, base::ErrnoText(errno))));
    }
    name = *auditPath;
  }
  // The lambda bounds the reader's lifetime: it is destroyed before the descriptor it reads from
  // is closed.
  base::Result<replayResult> res = [&] {
    audit::LineReader reader(fd, name);
    return replayPolicy(reader, **engine, *limit, clock);
  }();
  // Descriptor 0 is the process's own stdin and stays open.
  if (fd != 0) ::close(fd);
  if (!res) return reportErr(kPath, res.error());

  // Fixed before any output; a failed write replaces it with the status of that error.
  const int status = res->divergences.empty() ? kExitOK : kExitFailure;
  if (*json) {
    // The JSON form is complete whatever --diff-only says, and its list is not capped.
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("actions_recorded");
      writeCounts(w, res->recorded);
      w.Key("actions_replayed");
      writeCounts(w, res->replayedActions);
      w.Key("divergences");
      // No divergences are written as null, not as an empty array, so consumers have to accept
      // both forms.
      if (res->divergences.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& d : res->divergences) {
          w.BeginObject();
          w.Key("ts").String(d.TS);
          w.Key("method").String(d.Method);
          // Empty optional fields are omitted here, where the text table prints "-" for a missing
          // tool or rule.
          if (!d.Tool.empty()) w.Key("tool").String(d.Tool);
          if (!d.Direction.empty()) w.Key("direction").String(d.Direction);
          if (!d.SessionID.empty()) w.Key("session_id").String(d.SessionID);
          w.Key("recorded_action").String(d.RecordedAction);
          if (!d.RecordedRule.empty()) w.Key("recorded_rule").String(d.RecordedRule);
          w.Key("replayed_action").String(d.ReplayedAction);
          if (!d.NewRuleID.empty()) w.Key("new_rule_id").String(d.NewRuleID);
          w.EndObject();
        }
        w.EndArray();
      }
      w.Key("replayed").Int(res->replayed);
      w.Key("rule_hits");
      writeCounts(w, res->ruleHits);
      w.Key("total").Int(res->total);
      w.Key("unparseable").Int(res->unparseable);
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return status;
  }
  if (auto st = writeStdout(textReport(*res, *diffOnly)); !st) return reportErr(kPath, st.error());
  return status;
}

}  // namespace halyx::cmd
