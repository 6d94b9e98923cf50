// The stdio bridge's line reader. The first byte may ask for the rest to be repeated to within a
// few bytes of the 16 MiB message limit. Oracle: the lines are a plain split of the input (line
// feeds removed, then a final carriage return), and the read fails as too long exactly when a
// line with its line end (or a last line without one, counted as if it had it) exceeds the limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stdiobridge/bridge.h"
#include "stdiobridge/line_reader.h"

namespace {

using halyx::stdiobridge::kMaxMessage;

// The lines and whether the reader must stop with the too-long error after them.
std::vector<std::string> split(std::string_view text, bool& tooLong) {
  std::vector<std::string> out;
  tooLong = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() + 1 > kMaxMessage) {
      tooLong = true;
      return out;
    }
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input(rest);
  if ((data[0] & 0x80) != 0 && !rest.empty()) {
    const size_t total = kMaxMessage - 2 + (data[0] & 3);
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

  bool wantTooLong = false;
  const std::vector<std::string> want = split(input, wantTooLong);
  halyx::stdiobridge::internal::LineReader reader(fd, wake[0]);
  size_t i = 0;
  for (;;) {
    auto got = reader.Next();
    if (!got) {
      if (!wantTooLong || i != want.size() ||
          !halyx::base::Is(got.error(), halyx::stdiobridge::ErrLineTooLong)) {
        std::abort();
      }
      break;
    }
    if (!*got) {
      if (wantTooLong || i != want.size()) std::abort();
      break;
    }
    if (i >= want.size() || **got != want[i]) std::abort();
    ++i;
  }
  close(fd);
  close(wake[0]);
  close(wake[1]);
  return 0;
}
