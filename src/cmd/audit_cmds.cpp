// Reading the audit log: tail with filters, stats over a recent window, and follow across
// rotations. All of them read line by line in constant memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "audit/reader.h"
#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"

namespace halyx::cmd {

namespace {

constexpr const char* kDefaultAuditPath = "/var/log/halyx/audit.jsonl";
// Output is handed to stdout in pieces of about this size.
constexpr size_t kOutFlush = 64 * 1024;

// Gives a flag parsing failure the same usage-error form as the commands' own argument checks.
int flagError(std::string_view path, const base::Error& err) {
  return reportErr(path, errUsage("{}", err.message()));
}

// An open descriptor closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, which reset skips, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC keeps the descriptor from leaking into programs this process may execute.
base::Result<Fd> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open {}: {}", path, base::ErrnoText(errno));
  return Fd(fd);
}

// An empty string means that the field isn't filtered, and all filters given must match. The
// commands initialise this struct by position, so the order of the fields matters.
struct tailFilter {
  std::string tool;
  std::string method;
  std::string action;
  bool hasLimit = false;
  base::Time limit{};

  bool match(const audit::Record& r) const {
    if (!tool.empty() && r.toolName() != tool) return false;
    if (!method.empty() && r.Method != method) return false;
    if (!action.empty() && r.Action != action) return false;
    if (hasLimit) {
      base::Time t;
      // A record whose time can't be read is kept, since it can't be shown to be older than the
      // limit.
      if (r.when(t) && t.Before(limit)) return false;
    }
    return true;
  }
};

// Returns a reference to the argument or to a static string, so the result must not outlive the
// string passed in.
const std::string& orDash(const std::string& s) {
  static const std::string kDash = "-";
  return s.empty() ? kDash : s;
}

// One record as tail and follow print it.
void appendRecord(std::string& out, std::string_view line, const audit::Record& r, bool json) {
  // JSON output repeats the input line itself and not a re-encoding of the record, so fields
  // unknown to the parser survive.
  if (json) {
    out.append(line);
    out += '\n';
    return;
  }
  base::Time t;
  std::string when = r.when(t) ? base::FormatRFC3339(t) : "-";
  // Every field may come from a client or a crafted file: none reaches the terminal raw.
  fmt::format_to(std::back_inserter(out), "{} {:<8} {:<20} {:<20} {}\n", when,
                 base::TerminalText(orDash(r.Action)), base::TerminalText(orDash(r.Method)),
                 base::TerminalText(orDash(r.toolName())), base::TerminalText(r.RuleID));
}

using counts = std::map<std::string, int64_t, std::less<>>;

// Tool names (and, in a crafted file, actions) are anyone's choice, so stats keep a bounded
// number of distinct keys, each cut at a length; records of keys beyond the bound are counted
// together under kOtherKey.
constexpr size_t kMaxStatsKeys = 1000;
constexpr size_t kMaxStatsKeyBytes = 256;
constexpr std::string_view kOtherKey = "(other)";

// The first kMaxStatsKeyBytes bytes, cut back to a character boundary, with an ellipsis.
std::string_view statsKey(std::string_view key, std::string& scratch) {
  // The result views either key or scratch, so both must outlive it.
  if (key.size() <= kMaxStatsKeyBytes) return key;
  // key[n] is the first byte to be dropped, and it exists because key is longer than n. If a
  // three-byte character covers bytes 255 to 257, key[256] is a continuation byte and the cut
  // moves back to 255.
  size_t n = kMaxStatsKeyBytes;
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xc0) == 0x80) --n;
  scratch.assign(key.substr(0, n));
  scratch += "\u2026";
  return scratch;
}

// Counts per key in bounded memory: once the map is full, known keys still count up and new ones
// go to other.
struct boundedCounts {
  counts m;
  int64_t other = 0;

