/*
 * Wraps POSIX file calls so that failures come back as error values carrying readable text.
 * PathError puts the operation and path in front of the wording that ErrnoText picks for an errno
 * value, so errors from the path-based calls share one shape. The write side loops until its input
 * view is empty, and the read side checks the kind and size of the opened file before collecting
 * its bytes. Calls interrupted by a signal are repeated, except close. Since later system calls
 * can overwrite errno, it has to be read or saved right after the call that failed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halyx::base {

namespace {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT: return "no such file or directory";
    case EEXIST: return "file exists";
    case EACCES: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case EPERM: return "operation not permitted";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case EINVAL: return "invalid argument";
    case EAGAIN: return "resource temporarily unavailable";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "connection timed out";
    case ESRCH: return "no such process";
    case EBADF: return "bad file descriptor";
    case ENAMETOOLONG: return "file name too long";
    case ELOOP: return "too many levels of symbolic links";
    case EMFILE: return "too many open files";
    case EIO: return "input/output error";
    default: break;
  }
  // Numbers outside the table take the C library's text with its first letter lowered to match the
  // entries above, so "Interrupted system call" becomes "interrupted system call". Text whose
  // second letter is also a capital starts with an acronym and is left as it is.
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: {}", ErrnoText(errno));
    }
    // A write may accept fewer bytes than offered; dropping just those n makes the next pass
    // continue where this one stopped.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may both change errno, and the message has to name
      // the write failure.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());  // the file is ours and incomplete; leaving it would block a retry
      return std::unexpected(PathError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Linux has already released the descriptor when close reports EINTR, so that case counts as
  // closed, and a second close could hit a descriptor reused by another thread.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(PathError("close", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd;
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // Closes the descriptor on every return below. The returned error is built before this
  // destructor runs, so close cannot disturb the errno it reads.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the open descriptor rather than the path describes the very file that will be read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("read", path, errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("read {}: not a regular file", path));
  const auto tooLarge = [&] {
    return Errorf("read {}: file larger than {} bytes", path, max_bytes);
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return std::unexpected(tooLarge());
  std::string out;
  // The reported size just sets the initial capacity; the loop runs until read returns 0, so a
  // file that shrinks or grows is still read to its actual end.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(tooLarge());
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace halyx::base
