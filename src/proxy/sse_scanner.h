// Event-stream frames as the relay reads them from an upstream. The scanner is a push parser:
// the relay feeds each chunk as it arrives and takes complete frames out, so memory per stream
// stays at one frame plus the chunk being read. Not thread-safe; one scanner per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/envelope.h"

namespace halyx::proxy {

inline constexpr int64_t kSSEDefaultMaxFrameBytes = 1 << 20;
// Frames relayed per stream; the next one ends the stream.
inline constexpr int64_t kSSEMaxFrames = 10000;
// Upstream reads are handed over in chunks of at most this size.
inline constexpr size_t kSSEReadBufferBytes = 32 * 1024;
// Longest line rewriteFrameData keeps, line end included.
inline constexpr size_t kSSEMaxRewriteLine = 4 * 1024 * 1024;

// The stream had more than kSSEMaxFrames frames; the scanner's frames() counts the one refused.
inline const base::Sentinel ErrSSEFrameLimit{"sse: frame limit exceeded"};

struct Frame {
  std::string Event;  // last "event:" value, trimmed
  std::string ID;     // last "id:" value, trimmed
  std::string Data;   // "data:" values, each trimmed, joined with "\n"
  std::string Raw;    // every byte read for the frame, up to and including its blank line
  // The parsed Data when it is a request or notification; it points into Data, and copies and
  // moves of the frame keep it pointing into their own Data.
  std::optional<mcp::Envelope> Envelope;
  // The data could be read as another message than the gateway reads (a member twice or in
  // another letter case, invalid UTF-8, a method that does not parse): it must not be relayed.
  bool Ambiguous = false;

  Frame() = default;
  Frame(const Frame& o);
  Frame(Frame&& o) noexcept;
  Frame& operator=(const Frame& o);
  Frame& operator=(Frame&& o) noexcept;
  ~Frame() = default;

 private:
  void rebaseEnvelope(const char* oldData);
};

class Scanner {
 public:
  enum class Step { kFrame, kMore, kEnd };

  // maxFrameBytes bounds one frame's Data; 0 or less means the 1 MiB default. The raw bytes of a
  // frame (comments, other fields, padding) are bounded too, at the data limit plus 4 MiB.
  explicit Scanner(int64_t maxFrameBytes);

  // Hands over the next bytes of the stream. They must stay valid, and Feed must not be called
  // again, until Next has returned kMore.
  void Feed(std::string_view chunk);
  // The stream ended cleanly: a last frame needs no blank line.
  void Close();
  // Reading the stream failed: frames complete in the bytes already fed still come out, then a
  // frame not yet ended by its blank line is dropped (its tail may be missing) and Next reports
  // err.
  void Abort(base::Error err);

  // kFrame: `out` holds the next frame (its old buffers are reused). kMore: every fed byte is
  // consumed; feed more. kEnd: the stream has ended (only after Close). Errors: a frame over the
  // data or raw limit ("sse: frame data exceeds %d bytes"), ErrSSEFrameLimit, or the error given
  // to Abort; every call after an error or kEnd repeats it.
  base::Result<Step> Next(Frame& out);

  int64_t maxFrameBytes() const { return maxData_; }
  // Frames returned so far, plus one refused by the frame limit.
  int64_t frames() const { return frames_; }

 private:
  // Applies one line's content (line end removed) to the frame being built.
  base::Status field(std::string_view content);
  base::Result<Step> emit(Frame& out);
  void reset();

  int64_t maxData_;
  size_t maxRaw_;
  std::string_view input_;
  std::string raw_;
  std::string data_;
  std::string event_;
  std::string id_;
  size_t lineStart_ = 0;  // offset in raw_ of the line not yet ended
  int64_t frames_ = 0;
  bool skipLF_ = false;  // the last line ended with a CR that ended its chunk
  bool closed_ = false;
  std::optional<base::Error> abortErr_;  // the read error, reported once the fed bytes are used
  std::optional<base::Error> failed_;    // sticky: reported by every later Next
};

// The raw frame with its data replaced: the first "data:" line becomes one "data: " line per
// line of newData, later data lines are dropped, other lines keep their places; LF line ends;
// always ends a frame. A line longer than 4 MiB ends the copy there.
std::string rewriteFrameData(std::string_view raw, std::string_view newData);

}  // namespace halyx::proxy