  void bump(std::string_view key) {
    std::string scratch;
    key = statsKey(key, scratch);
    // The map's transparent comparator lets a string_view be looked up without building a string
    // for each record.
    auto it = m.find(key);
    if (it != m.end()) {
      ++it->second;
    } else if (m.size() < kMaxStatsKeys && key != kOtherKey) {
      m.emplace(std::string(key), 1);
    } else {
      // A key that is literally "(other)" ends up here too, so the map never holds that name and
      // the output can't list it twice.
      ++other;
    }
  }
};

// Sorted by count, largest first, ties by name; at most n entries (0: all), then the count of
// keys beyond the bound when there were any.
std::vector<std::pair<std::string, int64_t>> topN(const boundedCounts& c, size_t n) {
  // The map yields its keys in name order, and the stable sort keeps that order among equal
  // counts.
  std::vector<std::pair<std::string, int64_t>> v(c.m.begin(), c.m.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut comes before the row for other keys is added, so the result can hold n + 1 entries.
  if (n > 0 && v.size() > n) v.resize(n);
  if (c.other > 0) v.emplace_back(kOtherKey, c.other);
  return v;
}

}  // namespace

void DeclareAuditTailFlags(FlagSet& fs) {
  fs.String("path", kDefaultAuditPath, "path to audit JSONL", FlagSet::Value::kFile);
  fs.String("tool", "", "filter: only show records with this tool name");
  fs.String("method", "", "filter: only show records with this JSON-RPC method");
  fs.String("action", "", "filter: allow|deny|redact|rate_limit_blocked|strip_app");
  fs.Duration("since", base::Duration(0),
              "filter: only show records newer than now-<duration> (e.g. 5m, 1h). 0 disables.");
  fs.Bool("json", false, "pass-through JSONL instead of pretty text");
  fs.Int("n", 0, "print only the last n matching records; 0 prints all");
}

int runAuditTail(Args args) {
  constexpr std::string_view kPath = "audit tail";
  FlagSet fs = silentFlagSet("audit tail");
  DeclareAuditTailFlags(fs);
  // These pointers are taken before Parse but read only after it has succeeded.
  const std::string* path = fs.StringFlag("path");
  const std::string* tool = fs.StringFlag("tool");
  const std::string* method = fs.StringFlag("method");
  const std::string* action = fs.StringFlag("action");
  const base::Duration* since = fs.DurationFlag("since");
  const bool* json = fs.BoolFlag("json");
  const int64_t* last = fs.IntFlag("n");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());
  // The code below tests only for *last > 0, so a negative count would otherwise act like 0 and
  // print everything.
  if (*last < 0) return reportErr(kPath, errUsage("-n must be 0 or more, not {}", *last));

  auto fd = openRead(*path);
  if (!fd) return reportErr(kPath, fd.error());
  tailFilter filter{*tool, *method, *action, false, {}};
  // With -since 5m the limit is the present time less five minutes. It is fixed once, so it
  // doesn't move while a long file is read.
  if (since->count() > 0) {
    filter.hasLimit = true;
    filter.limit = base::Now().Add(-*since);
  }

  // The reader gets only the descriptor number; fd still owns it and must stay alive while the
  // reader is in use.
  audit::LineReader reader(fd->get(), *path);
  audit::Record rec;
  std::string out;
  std::deque<std::string> kept;
  int64_t unparseable = 0;
  std::string_view line;
  for (;;) {
    auto got = reader.Next(line);
    // A read error part way still prints what matched so far, then reports to stderr and returns
    // the I/O exit code.
    if (!got) {
      for (const auto& r : kept) out += r;
      (void)writeStdout(out);
      (void)base::WriteAll(2, fmt::format("halyx audit tail: scan: {}\n", got.error().message()));
      return kExitIO;
    }
    if (*got == audit::LineReader::Got::kEnd) break;
    // One bad line doesn't stop the run. It is counted, and the total goes to stderr at the end so
    // that stdout holds records only.
    if (*got == audit::LineReader::Got::kTooLong || !audit::ParseRecord(line, rec)) {
      ++unparseable;
      continue;
    }
    if (!filter.match(rec)) continue;
    if (*last > 0) {
      // Only the last n are kept, formatted, so memory follows n and not the file.
      if (static_cast<int64_t>(kept.size()) == *last) {
        // Reuses the oldest entry's string for the newest record. With n = 2 and A, B held, the
        // arrival of C empties A's string, moves it to the back and fills it, leaving B, C.
        kept.front().clear();
        kept.push_back(std::move(kept.front()));
        kept.pop_front();
      } else {
        kept.emplace_back();
      }
      appendRecord(kept.back(), line, rec, *json);
      continue;
    }
    appendRecord(out, line, rec, *json);
    // Writing in pieces keeps memory flat when all matches are printed.
    if (out.size() >= kOutFlush) {
      if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
      out.clear();
    }
  }
  // Either kept or out is empty here: with -n the records are only in kept, without it only in
  // out.
  for (const auto& r : kept) out += r;
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  if (unparseable > 0) {
    (void)base::WriteAll(2, fmt::format("warning: {} unparseable lines skipped\n", unparseable));
  }
  return kExitOK;
}

