// The stdio bridge's line reader. The first byte may ask for the rest to be repeated: a single
// line to within a few bytes of the 16 MiB message limit, or to a quarter megabyte. Oracle:
// the lines are a plain split of the input (line feeds removed, then a final carriage return),
// and the read fails as too long exactly when a line with its line end (or a last line without
// one, counted as if it had it) exceeds the limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stdiobridge/bridge.h"
#include "stdiobridge/line_reader.h"

namespace {

using halyx::stdiobridge::kMaxMessage;

// The next line of a plain split from `at` on: absent at the end of the text; `tooLong` when the
// reader must stop there with the too-long error.
std::optional<std::string_view> nextLine(std::string_view text, size_t& at, bool& tooLong) {
  tooLong = false;
  if (at >= text.size()) return std::nullopt;
  const size_t nl = text.find('\n', at);
  std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
  if (line.size() + 1 > kMaxMessage) {
    tooLong = true;
    return std::nullopt;
  }
  at = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input(rest);
  if ((data[0] & 0x80) != 0 && !rest.empty()) {
    // A long line goes to the edge of the limit, and only for a few first bytes: each such run
    // takes seconds. Many lines go to a quarter of a megabyte, several reads' worth.
    const bool edge = (data[0] & 0x7c) == 0 && rest.find('\n') == std::string_view::npos;
    const size_t total = edge ? kMaxMessage - 2 + (data[0] & 3) : size_t{256} << 10;
    input.reserve(total);
    while (input.size() < total) input.append(rest.substr(0, total - input.size()));
  }

  const int fd = memfd_create("stdin", MFD_CLOEXEC);
  int wake[2];
  if (fd < 0 || pipe(wake) != 0) std::abort();
  for (size_t at = 0; at < input.size();) {
    const ssize_t n = write(fd, input.data() + at, input.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);

  // Compared line by line: the repeated input may hold millions of them.
  halyx::stdiobridge::internal::LineReader reader(fd, wake[0]);
  size_t at = 0;
  for (;;) {
    bool tooLong = false;
    const auto want = nextLine(input, at, tooLong);
    auto got = reader.Next();
    if (!got) {
      if (!tooLong || !halyx::base::Is(got.error(), halyx::stdiobridge::ErrLineTooLong)) {
        std::abort();
      }
      break;
    }
    if (!*got) {
      if (tooLong || want) std::abort();
      break;
    }
    if (!want || **got != *want) std::abort();
  }
  close(fd);
  close(wake[0]);
  close(wake[1]);
  return 0;
}
