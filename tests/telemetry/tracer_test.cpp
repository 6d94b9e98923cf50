/*
 * Checks how spans are started, ended and handed on, and how a trace context is read from and
 * written to a traceparent header. Tests that need results share an in-memory processor with the
 * provider and read ended spans back from it. Whether a span records depends first on the provider
 * having a processor and then on the sampled flag of its remote parent. Parsed headers are also
 * passed to Start as parents, so parser and tracer are checked as one path.
 */
#include "telemetry/tracer.h"

#include <gtest/gtest.h>

namespace halyx::telemetry {
namespace {

TEST(TracerTest, SpansCarryAttributesAndReachProcessorsOnceWhenEnded) {
  auto mem = std::make_shared<InMemoryProcessor>();
  TracerProvider provider({mem});
  auto tracer = provider.GetTracer("halyx");
  {
    auto span = tracer->Start("mcp.tools.call");
    span->SetString("mcp.method", "tools/call");
    span->SetInt("mcp.payload.bytes_in", 42);
    span->SetString("mcp.transport", "http+sse");
    span->SetString("mcp.transport", "sse");  // overwrite keeps the first position
    span->SetBool("flag", true);
    EXPECT_EQ(std::get<std::string>(*span->Attr("mcp.transport")), "sse");
    span->End();
    span->SetInt("late", 1);  // ignored after End
  }  // the destructor does not end it a second time
  // Read after the inner block so that the destructor has run as well: a size of 1 shows that End
  // and destruction together delivered the span once.
  auto spans = mem->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "mcp.tools.call");
  EXPECT_EQ(s.tracer, "halyx");
  EXPECT_TRUE(s.context.valid());
  // Six Set calls leave four attributes, because the second mcp.transport replaces the value at
  // index 2 and "late" came after End.
  ASSERT_EQ(s.attributes.size(), 4u);
  EXPECT_EQ(s.attributes[2].first, "mcp.transport");
  EXPECT_EQ(std::get<std::string>(s.attributes[2].second), "sse");
  EXPECT_EQ(std::get<int64_t>(*FindAttr(s, "mcp.payload.bytes_in")), 42);
  EXPECT_FALSE(FindAttr(s, "late").has_value());
}

TEST(TracerTest, ChildSharesTraceAndNamesItsParent) {
  auto mem = std::make_shared<InMemoryProcessor>();
  TracerProvider provider({mem});
  auto tracer = provider.GetTracer("halyx");
  auto parent = tracer->Start("parent");
  auto child = tracer->Start("mcp.auth", &parent->Context());
  auto other = tracer->Start("other");
  child->End();
  parent->End();
  other->End();
  // The processor holds spans in the order they ended, so index 0 is the child, 1 the parent and 2
  // the unrelated span.
  auto spans = mem->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].context.traceID, spans[1].context.traceID);
  EXPECT_EQ(spans[0].parentSpanID, spans[1].context.spanID);
  EXPECT_NE(spans[2].context.traceID, spans[1].context.traceID);
  EXPECT_EQ(spans[2].parentSpanID, SpanID{});
}

TEST(TracerTest, WithoutProcessorsSpansDoNotRecord) {
  TracerProvider provider;
  auto span = provider.GetTracer("halyx")->Start("x");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->Name(), "x");
  // With neither a processor nor a parent there is no trace to identify, so the context stays
  // invalid although the name is kept.
  EXPECT_FALSE(span->Context().valid());
  span->SetString("k", "v");
  span->SetInt("n", 1);
  EXPECT_FALSE(span->Attr("k"));
  EXPECT_TRUE(span->Attributes().empty());
  // A child of a span that does not record does not record either.
  auto child = provider.GetTracer("halyx")->Start("y", &span->Context());
  EXPECT_FALSE(child->IsRecording());
  span->End();
  provider.Shutdown();
  provider.Shutdown();
}

TEST(TracerTest, WithProcessorsSpansRecord) {
  auto mem = std::make_shared<InMemoryProcessor>();
  TracerProvider provider({mem});
  auto span = provider.GetTracer("halyx")->Start("x");
  EXPECT_TRUE(span->IsRecording());
  EXPECT_TRUE(span->Context().valid());
}

}  // namespace
}  // namespace halyx::telemetry

