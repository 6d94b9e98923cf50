/*
 * Checks the scanner that cuts a server-sent event byte stream into frames, and the function that
 * puts new data into a frame's raw text. The helpers feed a piece, call Next until it has no more
 * to give, and go on to the next piece. Close or Abort must come last and be followed by one more
 * drain, since it settles the unfinished tail: Close gives it out as a frame if it has data, Abort
 * reports its error instead. The main rule is that the way a stream is cut into pieces doesn't
 * change its frames.
 */
#include "proxy/sse_scanner.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace halyx::proxy {
namespace {

struct Scanned {
  std::vector<Frame> frames;
  std::string end;  // "end" or the error message
};

// Feeds the pieces one by one, draining after each, then closes (or aborts with abortMsg).
Scanned scanPieces(const std::vector<std::string_view>& pieces, int64_t max = 0,
                   std::string_view abortMsg = {}) {
  Scanner s(max);
  Scanned out;
  Frame f;
  // Returns false on an error, after which no further piece is fed. On kMore it returns true and
  // leaves out.end empty, so a later comparison with "end" also proves that the scanner finished.
  auto drain = [&]() -> bool {
    for (;;) {
      auto step = s.Next(f);
      if (!step) {
        out.end = step.error().message();
        return false;
      }
      if (*step == Scanner::Step::kFrame) {
        // Copies f, which the following call to Next fills again, so the stored frames depend on
        // Frame's copy constructor.
        out.frames.push_back(f);
        continue;
      }
      if (*step == Scanner::Step::kEnd) out.end = "end";
      return true;
    }
  };
  for (std::string_view p : pieces) {
    s.Feed(p);
    if (!drain()) return out;
  }
  if (abortMsg.empty()) {
    s.Close();
  } else {
    s.Abort(base::Error(std::string(abortMsg)));
  }
  drain();
  return out;
}

Scanned scan(std::string_view stream, int64_t max = 0) { return scanPieces({stream}, max); }

constexpr std::string_view kNote =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
constexpr std::string_view kReply = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";

// Raw keeps the bytes as received, with comments, other fields and the original line ends. A blank
// line ends a frame only if there is data; otherwise its bytes go to the front of the next Raw.
// Thus ": ping\n\ndata: x\n\n" gives one frame with Data "x" and all 17 bytes in Raw.
TEST(Scanner, Frames) {
  struct Want {
    std::string event, id, data, raw;
    // Replies have no method and get no envelope, so the empty string stands for them as well as
    // for plain text.
    std::string method;  // empty: no envelope
  };
  struct Case {
    std::string what;
    std::string stream;
    std::vector<Want> want;
  };
  const std::string note(kNote), reply(kReply);
  std::vector<Case> cases = {
      {"notification then response",
       "event: message\ndata: " + note + "\n\ndata: " + reply + "\n\n",
       {{"message", "", note, "event: message\ndata: " + note + "\n\n", "notifications/progress"},
        {"", "", reply, "data: " + reply + "\n\n", ""}}},
      {"crlf",
       "id: 7\r\ndata: " + note + "\r\n\r\n",
       {{"", "7", note, "id: 7\r\ndata: " + note + "\r\n\r\n", "notifications/progress"}}},
      {"keep-alive comment joins the next frame",
       ": ping\n\ndata: x\n\n",
       {{"", "", "x", ": ping\n\ndata: x\n\n", ""}}},
      {"multi-line data joined",
       "data: {\"jsonrpc\":\"2.0\",\ndata:  \"method\":\"ping\"}\n\n",
       {{"", "", "{\"jsonrpc\":\"2.0\",\n\"method\":\"ping\"}",
         "data: {\"jsonrpc\":\"2.0\",\ndata:  \"method\":\"ping\"}\n\n", "ping"}}},
      {"fields trimmed, last wins",
       "event: a\nevent:  b \nid:1\nid:\t2\t\nretry: 5\ndata:x\n\n",
       {{"b", "2", "x", "event: a\nevent:  b \nid:1\nid:\t2\t\nretry: 5\ndata:x\n\n", ""}}},
      {"final frame without blank line",
       "data: a\n\ndata: b\n",
       {{"", "", "a", "data: a\n\n", ""}, {"", "", "b", "data: b\n", ""}}},
      {"final line without line end", "data: a", {{"", "", "a", "data: a", ""}}},
      {"empty data line is no frame",
       "data:\n\ndata: z\n\n",
       {{"", "", "z", "data:\n\ndata: z\n\n", ""}}},
      {"empty data lines add no separator",
       "data:\ndata:\ndata: x\n\n",
       {{"", "", "x", "data:\ndata:\ndata: x\n\n", ""}}},
      {"trailing comment dropped at end", "data: a\n\n: bye\n", {{"", "", "a", "data: a\n\n", ""}}},
      // CR, LF and CRLF each end a line, as the client's parser reads them.
      {"lone cr ends a line",
       "data: a\rdata: b\n\n",
       {{"", "", "a\nb", "data: a\rdata: b\n\n", ""}}},
      {"cr only",
       "data: x\r\rdata: " + note + "\r\r",
       {{"", "", "x", "data: x\r\r", ""},
        {"", "", note, "data: " + note + "\r\r", "notifications/progress"}}},
      {"mixed line ends",
       "data: a\r\n\rid: 2\rdata: b\n\r\n",
       {{"", "", "a", "data: a\r\n\r", ""}, {"", "2", "b", "id: 2\rdata: b\n\r\n", ""}}},
      {"field names are exact", "Data: a\ndata : b\n\n", {}},
      {"empty stream", "", {}},
  };
  for (const Case& c : cases) {
    Scanned got = scan(c.stream);
    EXPECT_EQ(got.end, "end") << c.what;
    ASSERT_EQ(got.frames.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Frame& f = got.frames[i];
      const Want& w = c.want[i];
      EXPECT_EQ(f.Event, w.event) << c.what;
      EXPECT_EQ(f.ID, w.id) << c.what;
      EXPECT_EQ(f.Data, w.data) << c.what;
      EXPECT_EQ(f.Raw, w.raw) << c.what;
      EXPECT_EQ(f.Envelope.has_value(), !w.method.empty()) << c.what;
      if (f.Envelope) {
        EXPECT_EQ(f.Envelope->Method, w.method) << c.what;
      }
    }
  }
}

// The frames' bytes in order. A frame whose blank line ends with a CR at the end of a chunk is
// emitted at once, so the LF of that CRLF travels at the head of the next frame (or is dropped at
// the end): the bytes relayed are the same.
std::string joinedRaw(const Scanned& s) {
  std::string out;
  for (const Frame& f : s.frames) out += f.Raw;
  return out;
}

// The whole scan may hold one LF more than the cut one. If "data: x\r\n\r\n" is cut before its
// last byte, the CR already completes the blank line and the frame; the LF then arrives alone, has
// no data with it and is dropped at Close. Any other difference fails.
bool sameBytes(const Scanned& cut, const Scanned& whole) {
  const std::string a = joinedRaw(cut), b = joinedRaw(whole);
  return a == b || a + "\n" == b;
}

// The sample stream cut at every point, and fed byte by byte, gives the same frames.
TEST(Scanner, FragmentedInput) {
  // Gives four frames: a comment joined with a CRLF message, two data lines ended by lone CRs, a
  // retry block joined with "data: x", and a reply without a line end that comes out only at
  // Close.
  const std::string stream =
      std::string(": hello\r\n\r\nevent: message\r\nid: 1\r\ndata: ") + std::string(kNote) +
      "\r\n\r\ndata: {\"a\":\rdata: 1}\r\rretry: 3\n\ndata: x\r\n\r\ndata: " + std::string(kReply);
  const Scanned whole = scan(stream);
  ASSERT_EQ(whole.frames.size(), 4u);
  // A failed ASSERT leaves only this lambda, so one bad cut doesn't stop the checks of the later
  // ones.
  auto same = [&](const Scanned& got, const std::string& what) {
    EXPECT_EQ(got.end, "end") << what;
    ASSERT_EQ(got.frames.size(), whole.frames.size()) << what;
    EXPECT_TRUE(sameBytes(got, whole)) << what;
    for (size_t i = 0; i < got.frames.size(); ++i) {
      EXPECT_EQ(got.frames[i].Data, whole.frames[i].Data) << what;
      EXPECT_EQ(got.frames[i].Event, whole.frames[i].Event) << what;
      EXPECT_EQ(got.frames[i].ID, whole.frames[i].ID) << what;
      EXPECT_EQ(got.frames[i].Envelope.has_value(), whole.frames[i].Envelope.has_value()) << what;
    }
  };
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string_view sv(stream);
    same(scanPieces({sv.substr(0, cut), sv.substr(cut)}), "cut at " + std::to_string(cut));
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  same(scanPieces(bytes), "byte by byte");
}

// Random streams of mixed lines and line ends, cut at random points, scan as they do whole.
TEST(Scanner, RandomChunking) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> lines = {"data: {\"jsonrpc\":\"2.0\",\"method\":\"ping\"}",
                                          "data: x", "data:", "event: e", "id: 9", ": c",
                                          "retry: 1", "", "", "data:  y  "};
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      stream += lines[rng() % lines.size()];
      stream += std::array<const char*, 3>{"\n", "\r\n", "\r"}[rng() % 3];
    }
    if (rng() % 2) stream += "data: tail";
    const Scanned whole = scan(stream);
    std::vector<std::string_view> pieces;
    std::string_view rest(stream);
    while (!rest.empty()) {
      // Takes one to seven bytes, so no piece is empty and the loop ends; pieces this short can
      // split a CRLF or a field name.
      const size_t take = std::min<size_t>(rest.size(), 1 + rng() % 7);
      pieces.push_back(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    const Scanned cut = scanPieces(pieces);
    EXPECT_EQ(cut.end, whole.end);
    ASSERT_EQ(cut.frames.size(), whole.frames.size()) << stream;
    for (size_t i = 0; i < cut.frames.size(); ++i) {
      EXPECT_EQ(cut.frames[i].Data, whole.frames[i].Data);
    }
    EXPECT_TRUE(sameBytes(cut, whole)) << stream;
    // Frames relay their bytes unchanged, in order; only a data-less tail is left out.
    EXPECT_TRUE(std::string_view(stream).starts_with(joinedRaw(whole))) << stream;
  }
}

