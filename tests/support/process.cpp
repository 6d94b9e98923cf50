/*
 * Starts child programs with posix_spawnp and captures their output in two ways. One call runs a
 * program to its end, feeding stdin and draining stdout and stderr in a single poll loop under one
 * deadline, then reaps it. The other keeps an object for a running child, where a reader thread
 * appends output to buffers under a mutex while the owner signals, waits or looks for text.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace halyx::testsupport {

namespace {

// Closes its descriptor once, on reset or at scope end. It cannot be copied; setting fd to -1
// gives the descriptor up without closing it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Given entries win over inherited ones: PATH=/bin here and PATH=/x in opts.env leave only
// PATH=/x. unset_env filters inherited entries only, so a name in both lists ends up set.
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = name_of(entry);
    bool drop = false;
    for (const auto& u : opts.unset_env) drop = drop || u == name;
    for (const auto& o : opts.env) drop = drop || name_of(o) == name;
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& o : opts.env) env.push_back(o);
  return env;
}

// The argument and environment vectors of posix_spawn, pointing into strings kept alongside.
struct SpawnVectors {
  SpawnVectors(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& opts)
      : argv_s(1, program), env_s(buildEnv(opts)) {
    // All strings must be in place before their addresses are taken, since growing the vector
    // could move them. Both pointer lists end with a null, as posix_spawn expects.
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_s;
  std::vector<std::string> env_s;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The status as ProcessResult counts it: the exit code, or 128 + the signal number.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // Death by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 makes. Otherwise
  // the child would hold the write end of its own stdin and never see it end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.start_error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]), out_r(out_pipe[0]), out_w(out_pipe[1]),
      err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd out_file;
  if (opts.stdout_path) {
    out_file.fd = ::open(opts.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file.fd < 0) {
      res.start_error = "open " + *opts.stdout_path + ": " + std::strerror(errno);
      return res;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, opts.stdout_path ? out_file.fd : out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());

  SpawnVectors sv(program, args, opts);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, sv.argv.data(), sv.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number, so the message is made from rc and not from errno.
  if (rc != 0) {
    res.start_error = "spawn " + program + ": " + std::strerror(rc);
    return res;
  }
  // The child has its own copies now. If this process kept the write ends, reads would never reach
  // end of file and the loop below would run to the deadline.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  out_file.reset();
  if (opts.stdout_path) out_r.reset();

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  size_t in_off = 0;
  // With nothing to send, closing at once gives the child end of input. Otherwise the pipe must
  // not block: a large write could wait on a child that is itself waiting for its output to be
  // read.
  if (opts.stdin_data.empty()) in_w.reset();
  else ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(out_r.fd, POLLIN);
    add(err_r.fd, POLLIN);
    add(in_w.fd, POLLOUT);
    const int pr = ::poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        const ssize_t w = ::write(in_w.fd, opts.stdin_data.data() + in_off,
                                  opts.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // A child that closed its stdin makes the write fail with EPIPE; dropping the pipe keeps
        // poll from reporting it again and again.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (in_off == opts.stdin_data.size()) in_w.reset();
        continue;
      }
      char buf[65536];
      // A hang-up also lands here: reads return what is left in the pipe first, then 0, which
      // closes this end.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_r.fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out_r.fd ? out_r : err_r).reset();
      }
    }
  }

  int wstatus = 0;
  // Both outputs can end before the child does, so the deadline still counts here. Until it
  // passes, waitpid only looks, every 2 ms; after SIGKILL it may block.
  for (;;) {
    if (!res.timed_out && std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    const pid_t w = ::waitpid(pid, &wstatus, res.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) ::usleep(2000);
  }
  res.status = statusOf(wstatus);
  return res;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (devnull.fd >= 0) posix_spawn_file_actions_adddup2(&actions, devnull.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());

  SpawnVectors sv(program, args, opts);

  // The child starts with SIGPIPE at its default, as a server started by a shell or a service
  // manager does, not with this process's "ignore" inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc =
      ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, sv.argv.data(), sv.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // POSIX leaves the pid unspecified after a failed spawn; -1 keeps the other methods from
    // signalling or waiting for some other process.
    pid_ = -1;
    start_error_ = "spawn " + program + ": " + std::strerror(rc);
    return;
  }
  // With no read end left, the child's writes to stderr fail; readLoop gets -1 and skips that
  // stream.
  if (opts.stderr_closed) err_r.reset();
  const int out_fd = out_r.fd, err_fd = err_r.fd;
  out_r.fd = -1;  // the reader thread owns both read ends from here
  err_r.fd = -1;
  reader_ = std::thread([this, out_fd, err_fd] { readLoop(out_fd, err_fd); });
}

// Runs on the reader thread until both streams end, which takes every holder of the write ends to
// close them. The lock covers the append and the wake-up, not the polling or reading.
void ChildProcess::readLoop(int out_fd, int err_fd) {
  Fd out(out_fd), err(err_fd);
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.fd >= 0) fds[n++] = pollfd{out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[n++] = pollfd{err.fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      Fd& which = fds[i].fd == out.fd ? out : err;
      if (r > 0) {
        std::lock_guard lock(mu_);
        (&which == &out ? out_ : err_).append(buf, static_cast<size_t>(r));
        cv_.notify_all();
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        which.reset();
      }
    }
  }
}

ChildProcess::~ChildProcess() {
  // Kill and reap before joining: the child's death closes its write ends, which lets readLoop
  // finish.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

// Once the child is reaped its pid may belong to another process, so a known status blocks the
// signal.
bool ChildProcess::Signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid hands out the status only once, so it is kept and returned to later calls. A zero
  // timeout still looks once.
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    const pid_t w = ::waitpid(pid_, &wstatus, WNOHANG);
    if (w == pid_) {
      status_ = statusOf(wstatus);
      return status_;
    }
    if (w < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

// Not a pure query: a child that has ended is reaped here and its status kept for Wait.
bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Searches all of stderr so far, so text that came before the call matches at once.
bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

}  // namespace halyx::testsupport
