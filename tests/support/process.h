// Runs a program to completion for black-box tests: arguments are passed as they are (no shell),
// standard input is fed from a string, standard output and error are captured, and a time-out
// kills a child that hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // ChildProcess only: standard error is a pipe whose reading end is closed once the child has
  // started, so every write to it fails with EPIPE (a log collector that went away).
  bool stderr_closed = false;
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

// A program running in the background (a server under test): standard output and error are
// collected by a thread of its own while it runs. The destructor kills (SIGKILL) and reaps a
// child that is still running, so a failing test never leaves one behind. `opts.timeout` and
// `opts.stdout_path` are not used; standard input is empty.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& opts = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Empty when the child started.
  const std::string& StartError() const { return start_error_; }
  pid_t Pid() const { return pid_; }
  // Sends a signal while the child has not been reaped; false otherwise.
  bool Signal(int sig);
  // Waits up to `timeout` for the child to end: its status as ProcessResult counts it, or
  // nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error contains `text` (true) or `timeout` passes (false).
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  void readLoop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string start_error_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::thread reader_;
};

}  // namespace halyx::testsupport
