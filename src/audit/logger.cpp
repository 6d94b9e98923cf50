#include "audit/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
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

constexpr size_t kStampDigits = 19;
constexpr std::string_view kGzSuffix = ".gz";

// The stamp of a rotated name, or empty when `name` is not one of `base`'s rotated files.
std::string_view rotatedStamp(std::string_view base, std::string_view name) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') {
    return {};
  }
  std::string_view rest = name.substr(base.size() + 1);
  if (rest.size() == kStampDigits + kGzSuffix.size() && rest.ends_with(kGzSuffix)) {
    rest.remove_suffix(kGzSuffix.size());
  }
  if (rest.size() != kStampDigits) return {};
  for (char c : rest) {
    if (c < '0' || c > '9') return {};
  }
  return rest;
}

}  // namespace

bool IsRotatedName(std::string_view base, std::string_view name) {
  return !rotatedStamp(base, name).empty();
}

// Retention limits and the rotated files whose compression is still running: those are never
// deleted under the compressor (they count towards the limit, and their own pass follows).
struct Logger::Retention {
  int64_t maxBackups = 0;
  base::Duration maxAge{0};
  std::function<base::Time()> now;
  std::mutex passMu;  // one pass at a time
  std::mutex busyMu;  // taken under the writer's lock: held only briefly
  std::set<std::string> busy;

  void MarkBusy(const std::string& name) {
    std::lock_guard lock(busyMu);
    busy.insert(name);
  }
  void Done(const std::string& name) {
    std::lock_guard lock(busyMu);
    busy.erase(name);
  }
  bool Busy(const std::string& name) {
    std::lock_guard lock(busyMu);
    return busy.contains(name);
  }

  // Deletes the oldest rotated files of `path` beyond the count and those past the age; a plain
  // file and its ".gz" copy are one rotation.
  void Prune(const std::string& path) {
    std::lock_guard lock(passMu);
    const std::filesystem::path p(path);
    const std::string base = p.filename().string();
    std::filesystem::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    std::map<std::string, std::vector<std::string>> rotations;  // stamp -> names, oldest first
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string_view stamp = rotatedStamp(base, name);
      if (!stamp.empty()) rotations[std::string(stamp)].push_back((dir / name).string());
    }
    if (ec) {
      log::Error("audit retention scan", {{"err", base::Errorf("read directory {}: {}",
                                                               dir.string(), ec.message())},
                                          {"path", path}});
      return;
    }
    const int64_t cutoff = maxAge > base::Duration::zero()
                               ? now().unix_nanos - maxAge.count()
                               : std::numeric_limits<int64_t>::min();
    int64_t newer = static_cast<int64_t>(rotations.size());
    for (const auto& [stamp, names] : rotations) {
      --newer;  // rotations younger than this one
      const bool overCount = maxBackups > 0 && newer >= maxBackups;
      int64_t nanos = std::numeric_limits<int64_t>::max();  // past the range: not old
      std::from_chars(stamp.data(), stamp.data() + stamp.size(), nanos);
      const bool tooOld = nanos < cutoff;
      if (!overCount && !tooOld) continue;
      if (Busy(path + "." + stamp)) continue;
      for (const auto& name : names) {
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
          log::Error("audit retention remove",
                     {{"err", pathError("remove", name, errno)}, {"path", path}});
        }
      }
    }
  }
};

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

Option WithRetention(int64_t max_backups, base::Duration max_age) {
  return [max_backups, max_age](Logger& l) {
    if (max_backups <= 0 && max_age <= base::Duration::zero()) {
      l.retention_.reset();
      return;
    }
    l.retention_ = std::make_shared<Logger::Retention>();
    l.retention_->maxBackups = std::max<int64_t>(max_backups, 0);
    l.retention_->maxAge = std::max(max_age, base::Duration::zero());
  };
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
  if (logger->retention_) logger->retention_->now = logger->now_;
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
  // Zero-padded, so that rotated names sort by age whatever the clock says.
  std::string rotated = fmt::format("{}.{:019}", path_, now_().unix_nanos);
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
  if (compress_ || retention_) afterRotate(std::move(rotated));
}

// Compression and the retention pass after it run off the lock, in a task of their own.
void Logger::afterRotate(std::string name) {
  const bool compress = compress_;
  std::shared_ptr<Retention> retention = retention_;
  if (compress && retention) retention->MarkBusy(name);
  auto work = [compress, retention, name, path = path_] {
    if (compress) GzipFile(name);
    if (retention) {
      if (compress) retention->Done(name);
      retention->Prune(path);
    }
  };
  try {
    if (run_) {
      run_(std::move(work));
      return;
    }
    {
      std::lock_guard lock(tasks_->mu);
      ++tasks_->running;
    }
    try {
      std::thread([tasks = tasks_, work = std::move(work)] {
        work();
        tasks->Done();
      }).detach();
    } catch (...) {
      tasks_->Done();
      throw;
    }
  } catch (const std::exception& ex) {
    // The rotated file stays as it is, uncompressed, and counts in the next pass.
    if (compress && retention) retention->Done(name);
    log::Error(compress ? "audit gzip start" : "audit retention start",
               {{"err", ex.what()}, {"path", name}});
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

base::Status Logger::Reopen() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::unexpected(closedError("reopen", path_));
  const int fd = openLog(path_);
  if (fd < 0) return std::unexpected(pathError("open", path_, errno));
  struct stat st {};
  // A file already at the path (the old one, when nothing moved it) keeps counting its size.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (::close(std::exchange(fd_, fd)) != 0) {
    log::Error("audit close after reopen", {{"err", pathError("close", path_, errno)}});
  }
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
