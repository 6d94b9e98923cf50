/*
 * Gathers audit lines in a buffer and stores each flushed batch as one new object. Push hands
 * lines to the buffer. Flush drains it, joins and optionally gzips the lines, builds a key from
 * the flush time and a fresh UUID, and passes the request to the uploader. Lines of a flush that
 * fails go back to the buffer through Pending's destructor.
 */
#include "audit/sinks/object.h"

#include <zlib.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "audit/sinks/pending.h"
#include "base/random.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

class ObjectSink final : public Sink, public DropReporter {
 public:
  // The initialisers read cfg_, not the moved-from cfg, which works because cfg_ is declared
  // before buffer_.
  ObjectSink(std::string name, ObjectSinkConfig cfg, std::unique_ptr<ObjectUploader> uploader,
             std::function<base::Time()> now)
      : name_(std::move(name)),
        cfg_(std::move(cfg)),
        buffer_(cfg_.FlushBatchLines, cfg_.FlushBatchBytes),
        uploader_(std::move(uploader)),
        now_(now ? std::move(now) : std::function<base::Time()>(base::Now)) {}

  base::Status Close() override { return uploader_->Close(); }
  std::string_view Name() const override { return name_; }
  using Sink::Push;
  base::Status Push(const Line& line) override { return buffer_.Push(line); }
  uint64_t DroppedRecords() const override { return buffer_.DroppedRecords(); }
  uint64_t DeliveredRecords() const override { return buffer_.DeliveredRecords(); }
  uint64_t BufferedLines() const override { return buffer_.BufferedLines(); }

  asio::awaitable<base::Status> Flush(Deadline deadline) override {
    // With throwing off, a cancellation does not raise at the next co_await, so the uploader's
    // status decides how the flush ends.
    co_await asio::this_coro::throw_if_cancelled(false);
    Pending pending(buffer_, name_);
    if (pending.lines.empty()) co_return base::Ok();
    std::string body = pending.Join(0, pending.lines.size());
    if (cfg_.Compress) {
      auto packed = GzipBytes(body);
      // pending.done is still 0 here, so the whole batch is requeued.
      if (!packed) co_return base::Fail(packed.error());
      body = std::move(*packed);
    }
    // One clock reading serves both the key and the retention date, so the two agree.
    const base::Time flushed = now_().UTC();
    ObjectUploadRequest req;
    req.Bucket = cfg_.Bucket;
    req.Key = ObjectKey(cfg_.Prefix, flushed, NewUUID(), cfg_.Compress);
    req.Body = std::make_shared<const std::string>(std::move(body));
    req.ContentType = cfg_.Compress ? "application/gzip" : "application/x-ndjson";
    req.ObjectLock = cfg_.ObjectLock;
    if (cfg_.ObjectLock) {
      req.RetainUntil = flushed.Add(std::chrono::seconds(cfg_.RetentionDays * kSecondsPerDay));
    }
    auto st = co_await uploader_->UploadObject(req, deadline);
    if (!st) co_return st;
    buffer_.AddDelivered(pending.lines.size());
    // Marks the batch as done; without this the destructor would requeue lines already stored.
    pending.done = pending.lines.size();
    co_return base::Ok();
  }

 private:
  std::string name_;
  ObjectSinkConfig cfg_;
  Buffer buffer_;
  std::unique_ptr<ObjectUploader> uploader_;
  std::function<base::Time()> now_;
};

}  // namespace

// The hour is in UTC. Prefix "a//b" at Unix second 0 gives a/b/1970/01/01/00/<uuid>.jsonl.
std::string ObjectKey(std::string_view prefix, base::Time flushed, std::string_view uuid,
                      bool compressed) {
  const time_t secs = static_cast<time_t>(flushed.UnixSeconds());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char date[32];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour);
  std::string path = std::string(prefix) + "/" + date + "/" + std::string(uuid) +
                     (compressed ? ".jsonl.gz" : ".jsonl");
  std::string out;
  size_t start = 0;
  // Copies the non-empty segments with single slashes between them. An empty prefix makes the path
  // start with a slash; that empty first segment is skipped, so the key has no leading slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '/';
      out.append(path, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

std::string NewUUID() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  // Version and variant bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

base::Result<std::string> GzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start the compressor");
  }
  std::string out;
  // Sized for the worst case, since deflate is called just once and must finish in that call.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Z_OK would mean the output filled up before the trailer was written.
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression did not finish");
  return out;
}

std::shared_ptr<Sink> NewObjectSink(std::string name, ObjectSinkConfig cfg,
                                    std::unique_ptr<ObjectUploader> uploader,
                                    std::function<base::Time()> now) {
  auto trim = [](std::string& p) {
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    while (!p.empty() && p.back() == '/') p.pop_back();
  };
  trim(cfg.Prefix);
  // Retention matters only with the lock on, so the default is applied only then.
  if (cfg.ObjectLock && cfg.RetentionDays <= 0) cfg.RetentionDays = 2555;
  if (cfg.FlushBatchLines <= 0) cfg.FlushBatchLines = 10000;
  if (cfg.FlushBatchBytes <= 0) cfg.FlushBatchBytes = 5'000'000;
  return std::make_shared<ObjectSink>(std::move(name), std::move(cfg), std::move(uploader),
                                      std::move(now));
}

}  // namespace halyx::sinks
