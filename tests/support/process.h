// Runs a program to completion for black-box tests: arguments are passed as they are (no shell),
// standard input is fed from a string, standard output and error are captured, and a time-out
// kills a child that hangs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halyx::testsupport {

struct ProcessOptions {
  // "NAME=VALUE" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  std::string stdin_data;
  // When set, standard output goes to this file (opened for writing) instead of being captured.
  std::optional<std::string> stdout_path;
  std::string cwd;
  std::chrono::milliseconds timeout{30'000};
};

struct ProcessResult {
  // The exit status; 128 + the signal number when a signal ended the child; -1 when it could not
  // be started (start_error says why).
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;
};

// program is looked up in PATH when it has no slash. Writing to a child that has stopped reading
// must not kill the test, so SIGPIPE is ignored in the calling process.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

}  // namespace halyx::testsupport