// The limit applies to the joined data, not to the raw bytes: 16 characters pass although their
// frame takes 24 bytes.
TEST(Scanner, FrameDataLimit) {
  const std::string exact(16, 'x');
  Scanned ok = scan("data: " + exact + "\n\n", 16);
  ASSERT_EQ(ok.frames.size(), 1u);
  EXPECT_EQ(ok.end, "end");

  // The second frame has 17 bytes of data. The frame before it is kept, and the one after it is
  // not reached because the error ends the scan.
  Scanned over = scan("data: a\n\ndata: " + exact + "y\n\ndata: b\n\n", 16);
  ASSERT_EQ(over.frames.size(), 1u);
  EXPECT_EQ(over.frames[0].Data, "a");
  EXPECT_EQ(over.end, "sse: frame data exceeds 16 bytes");

  // Joined lines count their "\n".
  Scanned joined = scan("data: 12345678\ndata: 1234567\n\n", 16);
  // 8 + 1 + 7 = 16 bytes fit; the next case has 8 + 1 + 8 = 17.
  EXPECT_EQ(joined.frames.size(), 1u);
  joined = scan("data: 12345678\ndata: 12345678\n\n", 16);
  EXPECT_EQ(joined.end, "sse: frame data exceeds 16 bytes");

  Scanner defaults(0);
  EXPECT_EQ(defaults.maxFrameBytes(), 1048576);
  EXPECT_EQ(Scanner(-5).maxFrameBytes(), 1048576);
}

