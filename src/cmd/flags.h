// Command-line flags with the conventions operators know from Go tools: one or two leading dashes,
// "-name=value" or "-name value", booleans by name alone or "=true"/"=false", parsing stops at the
// first non-flag argument or after "--". Error texts are the ones those tools print.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace halyx::cmd {

// Returned (and, in exiting mode, acted upon) when -h, -help or --help is given but not defined.
inline const base::Sentinel ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  enum class Mode {
    kSilent,   // Parse returns errors and prints nothing
    kExiting,  // Parse prints the error and the flag summary to stderr, then exits 2 (0 for help)
  };

  // What a flag's value names; file flags complete file names in the shells.
  enum class Value { kText, kFile };

  // One declared flag as help screens and completions show it.
  struct Info {
    std::string name;
    std::string type;   // "string", "int", "duration", a name quoted in the usage, "" for booleans
    std::string usage;  // with the quoting backticks removed
    std::string default_text;  // as Go prints it ("\"x\"" for strings); empty for a zero default
    bool file = false;
  };

  FlagSet(std::string name, Mode mode);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Defining a name twice is a programming error and aborts. The returned pointers stay valid for
  // the life of the set (also across moves).
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage,
                      Value value = Value::kText);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  base::Duration* Duration(std::string_view name, base::Duration def, std::string_view usage);
  // A flag that may be given several times; each value is appended, in order.
  std::vector<std::string>* Strings(std::string_view name, std::string_view usage,
                                    Value value = Value::kText);

  // The value of a declared flag. A name not declared with that type is a programming error and
  // aborts: commands declare their flags in one place and read them here.
  const bool* BoolFlag(std::string_view name) const;
  const std::string* StringFlag(std::string_view name) const;
  const int64_t* IntFlag(std::string_view name) const;
  const base::Duration* DurationFlag(std::string_view name) const;
  const std::vector<std::string>* StringsFlag(std::string_view name) const;

  // Every declared flag, sorted by name.
  std::vector<Info> Flags() const;

  // Parses `args` (without the command words before them). On success Args() holds the
  // positional arguments.
  base::Status Parse(std::span<const std::string> args);

  const std::vector<std::string>& Args() const { return args_; }
  // True only when the flag was given on the command line.
  bool WasSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  const std::string& Name() const { return name_; }

  // The flag summary, one entry per flag sorted by name, laid out as Go's PrintDefaults.
  std::string Defaults() const;
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;

  // Test seams for the exiting mode: where its text goes and how it ends the process.
  void SetOutputForTest(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void SetExitForTest(std::function<void(int)> exit) { exit_ = std::move(exit); }

 private:
  enum class Kind { kBool, kString, kInt, kDuration, kStrings };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;  // the default as the summary prints it
    Value value = Value::kText;
    bool b = false;
    std::string s;
    int64_t i = 0;
    base::Duration d{0};
    std::vector<std::string> list;
  };

  Flag& define(std::string_view name, std::string_view usage, Kind kind);
  const Flag& lookup(std::string_view name, Kind kind) const;
  static Info describe(const Flag& f);
  base::Status set(Flag& f, std::string_view value);
  // One step of the parse: true when a flag was consumed; an error when parsing must stop.
  base::Result<bool> parseOne(std::vector<std::string>& rest);
  base::Error fail(base::Error err);

  std::string name_;
  Mode mode_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  std::function<void(int)> exit_;
};

// How help and completions write a flag: "-n" for one letter, "--name" otherwise (the parser
// takes either).
inline std::string FlagSpelling(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

// A parser for commands that report their own errors.
FlagSet silentFlagSet(std::string name);
// A parser that ends the process on bad flags (serve, stdio).
FlagSet exitingFlagSet(std::string name);
inline bool flagWasSet(const FlagSet& fs, std::string_view name) { return fs.WasSet(name); }

// Go's strconv rules, as the flag values use them; errors are "parse error" and "value out of
// range".
base::Result<bool> parseBool(std::string_view s);
base::Result<int64_t> parseInt(std::string_view s);

}  // namespace halyx::cmd
