/*
 * Builds and walks a tree of command nodes, and gives the commands shared routines for errors and
 * output. The tree is put together first with newCommand and addSub, which sets the parent links
 * that fullName later climbs. dispatch then consumes one argument per level until a node's run
 * takes the rest, and that function's result travels back unchanged as the exit status. A node's
 * flags callback is replayed on a throwaway FlagSet wherever the declarations are needed without
 * running the command: in usage screens, in collectFlags and in the check for misplaced words.
 */
#include "cmd/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/flags.h"

namespace halyx::cmd {

std::unique_ptr<Command> newCommand(std::string name, std::string short_help, RunFunc run,
                                    std::string long_help) {
  auto c = std::make_unique<Command>();
  c->name = std::move(name);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  c->run = std::move(run);
  return c;
}

// The back link is a raw pointer, so parent must stay at the same address for as long as the child
// lives. order and sub change together: the vector keeps insertion order, the map owns the nodes
// and finds them by name.
Command& addSub(Command& parent, std::unique_ptr<Command> child) {
  if (parent.sub.contains(child->name)) {
    const std::string msg = fmt::format("cli: duplicate subcommand {} under {}\n",
                                        base::Quote(child->name), base::Quote(parent.name));
    (void)base::WriteAll(2, msg);
    std::abort();
  }
  child->parent = &parent;
  // Taken before ownership moves. The node stays where it is on the heap, so this reference, and
  // the name passed to emplace below, remain valid once child is given away.
  Command& ref = *child;
  parent.order.push_back(child->name);
  parent.sub.emplace(child->name, std::move(child));
  return ref;
}

namespace {

// d[i][j] is the cheapest way to turn the first i characters of a into the first j of b, so row 0
// costs j edits and column 0 costs i. For "stauts" against "status", d[5][5] takes the swap,
// d[3][3] + 1 = 1, where two replacements would give 2.
size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: a swap of two neighbours ("stauts") counts as one edit.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Returns an empty string when nothing is close enough. For a three-letter word one edit passes (2
// > 3 is false) and two are rejected (4 > 3). On a tie the command added first wins, because a
// later one must be strictly closer.
std::string suggestCommand(const Command& cmd, std::string_view word) {
  std::string best;
  size_t best_distance = 0;
  for (const auto& name : cmd.order) {
    const size_t dist = editDistance(word, name);
    // Two edits is a typo; more than that, or rewriting most of a short word, is another word.
    if (dist > 2 || dist * 2 > word.size()) continue;
    if (best.empty() || dist < best_distance) {
      best = name;
      best_distance = dist;
    }
  }
  return best;
}

int unknownCommand(const Command& cmd, std::string_view word) {
  std::string line = fmt::format("{}: unknown command {}", fullName(cmd), base::Quote(word));
  if (const std::string near = suggestCommand(cmd, word); !near.empty()) {
    line += fmt::format(" (did you mean {}?)", base::Quote(near));
  }
  line += fmt::format("\nrun '{} --help' for usage\n", fullName(cmd));
  (void)base::WriteAll(2, line);
  return kExitUsage;
}

// "  --name type  usage (default x)", the usage texts in one column.
std::string flagTable(const std::vector<FlagSet::Info>& flags) {
  // Used both to measure and to print, so the column width fits the text it pads.
  auto head = [](const FlagSet::Info& f) {
    return f.type.empty() ? FlagSpelling(f.name) : FlagSpelling(f.name) + " " + f.type;
  };
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, head(f).size());
  std::string out;
  for (const auto& f : flags) {
    std::string usage = f.usage;
    if (!f.default_text.empty()) usage += " (default " + f.default_text + ")";
    std::string indented;
    for (char c : usage) {
      indented += c;
      // Continuation lines line up under the first usage text: two leading blanks, the column, two
      // more blanks, hence width + 4.
      if (c == '\n') indented += std::string(width + 4, ' ');
    }
    out += fmt::format("  {:<{}}  {}\n", head(f), width, indented);
  }
  return out;
}

}  // namespace

// The order of the checks matters. Help is tested first on each node, so even a leaf cannot
// receive "help" as its first argument; a child's name comes next, ahead of the node's own flags
// and run.
int dispatch(const Command& cmd, std::span<const std::string> args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    printUsage(cmd, 1);
    return kExitOK;
  }
  if (!args.empty() && cmd.parent == nullptr && (args[0] == "--version" || args[0] == "-v")) {
    // Without a runnable "version" child the flag is not consumed here and goes through the
    // ordinary checks below.
    if (auto it = cmd.sub.find("version"); it != cmd.sub.end() && it->second->run) {
      return it->second->run(args.subspan(1));
    }
  }
  if (!args.empty()) {
    if (auto it = cmd.sub.find(args[0]); it != cmd.sub.end()) {
      return dispatch(*it->second, args.subspan(1));
    }
    // A word where a sub-command belongs is a typo, never an argument of the node itself: the
    // root would otherwise start the gateway on a misspelt command.
    if (!cmd.sub.empty() && !args[0].starts_with("-")) return unknownCommand(cmd, args[0]);
    // Flags of a node that also has sub-commands (the root) end before any word: a word after
    // them is a command in the wrong place, or a typo, never something to ignore.
    if (!cmd.sub.empty() && cmd.flags && cmd.run) {
      // This trial parse only finds where the flags end. If it fails, control falls through to run
      // with the same arguments.
      FlagSet fs = silentFlagSet(fullName(cmd));
      cmd.flags(fs);
      if (fs.Parse(args) && !fs.Args().empty()) {
        const std::string& word = fs.Args().front();
        if (!cmd.sub.contains(word)) return unknownCommand(cmd, word);
        std::string order = fmt::format("{} {}", fullName(cmd), word);
        // Rebuilds the line with the word moved forward: for "--config x key rotate" the parser
        // leaves {key, rotate}, so the first 4 - 2 = 2 arguments are the flags and the hint reads
        // "halyx key --config x rotate".
        for (const auto& a : args.first(args.size() - fs.Args().size())) order += " " + a;
        for (const auto& a : std::span(fs.Args()).subspan(1)) order += " " + a;
        (void)base::WriteAll(2, fmt::format("{}: the command {} must come before its flags: {}\n",
                                            fullName(cmd), base::Quote(word), order));
        return kExitUsage;
      }
    }
  }
  if (cmd.run) return cmd.run(args);
  // A pure group called without a child gets the same screen as for --help, but on stderr and with
  // a usage status.
  printUsage(cmd, 2);
  return kExitUsage;
}