TEST(Scanner, RawBytesBounded) {
  // Keep-alive comments without data accumulate into one frame; they cannot grow without end.
  std::string comment = ": " + std::string(1000, 'c') + "\n\n";
  // The raw limit in the expected message is 4 MiB plus the data limit: 4194304 + 16 = 4194320.
  // Each piece has 1004 bytes, so the 4178th takes the total past it, well before the loop's own
  // stop at 10000.
  Scanner s(16);
  Frame f;
  base::Result<Scanner::Step> step = Scanner::Step::kMore;
  for (int i = 0; i < 10000 && step && *step == Scanner::Step::kMore; ++i) {
    s.Feed(comment);
    step = s.Next(f);
  }
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "sse: frame exceeds 4194320 bytes");
  EXPECT_FALSE(s.Next(f).has_value());  // sticky
}

TEST(Scanner, FrameCountLimit) {
  std::string stream;
  for (int i = 0; i < 10001; ++i) stream += "data: x\n\n";
  Scanner s(0);
  s.Feed(stream);
  s.Close();
  Frame f;
  int frames = 0;
  base::Result<Scanner::Step> step;
  while ((step = s.Next(f)) && *step == Scanner::Step::kFrame) ++frames;
  EXPECT_EQ(frames, 10000);
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(base::Is(step.error(), ErrSSEFrameLimit));
  // The refused frame is counted too, so this is one more than Next gave out.
  EXPECT_EQ(s.frames(), 10001);

  std::string exact;
  for (int i = 0; i < 10000; ++i) exact += "data: x\n\n";
  EXPECT_EQ(scan(exact).frames.size(), 10000u);
  EXPECT_EQ(scan(exact).end, "end");
}

// Abort drops the unfinished third frame, where Close would have given it out. The two complete
// frames had already been taken by the drain that follows Feed.
TEST(Scanner, StreamCutMidFrame) {
  Scanned got = scanPieces({"data: a\n\ndata: b\n\ndata: {\"jsonrpc\":"}, 0, "connection reset");
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].Data, "b");
  EXPECT_EQ(got.end, "connection reset");

  // A frame whose blank line had arrived before the failure still comes out.
  got = scanPieces({"data: a\n\n"}, 0, "eof");
  EXPECT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.end, "eof");
}

