#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace halyx::base {

// Creates `path` with O_CREAT|O_EXCL and `mode` (before umask), writes all of `data`, closes.
// Fails with the system's message ("open <path>: file exists") when the file is already there.
// A file that could not be written completely is removed again.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode);
// Writes all of data to fd, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);
// Every file the configuration names (the configuration itself, certificates, keys, credentials)
// is far smaller than this.
inline constexpr size_t kMaxReadFileBytes = 4 << 20;

// Reads the whole of a regular file of at most `max_bytes`. Anything else is refused before a
// byte is read, so a FIFO, a device or a growing file never blocks or fills memory. Error text:
// "open <path>: <strerror>", "read <path>: <strerror>", "read <path>: not a regular file" or
// "read <path>: file larger than <max_bytes> bytes".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxReadFileBytes);
// The text of errno `err` ("no such file or directory"), lower-case like Go's syscall errors.
std::string ErrnoText(int err);

}  // namespace halyx::base
