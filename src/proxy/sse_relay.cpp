/*
 * Drives one event stream from upstream to client as a single coroutine loop. The scanner decides
 * each step: it hands out a complete frame, asks for more bytes, or reports the end or an error. A
 * frame with an envelope is judged by the engine first. What is not dropped or rewritten there
 * goes through UI-block stripping and, if it has no envelope, reply redaction, before it is
 * written. The counters gathered on the way go to the span once the loop ends.
 */
#include "proxy/sse_relay.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "mcp/errors.h"
#include "policy/engine.h"
#include "proxy/sse_scanner.h"
#include "proxy/uiblocks.h"
#include "telemetry/tracer.h"

namespace halyx::proxy {

namespace {

constexpr std::string_view kTruncated = "sse_truncated";
// The error kind of a frame dropped because it could be read as another message than judged.
constexpr std::string_view kAmbiguousFrame = "ambiguous_frame";

}  // namespace

boost::asio::awaitable<std::string> streamSSEWithPolicy(
    net::ResponseWriter& w, net::HttpResponse& upstream, const policy::Engine& engine,
    std::string_view principal, const policy::Identity* identity, const FrameAuditFn& audit,
    bool strip, telemetry::Span* span, int64_t maxFrameBytes, ReplyRedaction* reply,
    std::string* cause) {
  // The status is settled before any frame is read, so a later failure cannot change it and is
  // told inside the stream by the truncated frame.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(upstream.Status());

  Scanner scanner(maxFrameBytes);
  // Reused for every frame: the scanner swaps buffers with it, so views into it hold only until
  // the next call of Next.
  Frame frame;
  int64_t denied = 0;
  int64_t redacted = 0;
  int64_t stripped = 0;
  std::string kind;
  // `out` may view this string, so each change to it is followed by a new assignment of `out` or
  // by a write of the string itself.
  std::string rewritten;
  // Frames completed since the last flush. The frames of one upstream read go out in one flush,
  // before the relay waits for the next read, so none is held back while the upstream is quiet.
  bool due = false;
  // Until the first flush even a dropped frame asks for one, so the client gets the status and
  // headers without waiting for a frame that survives.
  bool flushedOnce = false;

  for (;;) {
    auto step = scanner.Next(frame);
    if (!step) {
      if (base::Is(step.error(), ErrSSEFrameLimit)) {
        base::log::Error(
            "sse stream frame limit exceeded",
            {{"frames", scanner.frames()}, {"limit", kSSEMaxFrames}, {"principal", principal}});
      } else {
        base::log::Error("sse stream truncated mid-flight",
                         {{"err", step.error()}, {"principal", principal}});
      }
      if (cause != nullptr) *cause = step.error().message();
      (void)co_await w.Write(mcp::kSSETruncatedFrame);
      (void)co_await w.Flush();
      kind = kTruncated;
      break;
    }
    // Both kMore and kEnd pass here, so the last frames are flushed too. After an error the flush
    // behind the truncated frame covers them.
    if (due && *step != Scanner::Step::kFrame) {
      due = false;
      flushedOnce = true;
      (void)co_await w.Flush();
    }
    if (*step == Scanner::Step::kEnd) break;
    if (*step == Scanner::Step::kMore) {
      auto chunk = co_await upstream.ReadChunk();
      if (!chunk) {
        // Not handled here: the scanner returns this error from a later Next, so failed reads and
        // exceeded limits end in the same branch above.
        scanner.Abort(std::move(chunk.error()));
      } else if (chunk->empty()) {
        scanner.Close();
      } else {
        scanner.Feed(*chunk);
      }
      continue;
    }

    if (frame.Ambiguous) {
      // Its method, if any, cannot be read exactly, so none is recorded.
      audit(policy::kDenyFrame, "", kAmbiguousFrame, "");
      ++denied;
      if (!flushedOnce) due = true;
      continue;
    }
    std::string_view out = frame.Raw;
    bool pass = true;
    if (frame.Envelope) {
      policy::Decision d =
          co_await engine.Evaluate(principal, *frame.Envelope, policy::kServerToClient, identity);
      const std::string_view method = frame.Envelope->Method;
      if (d.Action == policy::kDeny || d.Action == policy::kRateLimitBlocked) {
        audit(d.Action == policy::kDeny ? policy::kDenyFrame : policy::kRateLimitBlocked, d.RuleID,
              "", method);
        ++denied;
        // Nothing new to push once the head has gone out.
        if (!flushedOnce) due = true;
        continue;
      }
      // Written at once, with neither stripping nor reply redaction after it. A decision without a
      // mutated body sends an empty data line, not the original text.
      if (d.Action == policy::kRedact) {
        rewritten = rewriteFrameData(frame.Raw, d.MutatedBody.value_or(std::string()));
        if (!co_await w.Write(rewritten)) co_return std::string();
        audit(policy::kRedactFrame, d.RuleID, "", method);
        ++redacted;
        pass = false;
      }
    }
    if (pass) {
      StripResult s;
      if (strip) {
        s = stripUIBlocks(frame.Data);
        if (s.removed > 0) {
          rewritten = rewriteFrameData(frame.Raw, s.body);
          out = rewritten;
          audit(policy::kStripApp, "", "",
                frame.Envelope ? std::string_view(frame.Envelope->Method) : std::string_view());
          // Counts blocks, not frames: a frame that loses two adds 2 here but makes one audit
          // record.
          stripped += s.removed;
        }
      }
      if (reply != nullptr && !frame.Envelope) {
        // The reply itself, after stripping, as a whole reply is.
        const std::string_view data = s.removed > 0 ? std::string_view(s.body) : frame.Data;
        std::string red = co_await engine.RedactResponse(reply->rule, data);
        reply->applied = true;
        ++redacted;
        if (red != data) {
          // Only JSON that was valid before is held to this check; data that was not JSON goes out
          // as redacted.
          if (!base::json::Valid(red) && base::json::Valid(data)) {
            reply->failed = true;
            out = mcp::kSSERedactFailedFrame;
          } else {
            rewritten = rewriteFrameData(frame.Raw, red);
            out = rewritten;
          }
        }
      }
      if (!co_await w.Write(out)) co_return std::string();
    }
    due = true;
  }

  if (span != nullptr) {
    // Includes dropped frames and one refused by the limit, so a stream stopped there shows 10001.
    span->SetInt("mcp.frames.total", scanner.frames());
    span->SetInt("mcp.frames.denied", denied);
    span->SetInt("mcp.frames.redacted", redacted);
    if (!kind.empty()) span->SetString("mcp.error.kind", kind);
    if (stripped > 0) span->SetInt("mcp.app.stripped", stripped);
  }
  co_return kind;
}

}  // namespace halyx::proxy
