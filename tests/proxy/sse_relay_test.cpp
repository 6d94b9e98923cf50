/*
 * Runs the SSE relay against a scripted upstream and a recording client, then compares what
 * reached the client with the audit records, span attributes and log lines. Upstream bytes come in
 * pieces that need not line up with frames; the relay reassembles them, judges the frames by
 * policy, and drops, rewrites or passes them on. `run` supplies the policy the tests share, except
 * the one for reply redaction, which builds its own engine. Flushes are checked as well as bodies,
 * since they show when a frame leaves the relay.
 */
#include "proxy/sse_relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "mcp/errors.h"
#include "policy/engine.h"
#include "support/log_capture.h"
#include "telemetry/tracer.h"

namespace halyx::proxy {
namespace {

// An upstream reply whose body arrives in the given pieces, then ends (or fails).
class FakeStream : public net::HttpResponse {
 public:
  FakeStream(std::vector<std::string> pieces, std::optional<std::string> failWith = {},
             int status = 200)
      : pieces_(std::move(pieces)), fail_(std::move(failWith)), status_(status) {}
  int Status() const override { return status_; }
  const net::Headers& Header() const override { return headers_; }
  // Hands out one piece per call, so a test controls exactly what a single upstream read contains.
  // After the last piece comes either the scripted error or an empty view, which marks the end of
  // the stream. The views point into `pieces_`, which is not changed after construction, so they
  // hold as long as this object does.
  boost::asio::awaitable<base::Result<std::string_view>> ReadChunk() override {
    if (next_ < pieces_.size()) co_return std::string_view(pieces_[next_++]);
    if (fail_) co_return base::Fail(base::Error(net::ErrResponseRead, *fail_));
    co_return std::string_view();
  }
  // A relay that read the body whole instead of chunk by chunk would run into this error.
  boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t) override {
    co_return base::Fail("not used");
  }
  void Close() override {}

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> fail_;
  int status_;
  net::Headers headers_;
  size_t next_ = 0;
};

// A client that goes away after `okWrites` writes.
class FailingWriter : public net::ResponseRecorder {
 public:
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  boost::asio::awaitable<base::Status> Write(std::string_view bytes) override {
    // The count is tested before it is lowered: with `okWrites` 1 the first write sees 1 and
    // passes, the second sees 0 and fails without recording its bytes.
    if (left_-- <= 0) co_return base::Fail("client gone");
    co_return co_await net::ResponseRecorder::Write(bytes);
  }