std::string fullName(const Command& cmd) {
  if (cmd.parent == nullptr) return cmd.name;
  return fullName(*cmd.parent) + " " + cmd.name;
}

// A node with children lists them and, if it can also run, its own flags; a leaf shows only its
// flags. A node with neither children nor run yields just the heading and long help.
std::string usageText(const Command& cmd) {
  const std::string full = fullName(cmd);
  std::string out = fmt::format("{} \u2014 {}\n\n", full, cmd.short_help);
  if (!cmd.long_help.empty()) {
    out += cmd.long_help;
    out += "\n\n";
  }
  if (!cmd.sub.empty()) {
    out += fmt::format("usage: {} <subcommand> [flags]\n\n", full);
    out += "subcommands:\n";
    size_t width = 0;
    for (const auto& [name, child] : cmd.sub) width = std::max(width, name.size());
    // The map iterates in ascending byte order of the names.
    for (const auto& [name, child] : cmd.sub) {
      out += fmt::format("  {:<{}}  {}\n", name, width, child->short_help);
    }
    out += "\n";
    out += fmt::format("run `{} <subcommand> --help` for command-specific flags\n", full);
    // The root serves with these when no sub-command is given.
    if (cmd.run && cmd.flags) {
      FlagSet fs = silentFlagSet(full);
      cmd.flags(fs);
      if (const auto flags = fs.Flags(); !flags.empty()) {
        out += fmt::format("\nflags of {} without a subcommand:\n", full);
        out += flagTable(flags);
      }
    }
  } else if (cmd.run) {
    out += fmt::format("usage: {} [flags]\n", full);
    std::vector<FlagSet::Info> flags;
    if (cmd.flags) {
      FlagSet fs = silentFlagSet(full);
      cmd.flags(fs);
      flags = fs.Flags();
    }
    if (flags.empty()) {
      out += "run with --help for command-specific flags\n";
    } else {
      out += "\nflags:\n";
      out += flagTable(flags);
    }
  }
  return out;
}

void printUsage(const Command& cmd, int fd) { (void)base::WriteAll(fd, usageText(cmd)); }

std::vector<std::string> collectFlags(const Command& cmd) {
  std::vector<std::string> out;
  if (!cmd.flags) return out;
  FlagSet fs = silentFlagSet(fullName(cmd));
  cmd.flags(fs);
  for (const auto& f : fs.Flags()) out.push_back(FlagSpelling(f.name));
  return out;
}

int reportErr(std::string_view path, const base::Error& err) {
  (void)base::WriteAll(2, fmt::format("halyx {}: {}\n", path, err.message()));
  return base::Is(err, UsageError) ? kExitUsage : kExitFailure;
}

base::Status writeStdout(std::string_view text) {
  while (!text.empty()) {
    // write may accept only part of the text, so the view is advanced by what was taken and the
    // loop goes on: if 3 of 5 bytes go out, the last 2 are tried next. EINTR means nothing was
    // written and the call is simply repeated.
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("write /dev/stdout: {}", base::ErrnoText(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status emitJSON(const std::function<void(base::json::Writer&)>& build) {
  // The document is complete in memory before the first byte is written, so an exception from
  // build leaves stdout untouched.
  base::json::Writer w(base::json::Writer::Options{.indent = true, .escape_html = true});
  build(w);
  std::string out = w.Take();
  out += '\n';
  return writeStdout(out);
}

base::Status emitJSON(const boost::json::value& value, bool sort_keys) {
  return emitJSON([&](base::json::Writer& w) { w.Value(value, sort_keys); });
}

}  // namespace halyx::cmd
