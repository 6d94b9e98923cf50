// The audit-log reader: lines of a plain or gzip stream, and the record view of each line.
// The first byte picks what is read: the whole input as it is, or the rest, repeated (to reach the
// line limit) as often as it says, plain or as gzip split into two members where it says.
// Oracles: no line is longer than the limit; the rest, plain or gzip-compressed, reads as the
// lines of a plain split of it; a record parses the same whether or not the quick path for flat
// lines can take it.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audit/reader.h"

namespace {

using halyx::audit::kMaxLineBytes;
using halyx::audit::LineReader;
using halyx::audit::Record;

struct Line {
  LineReader::Got got;
  std::string text;
  bool operator==(const Line&) const = default;
};

// What a reader gives for these bytes; false when it failed.
bool readAll(std::string_view bytes, std::vector<Line>& out) {
  const int fd = memfd_create("audit", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  LineReader reader(fd, "fuzz");
  bool ok = true;
  for (;;) {
    std::string_view line;
    auto got = reader.Next(line);
    if (!got) {
      ok = false;
      break;
    }
    if (*got == LineReader::Got::kEnd) break;
    if (line.size() > kMaxLineBytes) std::abort();
    out.push_back({*got, *got == LineReader::Got::kLine ? std::string(line) : std::string()});
  }
  close(fd);
  return ok;
}

// The plain split the reader must agree with.
std::vector<Line> split(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLineBytes) {
      out.push_back({LineReader::Got::kTooLong, {}});
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back({LineReader::Got::kLine, std::string(line)});
  }
  return out;
}

std::string gzipMember(std::string_view plain) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool sameRecord(const Record& a, const Record& b) {
  return a.Timestamp == b.Timestamp && a.TimestampF == b.TimestampF && a.Action == b.Action &&
         a.RuleID == b.RuleID && a.Method == b.Method && a.Tool == b.Tool &&
         a.ToolName == b.ToolName && a.Direction == b.Direction && a.AuthKeyID == b.AuthKeyID &&
         a.SessionID == b.SessionID && a.Principal == b.Principal && a.Outcome == b.Outcome;
}

// The line with a nested member in front, which only the full decoder takes.
void checkRecord(std::string_view line) {
  Record fast;
  const bool ok = halyx::audit::ParseRecord(line, fast).has_value();
  std::string_view t = line;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return;
  std::string_view inner = t.substr(1, t.size() - 2);
  const bool empty = std::all_of(inner.begin(), inner.end(), blank);
  const std::string slow = "{\"~\":[]" + std::string(empty ? "" : ",") + std::string(inner) + "}";
  Record full;
  const bool okFull = halyx::audit::ParseRecord(slow, full).has_value();
  if (ok != okFull || (ok && !sameRecord(fast, full))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = raw.substr(1);
  // One reader per run: each holds a buffer of more than a megabyte.
  const auto mode = static_cast<unsigned char>(raw[0]);
  const unsigned path = (mode >> 5) & 3;  // 0: the whole input, 1: the rest plain, else gzip
  std::vector<Line> got;
  if (path == 0) {
    readAll(raw, got);
    for (const Line& l : got) {
      if (l.got == LineReader::Got::kLine) checkRecord(l.text);
    }
    return 0;
  }

  size_t reps = (mode & 0x80) != 0 ? 1 + (mode & 0x1f) * 8 : 1;
  // Just past the limit: the instrumented build copies and compares strings byte by byte.
  if (!rest.empty()) reps = std::min(reps, (kMaxLineBytes + kMaxLineBytes / 8) / rest.size() + 1);
  std::string plain;
  plain.reserve(rest.size() * reps);
  for (size_t i = 0; i < reps; ++i) plain.append(rest);
  const std::vector<Line> want = split(plain);

  if (path == 1) {
    const bool looksGzip = plain.size() >= 2 && static_cast<unsigned char>(plain[0]) == 0x1f &&
                           static_cast<unsigned char>(plain[1]) == 0x8b;
    if (looksGzip) return 0;
    if (!readAll(plain, got) || got != want) std::abort();
  } else {
    const size_t cut = plain.size() * (mode & 0x0f) / 15;
    const std::string_view all(plain);
    const std::string gz = gzipMember(all.substr(0, cut)) + gzipMember(all.substr(cut));
    if (!readAll(gz, got) || got != want) std::abort();
  }
  for (const Line& l : got) {
    if (l.got == LineReader::Got::kLine) checkRecord(l.text);
  }
  return 0;
}
