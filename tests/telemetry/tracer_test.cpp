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
  auto spans = mem->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "mcp.tools.call");
  EXPECT_EQ(s.tracer, "halyx");
  EXPECT_TRUE(s.context.valid());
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
