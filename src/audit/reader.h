// Reading the audit log back: lines of a plain or gzip-compressed file, and the lenient record
// view of one line that the operator commands share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace halyx::audit {

// Longest line the readers accept, line feed not counted.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Splits a stream into lines in constant memory. A stream that starts with the gzip magic is
// decompressed on the fly (rotated logs, concatenated members too). A line over kMaxLineBytes is
// skipped through its line feed and reported as kTooLong rather than failing the read: one huge
// request must not make the rest of the log unreadable.
class LineReader {
 public:
  enum class Got { kLine, kTooLong, kEnd };

  // fd stays owned by the caller; name only labels read errors.
  LineReader(int fd, std::string name);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed (and without a carriage return before it); `line` stays
  // valid until the next call. A last line without a line feed still counts as a line. Errors are
  // read failures, including a compressed stream cut short ("unexpected EOF").
  base::Result<Got> Next(std::string_view& line);

 private:
  struct Inflater;
  // Appends up to `room` bytes at buf_[end_]; 0 at the end of the stream.
  base::Result<size_t> fill(size_t room);
  base::Result<size_t> readRaw(char* dst, size_t n);

  int fd_;
  std::string name_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that went over the limit
  bool sniffed_ = false;
  std::unique_ptr<Inflater> gz_;
};

// The reader's view of one audit line. Every member is optional; unknown keys are ignored and key
// names match regardless of letter case.
struct Record {
  base::Time Timestamp{};  // "timestamp"; zero when absent
  std::string TimestampF;  // "ts"
  std::string Action;
  std::string RuleID;
  std::string Method;
  std::string Tool;
  std::string ToolName;
  std::string Direction;
  std::string AuthKeyID;
  std::string SessionID;
  std::string Principal;
  std::string Outcome;

  // "timestamp" if set, else "ts" as RFC 3339; false when neither gives a time.
  bool when(base::Time& out) const;
  // Tool if non-empty, else ToolName.
  const std::string& toolName() const { return Tool.empty() ? ToolName : Tool; }
};

// Decodes one line. Fails for anything but a JSON object whose known members are strings (or
// null), with "timestamp" in RFC 3339; an empty line fails too.
base::Status ParseRecord(std::string_view line, Record& out);

}  // namespace halyx::audit