 private:
  int left_;
};

// A client that only counts flushes (the recorder keeps a copy of the body at each one).
class CountingWriter : public net::ResponseRecorder {
 public:
  boost::asio::awaitable<base::Status> Flush() override {
    ++flushes;
    co_return base::Ok();
  }
  int flushes = 0;
};

config::Rule rule(std::string id, std::string action, std::string method,
                  std::vector<config::RedactRule> redact = {}) {
  config::Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.When.Method = std::move(method);
  // Fixed for the rules built here, because the relay judges frames travelling from the upstream
  // to the client.
  r.When.Direction = "server_to_client";
  r.Redact = std::move(redact);
  return r;
}

struct Record {
  std::string action, rule, kind, method;
  bool operator==(const Record&) const = default;
};

struct Relay {
  std::string kind;
  std::vector<Record> records;
  telemetry::SpanData span;
};

Relay run(net::ResponseWriter& w, net::HttpResponse& up, bool strip = false, int64_t maxFrame = 0) {
  // Frames that neither rule matches fall to the default "allow". The redact rule swaps "secret"
  // for "###", which leaves the JSON around it intact.
  auto engine = policy::NewEngineWithPolicy(
      "allow",
      {rule("no-progress", "deny", "notifications/progress"),
       rule("mask", "redact", "notifications/message", {config::RedactRule{"", "secret", "###"}})});
  EXPECT_TRUE(engine);
  auto proc = std::make_shared<telemetry::InMemoryProcessor>();
  telemetry::TracerProvider provider({proc});
  Relay out;
  FrameAuditFn audit = [&](std::string_view a, std::string_view r, std::string_view k,
                           std::string_view m) {
    // The arguments are views, so they are copied into strings that can outlive the callback.
    out.records.push_back({std::string(a), std::string(r), std::string(k), std::string(m)});
  };
  {
    // The inner block drops the span handle before the processor's spans are read below, where
    // `at(0)` expects to find it.
    auto span = provider.GetTracer("t")->Start("s");
    out.kind = base::RunSync(streamSSEWithPolicy(w, up, **engine, "ip:1.2.3.4", nullptr, audit,
                                                 strip, span.get(), maxFrame));
  }
  out.span = proc->Spans().at(0);
  return out;
}

int64_t intAttr(const telemetry::SpanData& s, std::string_view key) {
  auto v = telemetry::FindAttr(s, key);
  // -1 stands for a missing attribute, so an absent count fails the comparison instead of
  // dereferencing an empty optional.
  return v ? std::get<int64_t>(*v) : -1;
}

TEST(StreamSSEWithPolicy, JudgesFramesAndRelaysTheRest) {
  const std::string progress =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
  const std::string message =
      "event: message\r\nid: 7\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
      "\r\ndata: \"params\":{\"v\":\"secret\"}}\r\n\r\n";
  const std::string keepAlive = ": ping\n\n";
  const std::string response =
      "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\"}]}}\n\n";
  // Pieces cut across frame and line boundaries.
  const std::string all = progress + message + keepAlive + response;
  // The first frame is 71 bytes long, so the cuts at 30 and 130 fall inside the first and the
  // second frame. The first read completes nothing, the second completes the denied frame, and the
  // third completes the redacted one and the response, hence the two flushes expected below.
  FakeStream up({all.substr(0, 30), all.substr(30, 100), all.substr(130)}, {}, 202);
  net::ResponseRecorder w;
  Relay r = run(w, up);

  EXPECT_EQ(r.kind, "");
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.HeaderMap().Get("Cache-Control"), "no-cache");
  // Denied: nothing; redacted: id kept, one data line per line of the new data, LF ends; the
  // keep-alive comment arrives in front of the response frame, which is relayed byte for byte.
  EXPECT_EQ(w.Body(),
            "event: message\nid: 7\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
            "message\",\ndata: \"params\":{\"v\":\"###\"}}\n\n" +
                keepAlive + response);
  EXPECT_EQ(r.records,
            (std::vector<Record>{{"deny_frame", "no-progress", "", "notifications/progress"},
                                 {"redact_frame", "mask", "", "notifications/message"}}));
  // Once per upstream read that completed a frame (a dropped one too, which pushes the head out).
  EXPECT_EQ(w.Flushes(), 2);
  // The keep-alive comment is not counted as a frame, while the denied frame is: progress, message
  // and response make 3.
  EXPECT_EQ(intAttr(r.span, "mcp.frames.total"), 3);
  EXPECT_EQ(intAttr(r.span, "mcp.frames.denied"), 1);
  EXPECT_EQ(intAttr(r.span, "mcp.frames.redacted"), 1);
  EXPECT_FALSE(telemetry::FindAttr(r.span, "mcp.error.kind"));
  EXPECT_FALSE(telemetry::FindAttr(r.span, "mcp.app.stripped"));
}

// A frame a client could read as another message than the relay can is never relayed: it is
// dropped and recorded as a denied frame, and the stream goes on.
TEST(StreamSSEWithPolicy, DropsFramesThatReadTwoWays) {
  const std::string reply = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  // In order: a second method key differing only in case, a repeated method key, a raw byte that
  // is not UTF-8, a lone surrogate escape, case variants whose values agree, and a repeated id.
  // Agreeing values do not save a frame. The \xff sits in its own literal because raw strings do
  // not process escapes, and because the "c" of "createMessage" would otherwise be taken as
  // another hex digit.
  const std::string frames[] = {
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage","Method":"ping","params":{}})",
      R"({"jsonrpc":"2.0","id":"s5","method":"ping","method":"sampling/createMessage"})",
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/)" "\xff" R"(createMessage"})",
      R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage\udfff"})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","Method":"notifications/progress"})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})",
  };
  for (const auto& data : frames) {
    SCOPED_TRACE(data);
    FakeStream up({"event: message\ndata: " + data + "\n\n" + reply});
    net::ResponseRecorder w;
    Relay r = run(w, up, /*strip=*/true);
    EXPECT_EQ(r.kind, "");
    EXPECT_EQ(w.Body(), reply);
    // No policy rule made this decision, so the rule is empty and the kind carries the reason; the
    // method stays empty as well.
    EXPECT_EQ(r.records, (std::vector<Record>{{"deny_frame", "", "ambiguous_frame", ""}}));
    EXPECT_EQ(intAttr(r.span, "mcp.frames.total"), 2);
    EXPECT_EQ(intAttr(r.span, "mcp.frames.denied"), 1);
  }
}

