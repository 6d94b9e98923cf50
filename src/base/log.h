// The process-wide operational log on standard error, one line per record:
//   2026/12/15 01:40:48 INFO config load path=/etc/halyx/halyx.yaml err="read config: ..."
// Local date and time, the level word, the message, then key=value attributes. A value is quoted
// (Quote) when it is empty or holds a blank, "=", a double quote or a non-printable character.
// Records below the process level (info unless configured) are dropped. The JSON format writes
// one object per line instead: "time", "level", "msg", then the attributes as members. Each record
// is written with one write(2).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace halyx::base::log {

struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time>;
  std::string key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, long v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, long long v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, unsigned v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(uint64_t{v}) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, Duration v) : key(k), value(v) {}  // written as FormatDuration
  Attr(std::string_view k, Time v) : key(k), value(v) {}      // RFC 3339 with milliseconds
};

enum class Level { kDebug, kInfo, kWarn, kError };
enum class Format { kText, kJSON };

// The words of the log.level and log.format settings: debug, info, warn, error; text, json.
std::optional<Level> ParseLevel(std::string_view word);
std::optional<Format> ParseFormat(std::string_view word);

// Process-wide and swappable at any time (a reload does); records read them without a lock.
void SetLevel(Level level);
void SetFormat(Format format);
Level CurrentLevel();
Format CurrentFormat();

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// Formats one record as a complete line (with the trailing newline); `now` is shown in the
// process time zone.
std::string FormatLine(Time now, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
// The same record as one JSON object and a newline. "time" is RFC 3339 with milliseconds in the
// process time zone (with its offset, as the text line shows local time); "level" is the text
// format's word, so the same searches find both. Strings, errors, durations (as written in the
// configuration) and times are JSON strings; integers, floats and booleans JSON numbers and
// booleans (a NaN or an infinity, which JSON lacks, as a string).
std::string FormatJSONLine(Time now, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs);

// Test seams. The sink receives each complete line; nullptr restores standard error. Debug
// records enabled for a test are written whatever the level.
void SetSinkForTest(std::function<void(std::string_view line)> sink);
void EnableDebugForTest(bool on);

}  // namespace halyx::base::log
