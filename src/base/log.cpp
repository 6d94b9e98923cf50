/*
 * Turns a message and its attributes into one line of text or JSON and delivers it to standard
 * error, or to a sink when one is set. Debug, Info, Warn and Error all go through Emit, which
 * filters by level, picks the formatter, builds the whole line and only then takes the mutex to
 * deliver it. Level, format and the debug switch are atomics read without that lock; the mutex
 * guards the sink and the output. The two formatters take the time as an argument and touch none
 * of this shared state, so they can be called on their own.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/internal.h"
#include "base/json.h"
#include "base/quote.h"

namespace halyx::base {

namespace internal {

// Formats once in scientific form to learn the decimal exponent, then keeps that text or formats
// again in fixed form. 123456 has exponent 5 and stays "123456"; 1234567 has exponent 6 and
// becomes "1.234567e+06"; 0.0001 has exponent -4 and stays "0.0001".
void AppendFloatG(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed as part of the
  // number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(text);  // already d.ddde±dd, as Go writes it
    return;
  }
  // Overwrites buf, which text still points into, so text must not be used from here on. Exponents
  // are now within -4 to 5, which keeps the fixed form far below 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

}  // namespace internal

namespace log {

namespace {

// mu is held both while sink is replaced and while a line is delivered.
struct State {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

State& GetState() {
  static State* state = new State();  // never destroyed: logging may run during exit
  return *state;
}

// Relaxed order is enough for these three: each is an independent switch, and no other data is
// published through them.
std::atomic<bool> g_debug{false};
std::atomic<Level> g_level{Level::kInfo};
std::atomic<Format> g_format{Format::kText};

// The quoting rule of Go's structured text output: quote when empty or when any character is a
// blank, '=', '"', a control character, a space or otherwise not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    // DecodeRune reports invalid UTF-8 as a negative rune. A correctly encoded U+FFFD decodes
    // normally and is tested for separately, so text that already went through replacement is
    // quoted too.
    if (rune < 0 || rune == 0xFFFD || IsSpace(static_cast<uint32_t>(rune)) ||
        !IsPrint(static_cast<uint32_t>(rune))) {
      return true;
    }
    i += static_cast<size_t>(width);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuote(out, s);
  } else {
    out.append(s);
  }
}

// Go's structured text output writes times as RFC 3339 with exactly three fraction digits.
void AppendTimeMillis(std::string& out, Time t) {
  std::string s = FormatRFC3339(t);
  // The search starts at 19, the length of "2026-12-15T01:40:48", so the hyphens of the date are
  // not taken for a zone sign. A zone must be present: with none found, the last append would
  // throw std::out_of_range.
  size_t zone = s.find_first_of("Z+-", 19);
  int64_t nanos = t.IsZero() ? 0 : t.unix_nanos - t.UnixSeconds() * 1000000000;
  out.append(s, 0, zone);
  // The division truncates, so 999999999 ns gives ".999" and can't round up to a fourth digit or
  // carry into the seconds.
  out += fmt::format(".{:03d}", nanos / 1000000);
  out.append(s, zone);
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The level test relies on Level being declared from least to most severe. The debug switch lets
// through debug records only; it doesn't lower the threshold for the others.
void Emit(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < g_level.load(std::memory_order_relaxed) &&
      !(level == Level::kDebug && g_debug.load(std::memory_order_relaxed))) {
    return;
  }
  // The line is built before the lock is taken, so slow formatting doesn't hold up other threads.
  // Since the time is also read here, two concurrent records may come out in the opposite order of
  // their stamps.
  std::string line = g_format.load(std::memory_order_relaxed) == Format::kJSON
                         ? FormatJSONLine(Now(), level, msg, attrs)
                         : FormatLine(Now(), level, msg, attrs);
  State& state = GetState();
  std::lock_guard lock(state.mu);
  if (state.sink) {
    // Runs with the mutex held: a sink must not log or call SetSinkForTest, as the mutex is not
    // recursive.
    state.sink(line);
    return;
  }
  // One write keeps concurrent lines whole; a failed write has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace

// The message goes in unquoted, while attribute keys and string values pass through AppendText. An
// attribute n of 5 adds " n=5", and an empty string s adds ` s=""`.
std::string FormatLine(Time now, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  struct tm tm {};
  localtime_r(&secs, &tm);
  out += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += LevelWord(level);
  out += ' ';
  out.append(msg);
  for (const Attr& attr : attrs) {
    out += ' ';
    AppendText(out, attr.key);
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Types are matched exactly, so a bool doesn't print as an integer. The final branch
          // serves int64_t and uint64_t; a new alternative in Attr::Value would also land there
          // unless it gets its own branch.
          if constexpr (std::is_same_v<V, std::string>) {
            AppendText(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            internal::AppendFloatG(out, v);
          } else if constexpr (std::is_same_v<V, Duration>) {
            out += FormatDuration(v);
          } else if constexpr (std::is_same_v<V, Time>) {
            AppendTimeMillis(out, v);
          } else {
            out += fmt::to_string(v);
          }
        },
        attr.value);
  }
  if (out.back() != '\n') out += '\n';  // a message that ends the line itself gets no second one
  return out;
}

std::string FormatJSONLine(Time now, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string stamp;
  // Pairs the same instant with the local UTC offset at that instant, so the stamp follows a
  // daylight saving change.
  AppendTimeMillis(stamp, Time{now.unix_nanos, static_cast<int32_t>(tm.tm_gmtoff)});
  json::Writer w;
  w.BeginObject();
  w.Key("time").String(stamp);
  w.Key("level").String(LevelWord(level));
  w.Key("msg").String(msg);
  // Shared by the attributes that need a temporary string, hence the clear before each use.
  std::string scratch;
  for (const Attr& attr : attrs) {
    w.Key(attr.key);
    std::visit(
        [&w, &scratch](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<V, double>) {
            // Writer::Float must not be given NaN or an infinity, so these become the strings
            // "NaN", "+Inf" or "-Inf".
            if (std::isfinite(v)) {
              w.Float(v);
            } else {
              scratch.clear();
              internal::AppendFloatG(scratch, v);
              w.String(scratch);
            }
          } else if constexpr (std::is_same_v<V, Duration>) {
            w.String(FormatDuration(v));
          } else {
            // The remaining alternative is Time. Unlike in FormatLine, the integers have branches
            // of their own above.
            scratch.clear();
            AppendTimeMillis(scratch, v);
            w.String(scratch);
          }
        },
        attr.value);
  }
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

// Matches the exact lower-case word: "INFO" or an empty word gives nullopt, leaving the caller to
// choose a default or report an error.
std::optional<Level> ParseLevel(std::string_view word) {
  if (word == "debug") return Level::kDebug;
  if (word == "info") return Level::kInfo;
  if (word == "warn") return Level::kWarn;
  if (word == "error") return Level::kError;
  return std::nullopt;
}

std::optional<Format> ParseFormat(std::string_view word) {
  if (word == "text") return Format::kText;
  if (word == "json") return Format::kJSON;
  return std::nullopt;
}

// A record already past Emit's check is still written after the level is raised, and one already
// being formatted keeps its format.
void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
void SetFormat(Format format) { g_format.store(format, std::memory_order_relaxed); }
Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }
Format CurrentFormat() { return g_format.load(std::memory_order_relaxed); }

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) { Emit(Level::kDebug, msg, attrs); }
void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Emit(Level::kInfo, msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Emit(Level::kWarn, msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Emit(Level::kError, msg, attrs); }

// Waits for a delivery in progress, so once this returns the previous sink is no longer running
// and what it captured may go away.
void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  state.sink = std::move(sink);
}

void EnableDebugForTest(bool on) { g_debug.store(on, std::memory_order_relaxed); }

}  // namespace log

}  // namespace halyx::base
