// The object-store sinks: each flushed batch becomes one new object under a time-partitioned key,
// in Amazon S3 or Google Cloud Storage. Objects are never appended to or overwritten.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audit/sinks/sink.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace halyx::sinks {

struct ObjectSinkConfig {
  std::string Bucket;
  std::string Prefix;  // slashes at both ends are dropped
  bool Compress = false;
  bool ObjectLock = false;    // S3 only
  int64_t RetentionDays = 0;  // with ObjectLock, 0 or less: 2555
  int64_t FlushBatchLines = 0;  // 0 or less: 10000
  int64_t FlushBatchBytes = 0;  // 0 or less: 5,000,000
};

struct ObjectUploadRequest {
  std::string Bucket;
  std::string Key;
  std::shared_ptr<const std::string> Body;
  std::string ContentType;
  bool ObjectLock = false;
  base::Time RetainUntil;  // with ObjectLock
};

class ObjectUploader {
 public:
  virtual ~ObjectUploader() = default;
  virtual base::Status Close() = 0;
  virtual boost::asio::awaitable<base::Status> UploadObject(const ObjectUploadRequest& req,
                                                            Deadline deadline) = 0;
};

// prefix/YYYY/MM/DD/HH/<uuid>.jsonl[.gz], cleaned of empty segments.
std::string ObjectKey(std::string_view prefix, base::Time flushed, std::string_view uuid,
                      bool compressed);
// A random (version 4) UUID in its 36-character form.
std::string NewUUID();
// One gzip stream at the default level.
base::Result<std::string> GzipBytes(std::string_view data);

// The sink over any uploader: name is "s3" or "gcs". `now` is the wall clock (tests set it).
std::shared_ptr<Sink> NewObjectSink(std::string name, ObjectSinkConfig cfg,
                                    std::unique_ptr<ObjectUploader> uploader,
                                    std::function<base::Time()> now = {});

base::Result<std::shared_ptr<Sink>> NewS3Sink(const config::AuditSink& entry, const Deps& deps);
base::Result<std::shared_ptr<Sink>> NewGCSSink(const config::AuditSink& entry, const Deps& deps);

}  // namespace halyx::sinks