namespace halyx::telemetry {
namespace {

// Version 00 must end after the flags, while a later version such as 01 may carry further fields.
// Version ff, all-zero IDs and upper-case hex are refused. Flags 09 are binary 1001, whose lowest
// bit is the sampled one.
TEST(TraceParentTest, ParsesOnlyWellFormedHeaders) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string span = "00f067aa0ba902b7";
  struct Case {
    std::string header;
    bool ok;
    bool sampled;
  } cases[] = {
      {"00-" + trace + "-" + span + "-01", true, true},
      {"00-" + trace + "-" + span + "-00", true, false},
      {"00-" + trace + "-" + span + "-09", true, true},  // unknown flags dropped, sampled kept
      {"01-" + trace + "-" + span + "-01-future", true, true},
      {"00-" + trace + "-" + span + "-01-extra", false, false},
      {"ff-" + trace + "-" + span + "-01", false, false},
      {"00-" + std::string(32, '0') + "-" + span + "-01", false, false},
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, false},
      {"00-" + trace + "-" + span, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto ctx = ParseTraceParent(c.header, "");
    ASSERT_EQ(ctx.has_value(), c.ok) << c.header;
    // A refused header leaves the optional empty, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(ctx->sampled(), c.sampled) << c.header;
    EXPECT_TRUE(ctx->remote);
    // Whatever came in, the header is written as version 00 with just the sampled bit: flags 09 go
    // out as 01, and the "-future" suffix is gone.
    EXPECT_EQ(FormatTraceParent(*ctx), "00-" + trace + "-" + span + (c.sampled ? "-01" : "-00"));
  }
  const std::string tp = "00-" + trace + "-" + span + "-01";
  EXPECT_EQ(ParseTraceParent(tp, " congo=t61rcWkgMzE,rojo=00f067aa0ba902b7 ")->traceState,
            "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  // A tracestate that could break the header it is relayed in, or an oversized one, is dropped.
  EXPECT_EQ(ParseTraceParent(tp, "a=b\r\nx-evil: 1")->traceState, "");
  // Only the tracestate is lost. The result is dereferenced here, so the traceparent itself must
  // still have parsed.
  EXPECT_EQ(ParseTraceParent(tp, std::string(600, 'a'))->traceState, "");
  // A context without IDs gives an empty string, not a header full of zeros.
  EXPECT_EQ(FormatTraceParent(SpanContext{}), "");
}

TEST(TraceParentTest, ChildrenFollowTheRemoteParentsDecision) {
  auto mem = std::make_shared<InMemoryProcessor>();
  TracerProvider provider({mem});
  auto tracer = provider.GetTracer("halyx");
  auto sampled = *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                                   "k=v");
  auto unsampled = sampled;
  // Clearing the flags changes the sampling decision alone; the copy keeps the IDs, the tracestate
  // and the remote mark.
  unsampled.flags = 0;

  auto a = tracer->Start("a", &sampled, SpanKind::kServer);
  EXPECT_TRUE(a->IsRecording());
  EXPECT_EQ(a->Context().traceID, sampled.traceID);
  EXPECT_NE(a->Context().spanID, sampled.spanID);
  EXPECT_EQ(a->Context().traceState, "k=v");
  a->End();

  // Not sampled upstream of us: nothing is recorded, but the decision and a span ID travel on.
  auto b = tracer->Start("b", &unsampled);
  EXPECT_FALSE(b->IsRecording());
  EXPECT_EQ(b->Context().traceID, sampled.traceID);
  EXPECT_NE(b->Context().spanID, sampled.spanID);
  EXPECT_TRUE(b->Context().valid());
  EXPECT_FALSE(b->Context().sampled());
  b->End();

  // Both spans have ended by now, but b was not recorded, so a is the only one delivered.
  auto spans = mem->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].parentSpanID, sampled.spanID);
  EXPECT_TRUE(spans[0].parentRemote);
  EXPECT_EQ(spans[0].kind, SpanKind::kServer);

  // Without processors the parent's context is carried on unchanged.
  TracerProvider bare;
  // Unlike b, which got a span ID of its own, c keeps the parent's span ID, so the two formatted
  // headers match in full.
  auto c = bare.GetTracer("halyx")->Start("c", &sampled);
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(FormatTraceParent(c->Context()), FormatTraceParent(sampled));
}

}  // namespace
}  // namespace halyx::telemetry
