#include "audit/reader.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json.h"

namespace halyx::audit {

namespace {
// Room for one line at the limit plus a read's worth after it.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kBufSize = kMaxLineBytes + 1 + kReadChunk;
constexpr size_t kGzipInput = 128 * 1024;
}  // namespace

struct LineReader::Inflater {
  z_stream zs{};
  std::vector<unsigned char> in = std::vector<unsigned char>(kGzipInput);
  bool inputEOF = false;
  bool streamEnded = false;  // the last member ended; only more members may follow
  Inflater() { inflateInit2(&zs, 15 + 16); }
  ~Inflater() { inflateEnd(&zs); }
};

LineReader::LineReader(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buf_(kBufSize) {}

LineReader::~LineReader() = default;

base::Result<size_t> LineReader::readRaw(char* dst, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail("read {}: {}", name_, base::ErrnoText(errno));
  }
}

base::Result<size_t> LineReader::fill(size_t room) {
  char* dst = buf_.data() + end_;
  if (!sniffed_) {
    sniffed_ = true;
    // Two bytes decide between plain text and gzip; a short first read is completed.
    // At most what the inflater's input buffer holds, should it turn out to be gzip.
    const size_t first = std::min(room, kGzipInput);
    size_t have = 0;
    while (have < 2) {
      auto got = readRaw(dst + have, first - have);
      if (!got) return got;
      if (*got == 0) break;
      have += *got;
    }
    if (have < 2 || static_cast<unsigned char>(dst[0]) != 0x1f ||
        static_cast<unsigned char>(dst[1]) != 0x8b) {
      return have;
    }
    gz_ = std::make_unique<Inflater>();
    std::memcpy(gz_->in.data(), dst, have);
    gz_->zs.next_in = gz_->in.data();
    gz_->zs.avail_in = static_cast<uInt>(have);
  }
  if (!gz_) return readRaw(dst, room);

  Inflater& g = *gz_;
  g.zs.next_out = reinterpret_cast<Bytef*>(dst);
  g.zs.avail_out = static_cast<uInt>(room);
  while (g.zs.avail_out == room) {
    if (g.zs.avail_in == 0 && !g.inputEOF) {
      auto got = readRaw(reinterpret_cast<char*>(g.in.data()), g.in.size());
      if (!got) return base::Fail("{}", got.error().message());
      if (*got == 0) {
        g.inputEOF = true;
      } else {
        g.zs.next_in = g.in.data();
        g.zs.avail_in = static_cast<uInt>(*got);
      }
    }
    if (g.zs.avail_in == 0 && g.inputEOF) {
      if (g.streamEnded) return size_t{0};
      return base::Fail("unexpected EOF");
    }
    if (g.streamEnded) {
      // Another member follows (files joined with cat stay readable).
      inflateReset(&g.zs);
      g.streamEnded = false;
    }
    int rc = inflate(&g.zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      g.streamEnded = true;
    } else if (rc == Z_BUF_ERROR) {
      continue;  // needs more input
    } else if (rc != Z_OK) {
      return base::Fail("gzip: {}", g.zs.msg != nullptr ? g.zs.msg : "invalid data");
    }
  }
  return room - g.zs.avail_out;
}

base::Result<LineReader::Got> LineReader::Next(std::string_view& line) {
  for (;;) {
    if (start_ < end_) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
        size_t len = pos - start_;
        size_t from = start_;
        start_ = pos + 1;
        if (skipping_ || len > kMaxLineBytes) {
          skipping_ = false;
          return Got::kTooLong;
        }
        if (len > 0 && base[from + len - 1] == '\r') --len;
        line = std::string_view(base + from, len);
        return Got::kLine;
      }
      if (skipping_ || end_ - start_ > kMaxLineBytes) {
        // Drop what we have of the over-long line; keep reading up to its end.
        skipping_ = true;
        start_ = end_ = 0;
      }
    }
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        return Got::kTooLong;
      }
      if (start_ < end_) {
        size_t len = end_ - start_;
        size_t from = start_;
        start_ = end_;
        if (len > 0 && buf_[from + len - 1] == '\r') --len;
        line = std::string_view(buf_.data() + from, len);
        return Got::kLine;
      }
      return Got::kEnd;
    }
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (buf_.size() - end_ < kReadChunk) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto got = fill(std::min(kReadChunk, buf_.size() - end_));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
}

namespace {

// A string member: a JSON string or null (left as it was); anything else fails as a decoder would.
bool decodeString(std::string_view raw, std::string& out) {
  if (raw == "null") return true;
  if (raw.size() < 2 || raw.front() != '"') return false;
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') == std::string_view::npos &&
      std::all_of(body.begin(), body.end(), [](char c) { return (c & 0x80) == 0; })) {
    out.assign(body);
  } else {
    out = base::json::UnescapeString(body);
  }
  return true;
}