TEST(Scanner, ErrorsAndEndRepeat) {
  Scanner s(0);
  s.Feed("data: a\n");
  s.Close();
  Frame f;
  // value_or turns an error into kMore, which matches none of the steps expected here, so an error
  // fails the check too.
  ASSERT_EQ(s.Next(f).value_or(Scanner::Step::kMore), Scanner::Step::kFrame);
  EXPECT_EQ(s.Next(f).value_or(Scanner::Step::kMore), Scanner::Step::kEnd);
  EXPECT_EQ(s.Next(f).value_or(Scanner::Step::kMore), Scanner::Step::kEnd);
}

TEST(Frame, CopiesAndMovesKeepEnvelope) {
  Scanned got = scan("data: " + std::string(kNote) + "\n\n");
  ASSERT_EQ(got.frames.size(), 1u);
  // The steps below use copy construction, move construction, copy assignment and move assignment
  // in turn. Clearing the vector destroys the first source, so an envelope still viewing that
  // frame's data would dangle.
  Frame a = got.frames[0];
  got.frames.clear();
  Frame b = std::move(a);
  Frame c;
  c = b;
  Frame d;
  d = std::move(c);
  for (const Frame* f : {&b, &d}) {
    ASSERT_TRUE(f->Envelope.has_value());
    EXPECT_EQ(f->Envelope->RawBody, kNote);
    EXPECT_EQ(f->Envelope->Params, R"({"progress":1})");
    // Compares pointers because the envelope must view the Data of its own frame, not an equal
    // string elsewhere.
    EXPECT_EQ(f->Envelope->RawBody.data(), f->Data.data());
    EXPECT_FALSE(f->Ambiguous);
  }
}

// Data that a client could read as another message is marked, and copies keep the mark.
TEST(Frame, AmbiguousDataIsMarked) {
  // The names differ only in case, so a reader that ignores case could take "b" as the method. The
  // plain reply has no envelope either but is not marked, so a missing envelope alone doesn't mean
  // ambiguous data.
  Scanned got = scan("data: {\"jsonrpc\":\"2.0\",\"method\":\"a\",\"Method\":\"b\"}\n\n"
                     "data: " + std::string(kReply) + "\n\n");
  ASSERT_EQ(got.frames.size(), 2u);
  Frame a = got.frames[0];
  Frame b;
  b = std::move(got.frames[0]);
  for (const Frame* f : {&a, &b}) {
    EXPECT_TRUE(f->Ambiguous);
    EXPECT_FALSE(f->Envelope.has_value());
  }
  EXPECT_FALSE(got.frames[1].Ambiguous);
  EXPECT_FALSE(got.frames[1].Envelope.has_value());
}

// New data takes the place of the first data line, with one "data: " line for each of its own
// lines, and a single blank line closes the frame. If raw has no data line there is no place for
// it: an empty raw gives just "\n".
TEST(RewriteFrameData, Table) {
  struct Case {
    std::string what, raw, data, want;
  };
  std::vector<Case> cases = {
      {"id line kept in place", "id: 4\ndata: old\n\n", "new", "id: 4\ndata: new\n\n"},
      {"crlf becomes lf", "event: m\r\ndata: old\r\n\r\n", "new", "event: m\ndata: new\n\n"},
      {"cr becomes lf", "event: m\rdata: old\rdata: x\r\r", "new", "event: m\ndata: new\n\n"},
      {"later data lines dropped", "data: a\n: c\ndata: b\n\n", "x\ny",
       "data: x\ndata: y\n: c\n\n"},
      {"keep-alive comment stays in front", ": ping\n\ndata: a\n\n", "b", ": ping\n\ndata: b\n\n"},
      {"final frame gets its blank line", "data: a\n", "b", "data: b\n\n"},
      {"final line without line end", "data: a", "b", "data: b\n\n"},
      {"empty new data", "data: a\n\n", "", "data: \n\n"},
      {"empty raw", "", "x", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteFrameData(c.raw, c.data), c.want) << c.what;

  // A line over 4 MiB ends the copy.
  std::string big = "id: 1\n: " + std::string(kSSEMaxRewriteLine, 'c') + "\ndata: a\n\n";
  // The oversized comment and all that follows it are left out, so the new data is missing too,
  // but the closing blank line is still written.
  EXPECT_EQ(rewriteFrameData(big, "b"), "id: 1\n\n");
  // The line end counts towards the limit: 2 + (limit - 3) + 1 is exactly the limit. "data: b\n\n"
  // adds the other 9 bytes.
  std::string fits = ": " + std::string(kSSEMaxRewriteLine - 3, 'c') + "\ndata: a\n\n";
  EXPECT_EQ(rewriteFrameData(fits, "b").size(), kSSEMaxRewriteLine + 9);
}

}  // namespace
}  // namespace halyx::proxy
