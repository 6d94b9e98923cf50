#include <csignal>
#include <string>
#include <vector>

#include "cmd/command.h"

int main(int argc, char** argv) {
  // A closed pipe (a log shipper restarting, a client gone) must fail that one write, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto root = halyx::cmd::rootCommand();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return halyx::cmd::dispatch(*root, args);
}
