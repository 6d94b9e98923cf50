// `halyx stdio`: lets an MCP client that only starts servers as child processes reach a gateway
// over HTTP.
#include <unistd.h>

#include "base/files.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"
#include "stdiobridge/bridge.h"

namespace halyx::cmd {

// Turns the command line into bridge options and hands the three standard descriptors to the
// bridge, whose status decides the exit code. A flag error, an empty upstream or a header that
// does not parse ends the command before a bridge exists.
void DeclareStdioFlags(FlagSet& fs) {
  fs.String("upstream", "", "upstream MCP server URL");
  fs.Strings("header",
             "extra request `header` \"Name: value\" (repeatable; $VAR and ${VAR} expand from the "
             "environment)");
}

int runStdio(Args args) {
  FlagSet fs = exitingFlagSet("stdio");
  DeclareStdioFlags(fs);
  const std::string* upstream = fs.StringFlag("upstream");
  const std::vector<std::string>* headers = fs.StringsFlag("header");
  if (!fs.Parse(args)) return kExitFlags;
  if (upstream->empty()) {
    (void)base::WriteAll(2, "halyx stdio: --upstream required\n");
    return kExitUsage;
  }

  stdiobridge::Options options;
  options.upstream = *upstream;
  options.handle_signals = true;
  // The first header that fails to parse ends the command as a usage error, so the bridge does not
  // start with only part of them.
  for (const auto& h : *headers) {
    auto parsed = stdiobridge::ParseHeaderFlag(h);
    if (!parsed) return reportErr("stdio", base::Error(UsageError, parsed.error().message()));
    options.headers.Add(std::move(parsed->first), std::move(parsed->second));
  }

  stdiobridge::Bridge bridge(std::move(options));
  // Standard output is given to the bridge, so this command writes its own messages to descriptor
  // 2.
  if (auto st = bridge.Run(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); !st) {
    (void)base::WriteAll(2, "stdio bridge: " + st.error().message() + "\n");
    return kExitInternal;
  }
  return kExitOK;
}

}  // namespace halyx::cmd
