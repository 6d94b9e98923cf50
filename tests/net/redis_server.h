// A real redis-server for tests: started on 127.0.0.1 with persistence off, in its own temporary
// directory, and stopped (directory removed) with the fixture. Also makes test certificates.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halyx::testing {

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether `port` on 127.0.0.1 can be bound right now.
inline bool PortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::filesystem::path MakeTempDir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

class RedisServer {
 public:
  RedisServer() : dir_(MakeTempDir("halyx-redis")) {}
  ~RedisServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server on a free port, kept across restarts. With `tls_only` the server listens
  // with TLS on that port and has no plain port.
  bool Start(std::vector<std::string> extra = {}, bool tls_only = false) {
    extra_ = std::move(extra);
    tls_only_ = tls_only;
    // Another process may take the free port first; then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (Restart()) return true;
    }
    return false;
  }

  // Starts on `port` (which the caller found free).
  bool StartAt(uint16_t port, std::vector<std::string> extra) {
    extra_ = std::move(extra);
    tls_only_ = false;
    port_ = port;
    return Restart();
  }

  // Starts again with the arguments of the last Start.
  bool Restart() {
    Stop();
    std::vector<std::string> args{"redis-server", "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", dir_.string(), "--daemonize", "no"};
    if (tls_only_) {
      args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_)});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::string log = (dir_ / "redis.log").string();
    // Everything the child needs is prepared before fork: the test process has threads.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string URL(const std::string& userinfo = "", const std::string& scheme = "redis") const {
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
           std::to_string(port_);
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> extra_;
  bool tls_only_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A CA and a server certificate it signed, for `san` (e.g. "IP:127.0.0.1,DNS:localhost"),
// written into `dir` as ca.pem, server.pem and server.key. Uses the openssl command.
struct TestCerts {
  std::string ca, cert, key;
};

inline bool MakeCerts(const std::filesystem::path& dir, const std::string& san, TestCerts& out,
                      const std::string& prefix = "") {
  auto p = [&](const std::string& name) { return (dir / (prefix + name)).string(); };
  {
    std::ofstream ext(p("ext.cnf"));
    ext << "subjectAltName=" << san << "\n";
  }
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1";
  std::vector<std::string> cmds{
      "openssl req -x509" + ec + " -keyout " + p("ca.key") + " -out " + p("ca.pem") +
          " -subj /CN=halyx-test-ca",
      "openssl req" + ec + " -keyout " + p("server.key") + " -out " + p("server.csr") +
          " -subj /CN=halyx-test-server",
      "openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
          p("ca.key") + " -CAcreateserial -days 1 -out " + p("server.pem") + " -extfile " +
          p("ext.cnf"),
  };
  for (const auto& c : cmds) {
    if (std::system((c + quiet).c_str()) != 0) return false;
  }
  out = TestCerts{p("ca.pem"), p("server.pem"), p("server.key")};
  return true;
}

inline std::vector<std::string> TLSArgs(const TestCerts& certs) {
  return {"--tls-cert-file", certs.cert, "--tls-key-file", certs.key, "--tls-ca-cert-file",
          certs.ca, "--tls-auth-clients", "no"};
}

}  // namespace halyx::testing
