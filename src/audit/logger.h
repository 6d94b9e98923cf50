// The audit log writer: appends one JSON line per record to a local file, hands the same bytes
// to the current sink, rotates the file by size and compresses rotated files in the background.
// Failures after construction are logged, never returned to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "base/error.h"
#include "base/time.h"

namespace halyx::audit {

// The writer's view of the remote sinks. Push receives the bytes of one line, trailing line feed
// included, and must copy what it keeps. It runs under the writer's lock, so it must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Push(std::string_view line) = 0;
};

class Logger;

// Applied in order by NewLogger.
using Option = std::function<void(Logger&)>;
// Runs a task off the caller's thread (for instance by posting it to the blocking pool).
using Executor = std::function<void(std::function<void()>)>;

// The initial sink.
Option WithSink(std::shared_ptr<Sink> sink);
// The clock for "ts" and for rotated file names (default base::Now).
Option WithClock(std::function<base::Time()> now);
// Where compressions of rotated files and retention passes run. By default each runs on a thread
// of its own, and the logger's destructor waits for those still running.
Option WithExecutor(Executor run);
// After each rotation (and its compression) deletes this log's oldest rotated files beyond
// `max_backups` (0: keep all) and those whose name is older than `max_age` (zero: no limit).
Option WithRetention(int64_t max_backups, base::Duration max_age);

// Whether `name` (a file name without directory) is a rotated file of the log named `base`:
// "<base>.<19 digits>" or the same followed by ".gz". The digits are the rotation's Unix time in
// nanoseconds, zero-padded, so these names sort by age.
bool IsRotatedName(std::string_view base, std::string_view name);

// Opens (creating with mode 0600 if missing) the audit log at `path` in append mode. The rotation
// threshold is max_size_mb MiB (zero or less means 100); an existing file counts from its current
// size. Error: "open audit log: %w".
base::Result<std::unique_ptr<Logger>> NewLogger(std::string path, int64_t max_size_mb,
                                               bool compress, std::vector<Option> options = {});

// Safe for concurrent use: one lock serialises the file write, the size count, the push to the
// sink and the rotation. Serialisation happens before the lock is taken.
class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Fills in a missing event ID and time, then appends the record as one line with one write.
  void Write(const Entry& e);
  // Replaces the sink (nullptr allowed) and returns the previous one, which the caller now owns.
  std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
  // Forces the file's data to stable storage.
  base::Status Sync();
  // Closes the file; later writes fail and are logged. Does not touch the sink.
  base::Status Close();
  // Opens the file at the path anew between two lines, for a log moved away from under the writer
  // (logrotate). On failure the current descriptor stays in use.
  base::Status Reopen();

  const std::string& path() const { return path_; }
  // Records lost since the writer was opened (not serialisable, or not written: a full disk).
  uint64_t WriteFailures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::unique_ptr<Logger>> NewLogger(std::string path, int64_t max_size_mb,
                                                        bool compress, std::vector<Option> options);
  friend Option WithSink(std::shared_ptr<Sink> sink);
  friend Option WithClock(std::function<base::Time()> now);
  friend Option WithExecutor(Executor run);
  friend Option WithRetention(int64_t max_backups, base::Duration max_age);
  struct Tasks;
  struct Retention;

  Logger(int fd, std::string path, int64_t max_bytes, int64_t size, bool compress);
  void rotateLocked();
  void afterRotate(std::string name);

  std::mutex mu_;
  std::atomic<uint64_t> failures_{0};
  int fd_ = -1;
  std::string path_;
  int64_t maxBytes_;
  int64_t size_;
  bool compress_;
  std::shared_ptr<Sink> sink_;
  std::function<base::Time()> now_;
  Executor run_;
  std::shared_ptr<Tasks> tasks_;  // default executor's bookkeeping
  std::shared_ptr<Retention> retention_;  // absent: rotated files are kept
};

// Another name for the writer.
using Writer = Logger;

}  // namespace halyx::audit