TEST(StreamSSEWithPolicy, StripsUIBlocksFromPassedFrames) {
  const std::string frame =
      "id: 3\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"hi\"},{\"type\":\"ui\"}]}}\n\n";
  const std::string plain = "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n";
  FakeStream up({frame + plain});
  net::ResponseRecorder w;
  Relay r = run(w, up, /*strip=*/true);
  // Stripping serializes the JSON again, so the keys come out in sorted order with "id" ahead of
  // "jsonrpc", while the SSE id line is kept. The second frame has nothing to strip and keeps its
  // original key order, which shows that it was not rewritten.
  EXPECT_EQ(w.Body(),
            "id: 3\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":"
            "\"text\",\"text\":\"hi\"}]}}\n\n" +
                plain);
  EXPECT_EQ(r.records, (std::vector<Record>{{"strip_app", "", "", ""}}));
  EXPECT_EQ(intAttr(r.span, "mcp.app.stripped"), 1);
}

// Every frame that is not a request or notification is the reply's: stripped, then redacted by
// the request's rule; a redaction that would break a frame's JSON replaces the frame.
TEST(StreamSSEWithPolicy, RedactsReplyFrames) {
  // The second pattern puts a bare quote in place of BREAK, so the string "BREAK" turns into three
  // quotes in a row and the frame is no longer valid JSON.
  config::Rule scrub = rule("scrub", "redact", "",
                            {config::RedactRule{"", "sk-[a-z0-9]+", "[key]"},
                             config::RedactRule{"", "BREAK", "\""}});
  auto engine = policy::NewEngineWithPolicy("allow", {scrub});
  ASSERT_TRUE(engine);
  // An index into the engine's rules, chosen by the request's method and tool and handed to the
  // relay through `reply`.
  const std::optional<size_t> rule = (*engine)->ResponseRedactRule("tools/call", "t", nullptr);
  ASSERT_TRUE(rule);
  // Carries data both ways: `rule` goes in, while `applied` and `failed` are read back after the
  // relay returns.
  ReplyRedaction reply;
  reply.rule = *rule;
  const std::string result =
      "id: 7\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\","
      "\"text\":\"sk-abc\"},{\"type\":\"ui\"}]}}\n\n";
  const std::string text = "data: not json sk-xyz\n\n";
  const std::string clean = "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n";
  const std::string broken = "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"BREAK\"}\n\n";
  FakeStream up({result + text + clean + broken});
  net::ResponseRecorder w;
  std::vector<Record> records;
  FrameAuditFn audit = [&](std::string_view a, std::string_view r, std::string_view k,
                           std::string_view m) {
    records.push_back({std::string(a), std::string(r), std::string(k), std::string(m)});
  };
  const std::string kind = base::RunSync(streamSSEWithPolicy(
      w, up, **engine, "ip:1.2.3.4", nullptr, audit, /*strip=*/true, nullptr, 0, &reply));
  EXPECT_EQ(kind, "");
  // The ui block is gone and the key is masked in the same frame, so both steps ran on it. Text
  // that is not JSON is redacted too, the clean frame keeps its bytes, and the broken one is
  // replaced as a whole by the fixed failure frame.
  EXPECT_EQ(w.Body(),
            "id: 7\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":"
            "\"text\",\"text\":\"[key]\"}]}}\n\n"
            "data: not json [key]\n\n" +
                clean + std::string(mcp::kSSERedactFailedFrame));
  // Both flags are set in one stream: earlier frames were redacted successfully, and the last one
  // could not be.
  EXPECT_TRUE(reply.applied);
  EXPECT_TRUE(reply.failed);
  // Reply redactions show up in the flags and not in the audit records; the strip is the one
  // action recorded.
  EXPECT_EQ(records, (std::vector<Record>{{"strip_app", "", "", ""}}));
}

