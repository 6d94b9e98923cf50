#include "proxy/sse_scanner.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"

namespace halyx::proxy {

// ---- Frame

void Frame::rebaseEnvelope(const char* oldData) {
  if (!Envelope) return;
  auto move = [&](std::string_view& v) {
    if (v.data() == nullptr) return;
    v = std::string_view(Data.data() + (v.data() - oldData), v.size());
  };
  move(Envelope->ID);
  move(Envelope->Params);
  move(Envelope->RawBody);
}

Frame::Frame(const Frame& o)
    : Event(o.Event), ID(o.ID), Data(o.Data), Raw(o.Raw), Envelope(o.Envelope),
      Ambiguous(o.Ambiguous) {
  rebaseEnvelope(o.Data.data());
}

Frame::Frame(Frame&& o) noexcept
    : Event(std::move(o.Event)), ID(std::move(o.ID)), Raw(std::move(o.Raw)),
      Ambiguous(o.Ambiguous) {
  const char* old = o.Data.data();
  Data = std::move(o.Data);
  Envelope = std::move(o.Envelope);
  o.Envelope.reset();
  rebaseEnvelope(old);
}

Frame& Frame::operator=(const Frame& o) {
  if (this != &o) *this = Frame(o);
  return *this;
}

Frame& Frame::operator=(Frame&& o) noexcept {
  if (this == &o) return *this;
  Event = std::move(o.Event);
  ID = std::move(o.ID);
  Raw = std::move(o.Raw);
  Ambiguous = o.Ambiguous;
  const char* old = o.Data.data();
  Data = std::move(o.Data);
  Envelope = std::move(o.Envelope);
  o.Envelope.reset();
  rebaseEnvelope(old);
  return *this;
}

// ---- Scanner

Scanner::Scanner(int64_t maxFrameBytes)
    : maxData_(maxFrameBytes > 0 ? maxFrameBytes : kSSEDefaultMaxFrameBytes),
      maxRaw_(static_cast<size_t>(maxData_) + kSSEMaxRewriteLine) {}

void Scanner::Feed(std::string_view chunk) { input_ = chunk; }

void Scanner::Close() { closed_ = true; }

void Scanner::Abort(base::Error err) {
  closed_ = true;
  if (!abortErr_) abortErr_ = std::move(err);
}

void Scanner::reset() {
  raw_.clear();
  data_.clear();
  event_.clear();
  id_.clear();
  lineStart_ = 0;
}

base::Status Scanner::field(std::string_view content) {
  if (content.starts_with("event:")) {
    event_ = base::TrimSpace(content.substr(6));
  } else if (content.starts_with("id:")) {
    id_ = base::TrimSpace(content.substr(3));
  } else if (content.starts_with("data:")) {
    if (!data_.empty()) data_ += '\n';
    data_ += base::TrimSpace(content.substr(5));
    if (data_.size() > static_cast<size_t>(maxData_)) {
      return base::Fail("sse: frame data exceeds {} bytes", maxData_);
    }
  }
  // Comments, "retry:" and unknown fields stay in the raw bytes only.
  return base::Ok();
}

base::Result<Scanner::Step> Scanner::emit(Frame& out) {
  ++frames_;
  if (frames_ > kSSEMaxFrames) {
    failed_ = base::Error(ErrSSEFrameLimit);
    reset();
    return std::unexpected(*failed_);
  }
  std::swap(out.Raw, raw_);
  std::swap(out.Data, data_);
  std::swap(out.Event, event_);
  std::swap(out.ID, id_);
  mcp::ServerMessage msg = mcp::ParseServerMessage(out.Data);
  out.Envelope = std::move(msg.envelope);
  out.Ambiguous = msg.kind == mcp::ServerMessage::Kind::kAmbiguous;
  reset();
  return Step::kFrame;
}

base::Result<Scanner::Step> Scanner::Next(Frame& out) {
  if (failed_) return std::unexpected(*failed_);
  while (!input_.empty()) {
    if (skipLF_) {
      // The LF of a CRLF whose CR ended the previous chunk: part of that line end.
      skipLF_ = false;
      if (input_.front() == '\n') {
        raw_ += '\n';
        input_.remove_prefix(1);
        lineStart_ = raw_.size();
        continue;
      }
    }
    // CR, LF and CRLF all end a line, as every event-stream parser reads them: a scanner that
    // missed one would see other frames than the client does.
    const size_t eol = input_.find_first_of("\r\n");
    size_t take = eol == std::string_view::npos ? input_.size() : eol + 1;
    bool crAtEnd = false;
    if (eol != std::string_view::npos && input_[eol] == '\r') {
      if (eol + 1 < input_.size()) {
        if (input_[eol + 1] == '\n') ++take;
      } else {
        crAtEnd = true;
      }
    }
    const size_t endLen = eol == std::string_view::npos ? 0 : take - eol;
    raw_.append(input_.data(), take);
    input_.remove_prefix(take);
    if (raw_.size() > maxRaw_) {
      failed_ = base::Error(fmt::format("sse: frame exceeds {} bytes", maxRaw_));
      reset();
      input_ = {};
      return std::unexpected(*failed_);
    }
    if (eol == std::string_view::npos) break;  // the line goes on in the next chunk
    skipLF_ = crAtEnd;
    std::string_view content(raw_.data() + lineStart_, raw_.size() - endLen - lineStart_);
    lineStart_ = raw_.size();
    if (!content.empty()) {
      if (auto st = field(content); !st) {
        failed_ = st.error();
        reset();
        input_ = {};
        return std::unexpected(*failed_);
      }
      continue;
    }
    // A blank line ends a frame; one without data (a keep-alive comment) joins the next frame.
    if (!data_.empty()) return emit(out);
  }
  if (!closed_) return Step::kMore;
  if (abortErr_) {
    // The read failed mid-stream: an unfinished frame may lack its tail, so it is not relayed.
    reset();
    failed_ = *abortErr_;
    return std::unexpected(*failed_);
  }
  if (lineStart_ < raw_.size()) {
    // The stream ended inside a line: that line still counts.
    std::string_view content(raw_.data() + lineStart_, raw_.size() - lineStart_);
    lineStart_ = raw_.size();
    if (auto st = field(content); !st) {
      failed_ = st.error();
      reset();
      return std::unexpected(*failed_);
    }
  }
  if (!data_.empty()) return emit(out);
  reset();
  return Step::kEnd;
}

// ---- rewriteFrameData

std::string rewriteFrameData(std::string_view raw, std::string_view newData) {
  std::string out;
  out.reserve(raw.size() + newData.size() + 16);
  bool dataWritten = false;
  while (!raw.empty()) {
    // Lines end at CR, LF or CRLF, as the scanner reads them.
    const size_t eol = raw.find_first_of("\r\n");
    size_t withEnd = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (eol != std::string_view::npos && raw[eol] == '\r' && eol + 1 < raw.size() &&
        raw[eol + 1] == '\n') {
      ++withEnd;
    }
    if (withEnd > kSSEMaxRewriteLine) break;
    std::string_view line = raw.substr(0, eol == std::string_view::npos ? raw.size() : eol);
    raw.remove_prefix(withEnd);
    if (!line.starts_with("data:")) {
      out.append(line);
      out += '\n';
      continue;
    }
    if (dataWritten) continue;
    dataWritten = true;
    std::string_view rest = newData;
    for (;;) {
      const size_t p = rest.find('\n');
      out += "data: ";
      out.append(rest.substr(0, p));
      out += '\n';
      if (p == std::string_view::npos) break;
      rest.remove_prefix(p + 1);
    }
  }
  if (out.size() < 2 || !out.ends_with("\n\n")) out += '\n';
  return out;
}

}  // namespace halyx::proxy
