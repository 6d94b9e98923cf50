#include "cmd/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"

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

Command& addSub(Command& parent, std::unique_ptr<Command> child) {
  if (parent.sub.contains(child->name)) {
    const std::string msg = fmt::format("cli: duplicate subcommand {} under {}\n",
                                        base::Quote(child->name), base::Quote(parent.name));
    (void)base::WriteAll(2, msg);
    std::abort();
  }
  child->parent = &parent;
  Command& ref = *child;
  parent.order.push_back(child->name);
  parent.sub.emplace(child->name, std::move(child));
  return ref;
}

int dispatch(const Command& cmd, std::span<const std::string> args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    printUsage(cmd, 1);
    return kExitOK;
  }
  if (!args.empty()) {
    if (auto it = cmd.sub.find(args[0]); it != cmd.sub.end()) {
      return dispatch(*it->second, args.subspan(1));
    }
  }
  if (cmd.run) return cmd.run(args);
  printUsage(cmd, 2);
  return kExitUsage;
}

std::string fullName(const Command& cmd) {
  if (cmd.parent == nullptr) return cmd.name;
  return fullName(*cmd.parent) + " " + cmd.name;
}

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
  } else if (cmd.run) {
    out += fmt::format("usage: {} [flags]\n", full);
    const auto flags = collectFlags(full);
    if (flags.empty()) {
      out += "run with --help for command-specific flags\n";
    } else {
      out += "\nflags:\n";
      for (const auto& f : flags) out += fmt::format("  {}\n", f);
    }
  }
  return out;
}

void printUsage(const Command& cmd, int fd) { (void)base::WriteAll(fd, usageText(cmd)); }

std::vector<std::string> collectFlags(std::string_view full_name) {
  struct Entry {
    std::string_view command;
    std::vector<std::string> flags;
  };
  static const std::vector<Entry> table = {
      {"halyx", {"--config"}},
      {"halyx serve", {"--config", "--pidfile"}},
      {"halyx stdio", {"--upstream"}},
      {"halyx version", {"--json"}},
      {"halyx healthcheck", {"--url", "--timeout"}},
      {"halyx doctor", {"--config", "--timeout", "--offline", "--json"}},
      {"halyx config validate", {"--config"}},
      {"halyx config show", {"--config", "--unmask"}},
      {"halyx config init", {"--out"}},
      {"halyx key generate", {"--label", "--expires"}},
      {"halyx key list", {"--config"}},
      {"halyx key revoke", {"--config", "--id"}},
      {"halyx key rotate", {"--config", "--id", "--new-id", "--grace", "--new-expires"}},
      {"halyx policy lint", {"--config"}},
      {"halyx policy test",
       {"--config", "--method", "--tool", "--direction", "--session", "--body", "--json"}},
      {"halyx policy explain", {"--config", "--method", "--tool", "--direction"}},
      {"halyx policy replay",
       {"--config", "--audit", "--stdin", "--limit", "--diff-only", "--json"}},
      {"halyx upstream list", {"--config", "--json"}},
      {"halyx upstream ping", {"--config", "--name", "--timeout", "--json"}},
      {"halyx tools list", {"--config", "--timeout", "--json"}},
      {"halyx tools search", {"--config", "--limit", "--timeout", "--json"}},
      {"halyx trace probe", {"--config", "--timeout"}},
      {"halyx audit tail", {"--path", "--tool", "--method", "--action", "--since", "--json"}},
      {"halyx audit stats", {"--path", "--since", "--json"}},
      {"halyx audit follow", {"--path", "--tool", "--method", "--action", "--json"}},
      {"halyx reload", {"--pidfile", "--pid"}},
  };
  for (const auto& e : table) {
    if (e.command == full_name) return e.flags;
  }
  return {};
}

std::vector<std::string> collectFlags(const Command& cmd) { return collectFlags(fullName(cmd)); }

int reportErr(std::string_view path, const base::Error& err) {
  (void)base::WriteAll(2, fmt::format("halyx {}: {}\n", path, err.message()));
  return base::Is(err, UsageError) ? kExitUsage : kExitFailure;
}

base::Status writeStdout(std::string_view text) {
  while (!text.empty()) {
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
