#include "audit/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audit/gzip.h"
#include "base/files.h"
#include "base/log.h"
#include "metrics/metrics.h"

namespace halyx::audit {

namespace log = base::log;

namespace {

constexpr int64_t kDefaultMaxSizeMB = 100;

base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(err));
}

base::Error closedError(std::string_view op, std::string_view path) {
  return base::Errorf("{} {}: file already closed", op, path);
}

int openLog(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One write(2) for the line; the loop only finishes a short write (a full disk) or an interrupt.
// A line that cannot be finished is cut off again, so that the file holds whole lines only and the
// next line does not join a fragment into one corrupt record.
base::Status writeLine(int fd, const std::string& path, std::string_view line) {
  if (fd < 0) return std::unexpected(closedError("write", path));
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (written > 0) {
        // Append mode: the fragment is the last `written` bytes of the file.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(written)) != 0) {
          return base::Fail(base::Wrap(pathError("write", path, err),
                                       fmt::format("%w (a partial line of {} bytes remains: {})",
                                                   written, base::ErrnoText(errno))));
        }
      }
      return std::unexpected(pathError("write", path, err));
    }
    written += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::Errorf("rename {} {}: {}", from, to, base::ErrnoText(err));
}

}  // namespace

// Compressions started by the default executor, so the destructor can wait for them.
struct Logger::Tasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;

  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return running == 0; });
  }
};

Option WithSink(std::shared_ptr<Sink> sink) {
  return [sink = std::move(sink)](Logger& l) { l.sink_ = sink; };
}

Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Logger& l) {
    if (now) l.now_ = now;
  };
}

Option WithExecutor(Executor run) {
  return [run = std::move(run)](Logger& l) { l.run_ = run; };
}

Logger::Logger(int fd, std::string path, int64_t max_bytes, int64_t size, bool compress)
    : fd_(fd),
      path_(std::move(path)),
      maxBytes_(max_bytes),
      size_(size),
      compress_(compress),
      now_(base::Now),
      tasks_(std::make_shared<Tasks>()) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
  tasks_->Wait();
}

base::Result<std::unique_ptr<Logger>> NewLogger(std::string path, int64_t max_size_mb,
                                               bool compress, std::vector<Option> options) {
  int fd = openLog(path);
  if (fd < 0) return base::Fail(pathError("open", path, errno).Wrap("open audit log: %w"));
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  int64_t mb = max_size_mb > 0 ? max_size_mb : kDefaultMaxSizeMB;
  int64_t max_bytes =
      mb > (std::numeric_limits<int64_t>::max() >> 20) ? std::numeric_limits<int64_t>::max() : mb << 20;
  std::unique_ptr<Logger> logger(new Logger(fd, std::move(path), max_bytes, size, compress));
  for (auto& opt : options) {
    if (opt) opt(*logger);
  }
  return logger;
}

void Logger::Write(const Entry& e) {
  std::string line;
  try {
    base::Time now = e.EventID.empty() || e.TS.IsZero() ? now_() : base::Time{};
    char id_buf[kMaxEventIDSize];
    std::string_view id = e.EventID;
    if (id.empty()) id = std::string_view(id_buf, NewEventID(id_buf, now));
    AppendJSON(line, e, id, e.TS.IsZero() ? now : e.TS);
    line.push_back('\n');
  } catch (const std::exception& ex) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    metrics::Default().RecordAuditFailure();
    log::Error("audit marshal", {{"err", ex.what()}});
    return;
  }

  std::lock_guard lock(mu_);
  if (auto st = writeLine(fd_, path_, line); !st) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    metrics::Default().RecordAuditFailure();
    log::Error("audit write", {{"err", st.error()}, {"path", path_}});
    return;
  }
  size_ += static_cast<int64_t>(line.size());
  metrics::Default().RecordAuditLine();
  if (sink_) sink_->Push(line);
  if (size_ >= maxBytes_) rotateLocked();
}

void Logger::rotateLocked() {
  std::string rotated = fmt::format("{}.{}", path_, now_().unix_nanos);
  if (::rename(path_.c_str(), rotated.c_str()) != 0) {
    log::Error("audit rename failed; rotation skipped",
               {{"err", renameError(path_, rotated, errno)}, {"path", path_}});
    return;
  }
  int fd = openLog(path_);
  if (fd < 0) {
    log::Error("audit reopen after rotate failed; restoring previous file",
               {{"err", pathError("open", path_, errno)}, {"path", path_}});
    if (::rename(rotated.c_str(), path_.c_str()) != 0) {
      log::Error("audit rename undo failed", {{"err", renameError(rotated, path_, errno)}});
    }
    return;
  }
  int old = std::exchange(fd_, fd);
  size_ = 0;
  if (::close(old) != 0) {
    log::Error("audit close after rotate", {{"err", pathError("close", path_, errno)}});
  }
  if (compress_) compressInBackground(std::move(rotated));
}

void Logger::compressInBackground(std::string name) {
  try {
    if (run_) {
      run_([name] { GzipFile(name); });
      return;
    }
    {
      std::lock_guard lock(tasks_->mu);
      ++tasks_->running;
    }
    try {
      std::thread([tasks = tasks_, name] {
        GzipFile(name);
        tasks->Done();
      }).detach();
    } catch (...) {
      tasks_->Done();
      throw;
    }
  } catch (const std::exception& ex) {
    // The rotated file stays as it is, uncompressed.
    log::Error("audit gzip start", {{"err", ex.what()}, {"path", name}});
  }
}

std::shared_ptr<Sink> Logger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  return std::exchange(sink_, std::move(sink));
}

base::Status Logger::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::unexpected(closedError("sync", path_));
  if (::fsync(fd_) != 0) return std::unexpected(pathError("sync", path_, errno));
  return base::Ok();
}

base::Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::unexpected(closedError("close", path_));
  // The descriptor is released even when close reports an error, so it is never reused here.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return std::unexpected(pathError("close", path_, errno));
  return base::Ok();
}

}  // namespace halyx::audit