void DeclareAuditStatsFlags(FlagSet& fs) {
  fs.String("path", kDefaultAuditPath, "path to audit JSONL", FlagSet::Value::kFile);
  fs.Duration("since", std::chrono::hours(1), "aggregate over records newer than now-<duration>");
  fs.Bool("json", false, "emit JSON instead of text");
}

int runAuditStats(Args args) {
  constexpr std::string_view kPath = "audit stats";
  FlagSet fs = silentFlagSet("audit stats");
  DeclareAuditStatsFlags(fs);
  const std::string* path = fs.StringFlag("path");
  const base::Duration* since = fs.DurationFlag("since");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());

  auto fd = openRead(*path);
  if (!fd) return reportErr(kPath, fd.error());
  // Taken once before reading, so every record is measured against the same start of the window.
  const base::Time start = base::Now().Add(-*since);

  audit::LineReader reader(fd->get(), *path);
  audit::Record rec;
  boundedCounts actions, tools, denied;
  int64_t total = 0;
  std::string_view line;
  for (;;) {
    auto got = reader.Next(line);
    if (!got) return reportErr(kPath, got.error());
    if (*got == audit::LineReader::Got::kEnd) break;
    // Lines that are too long or don't parse are left out of all counts, with no warning.
    if (*got == audit::LineReader::Got::kTooLong || !audit::ParseRecord(line, rec)) continue;
    base::Time t;
    if (rec.when(t) && t.Before(start)) continue;
    ++total;
    // Every record in the window counts toward an action, with "-" for an empty one, but only
    // those that name a tool reach the tool counts. The tool counts may therefore add up to less
    // than total.
    actions.bump(orDash(rec.Action));
    const std::string& tool = rec.toolName();
    if (!tool.empty()) {
      tools.bump(tool);
      // Rate-limited calls count as denied, as the tool call was refused in both cases.
      if (rec.Action == "deny" || rec.Action == "rate_limit_blocked") denied.bump(tool);
    }
  }

  // A window of no length has no rate; zero keeps the JSON a number.
  const double minutes = std::chrono::duration<double, std::ratio<60>>(*since).count();
  // The rate divides by the length of the window asked for, not by the span of the records found:
  // 120 records in the default hour give 2.00.
  const double perMinute = minutes > 0 ? static_cast<double>(total) / minutes : 0.0;
  const std::string window = base::FormatDuration(*since);
  const auto topTools = topN(tools, 10);
  const auto topDenied = topN(denied, 10);

  if (*json) {
    auto list = [](base::json::Writer& w, const std::vector<std::pair<std::string, int64_t>>& v) {
      w.BeginArray();
      for (const auto& [k, n] : v) {
        w.BeginObject();
        w.Key("key").String(k);
        w.Key("count").Int(n);
        w.EndObject();
      }
      w.EndArray();
    };
    auto st = emitJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("actions").BeginObject();
      // Starts as true when there is nothing to add. Otherwise the extra key is merged into the
      // map's sorted keys, so the object's keys stay in order: "(other)" comes before "-" and
      // "allow".
      bool otherDone = actions.other == 0;
      for (const auto& [k, n] : actions.m) {
        if (!otherDone && k > kOtherKey) {
          w.Key(kOtherKey).Int(actions.other);
          otherDone = true;
        }
        w.Key(k).Int(n);
      }
      // Reached with the key still unwritten when every stored key sorts before it.
      if (!otherDone) w.Key(kOtherKey).Int(actions.other);
      w.EndObject();
      w.Key("per_minute").Float(perMinute);
      w.Key("top_deny_tools");
      list(w, topDenied);
      w.Key("top_tools");
      list(w, topTools);
      w.Key("total").Int(total);
      w.Key("window").String(window);
      w.EndObject();
    });
    if (!st) return reportErr(kPath, st.error());
    return kExitOK;
  }

  std::string out = fmt::format("window:     last {}\n", window);
  out += fmt::format("total:      {} records  ({:.2f}/min)\n", total, perMinute);
  out += "by action:\n";
  // A limit of 0 lists every action kept, unlike the tool lists, which stop at ten.
  for (const auto& [k, n] : topN(actions, 0)) {
    out += fmt::format("  {:<20} {}\n", base::TerminalText(k), n);
  }
  if (!topTools.empty()) {
    out += "top tools:\n";
    for (const auto& [k, n] : topTools) {
      out += fmt::format("  {:<30} {}\n", base::TerminalText(k), n);
    }
  }
  if (!topDenied.empty()) {
    out += "top denied tools:\n";
    for (const auto& [k, n] : topDenied) {
      out += fmt::format("  {:<30} {}\n", base::TerminalText(k), n);
    }
  }
  if (auto st = writeStdout(out); !st) return reportErr(kPath, st.error());
  return kExitOK;
}

