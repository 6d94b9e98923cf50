/*
 * Turns a plain file into a gzip copy beside it and deletes the original as the last step.
 * GzipFile reads the source in chunks and passes each to Deflater::Run, which writes the
 * compressed bytes straight to the target descriptor; one finishing call with no input then ends
 * the stream. Reads, writes and opens interrupted by a signal are retried, while other errors are
 * logged and end the job before the delete.
 */
#include "audit/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"

namespace halyx::audit {

namespace log = base::log;

namespace {

constexpr size_t kChunk = 64 * 1024;

base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(err));
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns one zlib stream for one output file. Check ok() before Run, and make the finishing Run the
// last one.
class Deflater {
 public:
  Deflater() {
    // 15 + 16: a gzip wrapper around the deflate stream.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  // A copy would share zlib's internal state, and both destructors would then free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // Feeds `in` (empty with finish to end the stream) and writes all output to fd.
  base::Status Run(std::string_view in, bool finish, int fd, const std::string& out_name) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("gzip: {}", zError(rc));
      size_t have = out_.size() - zs_.avail_out;
      const Bytef* p = out_.data();
      for (size_t left = have; left > 0;) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(pathError("write", out_name, errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      // Without finish, spare room in out_ shows that deflate has taken all the input; a full
      // buffer (65536 bytes) may hide more output, so the loop goes round again. With finish, only
      // Z_STREAM_END proves that the trailer is out.
      if (finish ? rc == Z_STREAM_END : zs_.avail_out != 0) return base::Ok();
      if (rc == Z_BUF_ERROR && have == 0) return base::Fail("gzip: {}", zError(rc));
    }
  }

 private:
  // Zeroed before the constructor body runs, because deflateInit2 reads the allocator fields and
  // takes null as zlib's defaults.
  z_stream zs_{};
  bool ok_ = false;
  std::vector<Bytef> out_ = std::vector<Bytef>(kChunk);
};

}  // namespace

void GzipFile(const std::string& name) {
  int src = openRetry(name.c_str(), O_RDONLY);
  if (src < 0) {
    log::Error("audit gzip open", {{"err", pathError("open", name, errno)}});
    return;
  }
  std::string gz_name = name + ".gz";
  // O_TRUNC empties a ".gz" left by an earlier attempt, so old bytes cannot trail the new stream.
  int dst = openRetry(gz_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (dst < 0) {
    log::Error("audit gzip create", {{"err", pathError("open", gz_name, errno)}});
    ::close(src);
    return;
  }
  auto close_both = [&] {
    ::close(src);
    ::close(dst);
  };

  Deflater z;
  if (!z.ok()) {
    log::Error("audit gzip copy", {{"err", "gzip: cannot initialise the compressor"}});
    close_both();
    return;
  }
  std::vector<char> in(kChunk);
  for (;;) {
    ssize_t n = ::read(src, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error("audit gzip copy", {{"err", pathError("read", name, errno)}});
      close_both();
      return;
    }
    if (n == 0) break;
    if (auto st = z.Run(std::string_view(in.data(), static_cast<size_t>(n)), false, dst, gz_name); !st) {
      log::Error("audit gzip copy", {{"err", st.error()}});
      close_both();
      return;
    }
  }
  // Writes what deflate still holds plus the gzip trailer; an empty source also becomes a valid
  // gzip file this way.
  if (auto st = z.Run({}, true, dst, gz_name); !st) {
    log::Error("audit gzip close", {{"err", st.error()}});
    close_both();
    return;
  }
  // The compressed copy must be complete and closed before the only other copy goes away.
  if (::close(dst) != 0) {
    log::Error("audit gzip close", {{"err", pathError("close", gz_name, errno)}});
    ::close(src);
    return;
  }
  // If this fails, both the plain file and its complete copy remain.
  if (::unlink(name.c_str()) != 0) {
    log::Error("audit gzip remove", {{"err", pathError("remove", name, errno)}});
  }
  ::close(src);
}

}  // namespace halyx::audit
