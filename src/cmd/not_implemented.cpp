// Runners of commands whose features are not built yet. Each is replaced by its real
// implementation in the file of its group.
#include <string_view>

#include "base/files.h"
#include "cmd/runners.h"

namespace halyx::cmd {

namespace {
int notImplemented(std::string_view path) {
  (void)base::WriteAll(2, "halyx " + std::string(path) + ": not implemented yet\n");
  return 1;
}
}  // namespace

int runStdio(Args) { return notImplemented("stdio"); }

}  // namespace halyx::cmd