namespace {

// Splits what follow reads into lines as it arrives. A partial line waits for the rest of it; a
// line over the limit is dropped through its end without being held.
class lineSplitter {
 public:
  // Calls onLine once for each complete line, however the data is split: "ab" followed by "c\nd"
  // gives "abc" and leaves "d" pending. The view passed points into pending_, which is cleared
  // right after, so the callback must copy what it wants to keep.
  template <class Fn>
  void feed(std::string_view data, Fn&& onLine) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping_) {
        // Tested before appending, so pending_ never grows past the limit. The skip lasts until
        // the next newline, even over several calls.
        if (pending_.size() + piece.size() > audit::kMaxLineBytes) {
          skipping_ = true;
          pending_.clear();
          // clear alone may keep the capacity, so this asks for the memory of the oversized line
          // to be given back.
          pending_.shrink_to_fit();
        } else {
          pending_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!skipping_) {
        std::string_view line = pending_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine(line);
      }
      // The newline ends a dropped line as well, so the next line starts normally.
      skipping_ = false;
      pending_.clear();
      data.remove_prefix(nl + 1);
    }
  }
  void reset() {
    pending_.clear();
    skipping_ = false;
  }

 private:
  std::string pending_;
  bool skipping_ = false;
};

// dev and ino identify the file actually open, whatever its path names later. pos is the offset
// reached in it, used to notice that the file has shrunk.
struct openFile {
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t pos = 0;
};

base::Result<openFile> openFollow(const std::string& path, bool atEnd) {
  auto fd = openRead(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  // Asks the descriptor and not the path, so the identity recorded is that of the opened file even
  // if a rotation happens in between.
  if (::fstat(fd->get(), &st) != 0) return base::Fail("stat {}: {}", path, base::ErrnoText(errno));
  openFile f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  // Following starts at the end to show only new records; a file opened after a rotation is read
  // from its beginning.
  if (atEnd) {
    off_t end = ::lseek(fd->get(), 0, SEEK_END);
    if (end < 0) return base::Fail("seek {}: {}", path, base::ErrnoText(errno));
    f.pos = end;
  }
  f.fd = std::move(*fd);
  return f;
}

// Reads everything the file holds past the position reached so far.
template <class Fn>
base::Status drain(openFile& f, const std::string& path, lineSplitter& split, Fn&& onLine) {
  char buf[64 * 1024];
  for (;;) {
    // A result of 0 means the end for now: the descriptor stays open, and a later call picks up
    // what has been appended since.
    ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read {}: {}", path, base::ErrnoText(errno));
    }
    if (n == 0) return base::Ok();
    f.pos += n;
    split.feed(std::string_view(buf, static_cast<size_t>(n)), onLine);
  }
}

}  // namespace