struct Field {
  std::string_view key;
  std::string Record::*member;
};
constexpr Field kFields[] = {
    {"ts", &Record::TimestampF},        {"action", &Record::Action},
    {"rule_id", &Record::RuleID},       {"method", &Record::Method},
    {"tool", &Record::Tool},            {"tool_name", &Record::ToolName},
    {"direction", &Record::Direction},  {"auth_key_id", &Record::AuthKeyID},
    {"session_id", &Record::SessionID}, {"principal", &Record::Principal},
    {"outcome", &Record::Outcome},
};

// Sets the member named `name` from its raw JSON value.
base::Status setMember(std::string_view name, std::string_view raw, Record& out) {
  if (base::json::EqualFoldASCII(name, "timestamp")) {
    std::string text;
    if (!decodeString(raw, text)) return base::Fail("timestamp: not a string");
    if (raw == "null") return base::Ok();
    auto t = base::ParseRFC3339(text);
    if (!t) return std::unexpected(t.error());
    out.Timestamp = *t;
    return base::Ok();
  }
  for (const Field& f : kFields) {
    if (base::json::EqualFoldASCII(name, f.key)) {
      if (!decodeString(raw, out.*f.member)) return base::Fail("{}: not a string", f.key);
      break;
    }
  }
  return base::Ok();
}

// The lines the writer produces are flat objects of plain ASCII strings and numbers. They are
// split here in one pass without allocating; anything else (nesting, escapes, other bytes,
// malformed text) answers "not handled" and goes to the full decoder.
enum class Fast { kDone, kNotHandled, kFailed };

Fast fastParse(std::string_view s, Record& out, base::Error& err) {
  size_t i = 0;
  const size_t n = s.size();
  auto ws = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  // A string of printable ASCII without escapes; returns its body.
  auto str = [&](std::string_view& body) {
    if (i >= n || s[i] != '"') return false;
    size_t from = ++i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        body = s.substr(from, i - from);
        ++i;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i;
    }
    return false;
  };
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto number = [&] {
    if (i < n && s[i] == '-') ++i;
    if (i < n && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };
  auto literal = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };

  ws();
  if (i >= n || s[i] != '{') return Fast::kNotHandled;
  ++i;
  ws();
  if (i < n && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!str(key)) return Fast::kNotHandled;
      ws();
      if (i >= n || s[i] != ':') return Fast::kNotHandled;
      ++i;
      ws();
      const size_t from = i;
      if (i >= n) return Fast::kNotHandled;
      const char c = s[i];
      std::string_view body;
      bool ok = false;
      if (c == '"') {
        ok = str(body);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = number();
      } else if (c == 't') {
        ok = literal("true");
      } else if (c == 'f') {
        ok = literal("false");
      } else if (c == 'n') {
        ok = literal("null");
      }
      if (!ok) return Fast::kNotHandled;
      const std::string_view raw = s.substr(from, i - from);
      ws();
      if (i >= n) return Fast::kNotHandled;
      const bool more = s[i] == ',';
      if (!more && s[i] != '}') return Fast::kNotHandled;
      ++i;
      // Decided only once the member is known to be well formed, as the full decoder does.
      if (auto st = setMember(key, raw, out); !st) {
        err = st.error();
        // A later syntax error would be the decoder's message; either way the line fails.
        return Fast::kFailed;
      }
      if (!more) break;
      ws();
    }
  }
  ws();
  return i == n ? Fast::kDone : Fast::kNotHandled;
}

// Cleared rather than replaced: the strings keep their capacity from line to line.
void clear(Record& out) {
  out.Timestamp = base::Time{};
  for (std::string* s : {&out.TimestampF, &out.Action, &out.RuleID, &out.Method, &out.Tool,
                         &out.ToolName, &out.Direction, &out.AuthKeyID, &out.SessionID,
                         &out.Principal, &out.Outcome}) {
    s->clear();
  }
}

}  // namespace

base::Status ParseRecord(std::string_view line, Record& out) {
  clear(out);
  base::Error err;
  switch (fastParse(line, out, err)) {
    case Fast::kDone:
      return base::Ok();
    case Fast::kFailed:
      return std::unexpected(err);
    case Fast::kNotHandled:
      break;
  }
  // Start again from nothing: the fast pass may have set members before giving up.
  clear(out);
  auto obj = base::json::RawObject::Parse(line);
  if (!obj) return std::unexpected(obj.error());
  // Members in input order, so the last of several spellings of one key wins.
  for (const auto& m : obj->members()) {
    if (auto st = setMember(m.name, m.raw, out); !st) return st;
  }
  return base::Ok();
}

bool Record::when(base::Time& out) const {
  if (!Timestamp.IsZero()) {
    out = Timestamp;
    return true;
  }
  if (TimestampF.empty()) return false;
  auto t = base::ParseRFC3339(TimestampF);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace halyx::audit