TEST(StreamSSEWithPolicy, Truncations) {
  const std::string ok = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  // The limit of 64 applies to the data alone: this frame is 72 bytes with its "data: " prefix and
  // blank line, and still passes.
  const std::string exact = "data: " + std::string(64, 'x') + "\n\n";
  const std::string over = "data: " + std::string(65, 'x') + "\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<std::string> fail;
    std::string relayed;  // before the error frame
    int64_t total;
    std::string log;
  };
  // The frame that breaks the stream is neither relayed nor counted. In the first case `ok` and
  // `exact` make a total of 2, and the `ok` that follows the oversized frame is lost, because the
  // relay stops at the cut. In the second case the half-received frame is discarded when the read
  // fails, leaving a total of 1.
  for (const Case& c : std::vector<Case>{
           {"frame at the limit passes, one byte over cuts",
            {ok + exact, over + ok},
            {},
            ok + exact,
            2,
            "sse stream truncated mid-flight err=\"sse: frame data exceeds 64 bytes\""},
           {"cut mid-frame",
            {ok, "data: {\"jsonrpc\""},
            "connection reset",
            ok,
            1,
            "sse stream truncated mid-flight err="},
       }) {
    // Created anew for each case, since the log text expected in the second case is also a prefix
    // of the line the first one logs.
    testsupport::LogCapture logs;
    FakeStream up(c.pieces, c.fail);
    net::ResponseRecorder w;
    Relay r = run(w, up, false, 64);
    EXPECT_EQ(r.kind, "sse_truncated") << c.name;
    EXPECT_EQ(w.Body(), c.relayed + std::string(mcp::kSSETruncatedFrame)) << c.name;
    EXPECT_EQ(intAttr(r.span, "mcp.frames.total"), c.total) << c.name;
    ASSERT_EQ(logs.Count(c.log), 1) << c.name << logs.All();
    EXPECT_EQ(logs.Count("principal=ip:1.2.3.4"), 1) << c.name;
    EXPECT_EQ(std::get<std::string>(*telemetry::FindAttr(r.span, "mcp.error.kind")),
              "sse_truncated");
  }
}

TEST(StreamSSEWithPolicy, FrameLimit) {
  const std::string frame = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  std::string block;
  for (int i = 0; i < 1000; ++i) block += frame;
  // Ten reads of 1000 frames reach the limit of 10000 exactly, and all of them are relayed. The
  // eleventh read holds two more: the first is counted as 10001 and trips the limit, so neither is
  // sent, and the second is not counted.
  std::vector<std::string> pieces(10, block);
  pieces.push_back(frame + frame);
  testsupport::LogCapture logs;
  FakeStream up(pieces);
  CountingWriter w;
  Relay r = run(w, up);
  EXPECT_EQ(r.kind, "sse_truncated");
  EXPECT_EQ(w.flushes, 11);  // one per upstream read, then the error frame's
  std::string want;
  for (const auto& p : std::vector<std::string>(10, block)) want += p;
  // Comparing inside EXPECT_TRUE keeps two bodies of about 440,000 bytes out of a failure message.
  EXPECT_TRUE(w.Body() == want + std::string(mcp::kSSETruncatedFrame));
  EXPECT_EQ(intAttr(r.span, "mcp.frames.total"), 10001);
  EXPECT_EQ(logs.Count("ERROR sse stream frame limit exceeded frames=10001 limit=10000 "
                       "principal=ip:1.2.3.4"),
            1)
      << logs.All();
}

