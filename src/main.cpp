#include <string>
#include <vector>

#include "cmd/command.h"

int main(int argc, char** argv) {
  const auto root = halyx::cmd::rootCommand();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return halyx::cmd::dispatch(*root, args);
}
