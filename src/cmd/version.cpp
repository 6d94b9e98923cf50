/*
 * Prints the build's identity, either as one line with the version or, with the json flag, as an
 * object that adds toolchain, platform and version-control details from the build constants.
 * runVersion declares its flags on a fresh flag set, takes a pointer to the json value and reads
 * it only after Parse has run. Parse and write failures go through reportErr, whose result becomes
 * the exit code; kExitOK is returned only after the output step succeeded.
 */
#include <cctype>
#include <string>

#include "base/build_info.h"
#include "base/json.h"
#include "cmd/command.h"
#include "cmd/flags.h"
#include "cmd/runners.h"

namespace halyx::cmd {

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys in ascending byte order: arch, compiler, os, vcs_commit, vcs_dirty, vcs_time, version.
base::Status printVersionJSON() {
  namespace build = base::build;
  return emitJSON([](base::json::Writer& w) {
    w.BeginObject();
    w.Key("arch").String(build::kSystemProcessor);
    w.Key("compiler").String(build::kCompiler);
    w.Key("os").String(lowerText(build::kSystemName));
    // An empty version-control constant leaves its key out, so a reader can tell unknown from a
    // real value such as vcs_dirty false.
    if (*build::kVcsCommit != '\0') w.Key("vcs_commit").String(build::kVcsCommit);
    if (*build::kVcsModified != '\0') {
      w.Key("vcs_dirty").Bool(std::string_view(build::kVcsModified) == "true");
    }
    if (*build::kVcsTime != '\0') w.Key("vcs_time").String(build::kVcsTime);
    w.Key("version").String(build::kVersion);
    w.EndObject();
  });
}

}  // namespace

void DeclareVersionFlags(FlagSet& fs) {
  fs.Bool("json", false,
          "emit machine-readable JSON with toolchain, platform and version-control info");
}

int runVersion(Args args) {
  FlagSet fs = silentFlagSet("version");
  DeclareVersionFlags(fs);
  const bool* json = fs.BoolFlag("json");
  if (auto st = fs.Parse(args); !st) {
    return reportErr("version", errUsage("{}", st.error().message()));
  }
  if (!*json) {
    if (auto st = writeStdout(fmt::format("halyx {}\n", base::build::kVersion)); !st) {
      return reportErr("version", st.error());
    }
    return kExitOK;
  }
  if (auto st = printVersionJSON(); !st) return reportErr("version", st.error());
  return kExitOK;
}

}  // namespace halyx::cmd
