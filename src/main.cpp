#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

int main(int argc, char** argv) {
  // A closed pipe (a log shipper restarting, a client gone) must fail that one write, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A reload or reopen signal that reaches a gateway still starting must not end it; the reload
  // and reopen tasks take them over once running. The root command serves too, with no word or
  // with flags first.
  const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (argc <= 1 || first == "serve" || first.starts_with('-')) {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
  }
  const auto root = halyx::cmd::rootCommand();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return halyx::cmd::dispatch(*root, args);
}