TEST(StreamSSEWithPolicy, FramesOfOneReadLeaveInOneFlush) {
  const std::string a =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/updated\"}\n\n";
  const std::string b = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  const std::string c = "data: not json\n\n";

  // All three frames arrive in one piece, so a single flush is expected. The last is not JSON and
  // is still relayed unchanged.
  FakeStream together({a + b + c});
  net::ResponseRecorder w;
  run(w, together);
  EXPECT_EQ(w.Body(), a + b + c);
  EXPECT_EQ(w.FlushedBodies(), std::vector<std::string>{a + b + c});

  // A frame is pushed before the relay waits for the next read, never held for company.
  FakeStream apart({a, b, c});
  net::ResponseRecorder w2;
  run(w2, apart);
  EXPECT_EQ(w2.FlushedBodies(), (std::vector<std::string>{a, a + b, a + b + c}));

  // A read that ends a frame and starts the next pushes the one it ended.
  FakeStream split({a + b.substr(0, 10), b.substr(10) + c.substr(0, 3), c.substr(3)});
  // The first two reads end in "event: mes" and "dat". Neither fragment may appear in a flushed
  // body before the read that completes its frame.
  net::ResponseRecorder w3;
  run(w3, split);
  EXPECT_EQ(w3.FlushedBodies(), (std::vector<std::string>{a, a + b, a + b + c}));

  // A read that completes no frame adds no flush; a final frame without its blank line is pushed
  // at the end of the stream.
  FakeStream tail({a, "data: {\"jsonrpc\"", ":\"2.0\",\"id\":2,\"result\":{}}"});
  // The middle read leaves a frame open, so two flushes are expected for three reads. The last
  // frame goes out as it came, with no blank line added.
  net::ResponseRecorder w4;
  run(w4, tail);
  EXPECT_EQ(w4.FlushedBodies(), (std::vector<std::string>{
                                    a, a + "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"}));
}

TEST(StreamSSEWithPolicy, DroppedFramesFlushOnlyUntilTheHeadIsOut) {
  const std::string denied =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
  const std::string ok = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  // Traced by read: the denied frame alone flushes an empty body, which sends status and headers;
  // `ok` flushes itself; the next denied frame adds no flush because the head is already out; the
  // last read flushes once for its `ok`.
  FakeStream up({denied, ok, denied, denied + ok});
  net::ResponseRecorder w;
  Relay r = run(w, up);
  EXPECT_EQ(w.Body(), ok + ok);
  EXPECT_EQ(w.FlushedBodies(), (std::vector<std::string>{"", ok, ok + ok}));
  // One record per denied frame, including the one that caused no flush.
  EXPECT_EQ(r.records.size(), 3u);
}

TEST(StreamSSEWithPolicy, ErrorFrameIsFlushedAtOnce) {
  const std::string ok = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  testsupport::LogCapture logs;
  // One read holds two good frames, a frame one byte over the limit of 64, and another good frame
  // behind it, which must not be relayed.
  FakeStream up({ok + ok + "data: " + std::string(65, 'x') + "\n\n" + ok});
  net::ResponseRecorder w;
  Relay r = run(w, up, false, 64);
  EXPECT_EQ(r.kind, "sse_truncated");
  // The two frames still waiting for a flush leave together with the error frame, in the order
  // they were written.
  EXPECT_EQ(w.FlushedBodies(),
            std::vector<std::string>{ok + ok + std::string(mcp::kSSETruncatedFrame)});
}

TEST(StreamSSEWithPolicy, FailedClientWriteEndsSilently) {
  const std::string frame = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  testsupport::LogCapture logs;
  // The scripted error follows the third piece. The relay stops when the second write fails, so
  // this error must not surface as a truncation.
  FakeStream up({frame, frame, frame}, "never read");
  FailingWriter w(1);
  Relay r = run(w, up);
  // A client that leaves is not reported as an upstream failure: the kind is empty, the frame
  // totals are not set on the span and nothing is logged.
  EXPECT_EQ(r.kind, "");
  EXPECT_EQ(w.Body(), frame);
  EXPECT_FALSE(telemetry::FindAttr(r.span, "mcp.frames.total"));
  EXPECT_EQ(logs.lines().size(), 0u);
}

}  // namespace
}  // namespace halyx::proxy