void DeclareAuditFollowFlags(FlagSet& fs) {
  fs.String("path", kDefaultAuditPath, "path to audit JSONL", FlagSet::Value::kFile);
  fs.String("tool", "", "filter: only show records with this tool name");
  fs.String("method", "", "filter: only show records with this JSON-RPC method");
  fs.String("action", "", "filter: allow|deny|redact|rate_limit_blocked|strip_app");
  fs.Bool("json", false, "pass-through JSONL instead of pretty text");
}

int runAuditFollow(Args args) {
  constexpr std::string_view kPath = "audit follow";
  FlagSet fs = silentFlagSet("audit follow");
  DeclareAuditFollowFlags(fs);
  const std::string* path = fs.StringFlag("path");
  const std::string* tool = fs.StringFlag("tool");
  const std::string* method = fs.StringFlag("method");
  const std::string* action = fs.StringFlag("action");
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) return flagError(kPath, st.error());

  // The signals are taken synchronously between polls, so an interrupt ends the stream cleanly.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigtimedwait needs the signals blocked. Unblocked, their default action would end the process
  // before pending output is written.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto cur = openFollow(*path, true);
  if (!cur) return reportErr(kPath, cur.error());

  const tailFilter filter{*tool, *method, *action, false, {}};
  lineSplitter split;
  audit::Record rec;
  std::string out;
  // Lines that don't parse are dropped without a count. Matches gather in out, which the loop
  // writes once per round.
  auto onLine = [&](std::string_view line) {
    if (!audit::ParseRecord(line, rec) || !filter.match(rec)) return;
    appendRecord(out, line, rec, *json);
  };
  const timespec poll{0, 200 * 1000 * 1000};
  for (;;) {
    struct stat st{};
    // If the path is missing for a moment, as between a rename and the new file's creation, stat
    // fails and the loop goes on reading the file it has.
    if (::stat(path->c_str(), &st) == 0) {
      if (st.st_dev != cur->dev || st.st_ino != cur->ino) {
        // Rotated: what the writer put in the old file before the rename is still owed.
        if (auto s = drain(*cur, *path, split, onLine); !s) return reportErr(kPath, s.error());
        // An unfinished line of the old file must not be joined to the first line of the new one.
        split.reset();
        // If the open fails, cur keeps the old file; its identity still differs from the path's,
        // so the next round tries again.
        if (auto next = openFollow(*path, false)) cur = std::move(next);
      } else if (st.st_size > 0 && st.st_size < cur->pos) {
        // The same file has become shorter than the position reached, so it was truncated in place
        // and is read again from the start. While its size is 0 nothing is reopened; that waits
        // until new data arrives.
        split.reset();
        if (auto next = openFollow(*path, false)) cur = std::move(next);
      }
    }
    // Also runs right after a switch, so the new file's first records appear in the same round.
    if (auto s = drain(*cur, *path, split, onLine); !s) return reportErr(kPath, s.error());
    if (!out.empty()) {
      if (auto s = writeStdout(out); !s) return reportErr(kPath, s.error());
      out.clear();
    }
    // Serves as both the pause between rounds and the check for a stop signal. When 200 ms pass
    // without one it returns -1 and the loop continues; a signal arrives here only after the
    // round's output has been written.
    int sig = ::sigtimedwait(&stopSignals, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) return kExitOK;
  }
}

}  // namespace halyx::cmd
