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

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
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

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    res.start_error = "spawn " + program + ": " + std::strerror(rc);
    return res;
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  out_file.reset();
  if (opts.stdout_path) out_r.reset();

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  size_t in_off = 0;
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
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (in_off == opts.stdin_data.size()) in_w.reset();
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_r.fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out_r.fd ? out_r : err_r).reset();
      }
    }
  }

  int wstatus = 0;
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
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) res.status = 128 + WTERMSIG(wstatus);
  return res;
}

}  // namespace halyx::testsupport
