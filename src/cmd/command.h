// The command tree: one node per command word, dispatch on the arguments, usage screens, and the
// small routines every command shares (error lines, exit statuses, JSON output).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace boost::json {
class value;
}
namespace halyx::base::json {
class Writer;
}

namespace halyx::cmd {

class FlagSet;

// What a command does: gets the arguments after its own words, returns the exit status.
using RunFunc = std::function<int(std::span<const std::string> args)>;

struct Command {
  std::string name;
  std::string short_help;
  std::string long_help;  // may be empty
  RunFunc run;            // empty for a pure group
  // Declares the flags run parses; usage screens and completions read the same declarations.
  std::function<void(FlagSet&)> flags;
  std::map<std::string, std::unique_ptr<Command>> sub;
  std::vector<std::string> order;  // children in the order they were added
  const Command* parent = nullptr;
};

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitFlags = 2;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitInternal = 70;
inline constexpr int kExitCantCreate = 73;
inline constexpr int kExitIO = 74;
inline constexpr int kExitConfig = 78;

// Where commands look for the configuration unless told otherwise.
inline constexpr std::string_view kDefaultConfigPath = "/etc/halyx/halyx.yaml";

// The identity of errors caused by how a command was invoked; reportErr maps them to 64.
inline const base::Sentinel UsageError{"usage error"};

template <class... Args>
base::Error errUsage(fmt::format_string<Args...> format, Args&&... args) {
  return base::Error(UsageError, fmt::format(format, std::forward<Args>(args)...));
}

std::unique_ptr<Command> newCommand(std::string name, std::string short_help, RunFunc run = {},
                                    std::string long_help = {});

// Adds child under parent and returns it. A name already present aborts the process: the tree is
// built from fixed data, so that is a defect of the program.
Command& addSub(Command& parent, std::unique_ptr<Command> child);

// The whole tree of the executable.
std::unique_ptr<Command> rootCommand();

int dispatch(const Command& cmd, std::span<const std::string> args);

// "halyx", "halyx key rotate".
std::string fullName(const Command& cmd);
// The usage screen of cmd.
std::string usageText(const Command& cmd);
// Writes usageText to fd (1 or 2).
void printUsage(const Command& cmd, int fd);

// The flag spellings cmd accepts ("--config"), sorted by name, from its declarations.
std::vector<std::string> collectFlags(const Command& cmd);

// Writes "halyx <path>: <message>\n" to stderr; returns 64 for usage errors, 1 otherwise.
int reportErr(std::string_view path, const base::Error& err);

// Writes text to standard output in one go; the error names the stream and the system's reason.
base::Status writeStdout(std::string_view text);

// Writes a JSON value to standard output: two-blank indent, "<", ">", "&" escaped, then a newline.
base::Status emitJSON(const std::function<void(base::json::Writer&)>& build);
base::Status emitJSON(const boost::json::value& value, bool sort_keys);

}  // namespace halyx::cmd
