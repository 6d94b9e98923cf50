// The command-line flag parser over an argv split from the input at NUL bytes. Oracles: the
// positional arguments are the input's tail, in order; the values a parse set, written back as
// "-name=value" before "--" and the positional arguments, parse to the same values; an integer
// prints back to text that parses to it, and a plain decimal agrees with strtoll.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cmd/flags.h"

namespace {

using halyx::cmd::FlagSet;

struct Values {
  FlagSet fs = halyx::cmd::silentFlagSet("fuzz");
  bool* v = fs.Bool("v", false, "one letter");
  bool* verbose = fs.Bool("verbose", true, "word");
  std::string* config = fs.String("config", "halyx.yaml", "a `file`");
  int64_t* n = fs.Int("n", 7, "count");
  halyx::base::Duration* timeout = fs.Duration("timeout", std::chrono::seconds(1), "wait");
  std::vector<std::string>* header = fs.Strings("H", "repeatable");
};

std::vector<std::string> canonical(const Values& x) {
  std::vector<std::string> out;
  const FlagSet& fs = x.fs;
  if (fs.WasSet("v")) out.push_back(*x.v ? "-v=true" : "-v=false");
  if (fs.WasSet("verbose")) out.push_back(*x.verbose ? "--verbose=1" : "--verbose=0");
  if (fs.WasSet("config")) out.push_back("-config=" + *x.config);
  if (fs.WasSet("n")) out.push_back("-n=" + std::to_string(*x.n));
  if (fs.WasSet("timeout")) out.push_back("-timeout=" + halyx::base::FormatDuration(*x.timeout));
  for (const auto& h : *x.header) out.push_back("-H=" + h);
  out.push_back("--");
  for (const auto& a : fs.Args()) out.push_back(a);
  return out;
}

void checkInt(const std::string& s) {
  auto v = halyx::cmd::parseInt(s);
  if (v) {
    auto back = halyx::cmd::parseInt(std::to_string(*v));
    if (!back || *back != *v) std::abort();
  }
  // A plain decimal: optional sign, then digits without a leading zero.
  std::string_view d(s);
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (d.empty() || d[0] == '0' || d.find_first_not_of("0123456789") != std::string_view::npos) {
    return;
  }
  errno = 0;
  char* end = nullptr;
  const long long want = std::strtoll(s.c_str(), &end, 10);
  const bool inRange = errno != ERANGE;
  if (v.has_value() != inRange || (v && *v != want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  size_t at = 0;
  while (at <= in.size()) {
    size_t nul = in.find('\0', at);
    if (nul == std::string_view::npos) nul = in.size();
    argv.emplace_back(in.substr(at, nul - at));
    at = nul + 1;
  }
  if (argv.size() > 64) return 0;
  for (const auto& a : argv) {
    checkInt(a);
    (void)halyx::cmd::parseBool(a);
  }

  Values x;
  if (!x.fs.Parse(argv)) return 0;
  const auto& args = x.fs.Args();
  if (args.size() > argv.size()) std::abort();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != argv[argv.size() - args.size() + i]) std::abort();
  }

  Values y;
  if (!y.fs.Parse(canonical(x))) std::abort();
  for (std::string_view name : {"v", "verbose", "config", "n", "timeout"}) {
    if (x.fs.WasSet(name) != y.fs.WasSet(name)) std::abort();
  }
  if (*x.v != *y.v || *x.verbose != *y.verbose || *x.config != *y.config || *x.n != *y.n ||
      *x.timeout != *y.timeout || *x.header != *y.header || x.fs.Args() != y.fs.Args()) {
    std::abort();
  }
  return 0;
}
