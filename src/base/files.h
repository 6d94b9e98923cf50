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
// Reads the whole file. Error text: "open <path>: <strerror>" or "read <path>: <strerror>".
Result<std::string> ReadFile(const std::string& path);
// The text of errno `err` ("no such file or directory"), lower-case like Go's syscall errors.
std::string ErrnoText(int err);

}  // namespace halyx::base
