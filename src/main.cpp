#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

int main(int argc, char** argv) {
  // A closed pipe (a log shipper restarting, a client gone) must fail that one write, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A reload signal that reaches a gateway still starting must not end it; the reload task takes
  // it over once running.
  if (argc > 1 && std::string_view(argv[1]) == "serve") std::signal(SIGHUP, SIG_IGN);
  const auto root = halyx::cmd::rootCommand();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return halyx::cmd::dispatch(*root, args);
}
