// Shell completion scripts generated from the command tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/flags.h"

namespace halyx::cmd {

// One command of the tree, flattened.
struct CommandPath {
  std::string name;  // full name, "halyx key rotate"
  std::string short_help;
  std::vector<std::string> children;  // insertion order
  std::vector<std::string> flags;     // collectFlags order
  std::vector<FlagSet::Info> flag_info;  // the same flags, described
};

// Depth first: a command, then its children in insertion order.
std::vector<CommandPath> flattenCommands(const Command& root);

std::string renderBashCompletion(const std::vector<CommandPath>& cmds);
std::string renderZshCompletion(const std::vector<CommandPath>& cmds);

// The "completion" group with its bash and zsh children.
std::unique_ptr<Command> completionCommand();

}  // namespace halyx::cmd
