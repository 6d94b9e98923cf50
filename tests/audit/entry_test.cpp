/*
 * Checks how an audit entry is turned into one JSON object and how event IDs are made. The
 * serialisation tests build an Entry, pass it through AppendJSON and compare the whole text, so
 * key order, omitted keys, escaping and timestamp form are all fixed by the expected strings. The
 * ID test calls the generators with one unchanging time, first in sequence and then from several
 * threads, and looks for repeats.
 */
#include "audit/entry.h"

#include "audit/audit_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace halyx::audit {
namespace {

// A text that does not parse fails the test and yields a default Time, so the caller carries on
// without reading an empty result.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

std::string Line(const Entry& e) {
  std::string out;
  AppendJSON(out, e);
  return out;
}

TEST(EntryTest, FullEntryInKeyOrder) {
  // Designated initialisers must follow the declaration order of Entry's fields, so a field moved
  // there has to move here as well.
  Entry e{
      .EventID = "e1",
      .TS = At("2026-12-15T01:40:48.123456789Z"),
      .SessionID = "s1",
      .Principal = "key:k1",
      .Method = "tools/call",
      .ToolName = "search",
      .Direction = "client_to_server",
      .Action = "allow",
      .RuleID = "r1",
      .AuthKeyID = "k1",
      .AuthResult = "ok",
      .OAuthClientID = "c1",
      .OAuthClientName = "Client",
      .Scopes = "a b",
      .LatencyMS = 42,
      .ErrorCode = -32000,
      .ErrorKind = "no_route",
      .Stripped = 2,
      .ReplyAction = "redact",
      .ReplyRuleID = "r2",
      .RateLimitStore = "unavailable",
  };
  EXPECT_EQ(Line(e),
            R"({"event_id":"e1","ts":"2026-12-15T01:40:48.123456789Z","session_id":"s1",)"
            R"("principal":"key:k1","method":"tools/call","tool_name":"search",)"
            R"("direction":"client_to_server","action":"allow","rule_id":"r1","auth_key_id":"k1",)"
            R"("auth_result":"ok","oauth_client_id":"c1","oauth_client_name":"Client",)"
            R"("scopes":"a b","latency_ms":42,"error_code":-32000,"error_kind":"no_route",)"
            R"("stripped":2,"reply_action":"redact","reply_rule_id":"r2",)"
            R"("rate_limit_store":"unavailable"})");
}

// An empty method and a zero latency are still written, while the other fields left unset here
// disappear from the output.
TEST(EntryTest, MinimalEntryKeepsOnlyTheMandatoryKeys) {
  Entry e{.EventID = "e2", .TS = At("2026-12-15T01:40:48Z"), .Action = "reject"};
  EXPECT_EQ(Line(e),
            R"({"event_id":"e2","ts":"2026-12-15T01:40:48Z","method":"","action":"reject",)"
            R"("latency_ms":0})");
}

TEST(EntryTest, StringsAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
  };
  for (const auto& c : cases) {
    Entry e{.EventID = "e", .TS = At("2026-12-15T01:40:48Z"), .Principal = c.in, .Action = "allow"};
    EXPECT_EQ(Line(e), R"({"event_id":"e","ts":"2026-12-15T01:40:48Z","principal":)" + c.want +
                           R"(,"method":"","action":"allow","latency_ms":0})")
        << c.want;
  }
}

TEST(EntryTest, TimestampIsUTCWithTrimmedFraction) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Trailing zeros go, so .120 becomes .12, and a zero fraction loses its point as well. An offset
  // is folded into UTC: 03:40:48.25+02:00 is written as 01:40:48.25Z. The 1969 row covers a time
  // before the Unix epoch that has a fraction.
  const Case cases[] = {
      {"2026-12-15T01:40:48Z", "2026-12-15T01:40:48Z"},
      {"2026-12-15T01:40:48.5Z", "2026-12-15T01:40:48.5Z"},
      {"2026-12-15T01:40:48.120Z", "2026-12-15T01:40:48.12Z"},
      {"2026-12-15T01:40:48.000000001Z", "2026-12-15T01:40:48.000000001Z"},
      {"2026-12-15T03:40:48.25+02:00", "2026-12-15T01:40:48.25Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    Entry e{.EventID = "e", .TS = At(c.in), .Action = "allow"};
    EXPECT_EQ(Line(e), std::string(R"({"event_id":"e","ts":")") + c.want +
                           R"(","method":"","action":"allow","latency_ms":0})");
  }
}

TEST(EntryTest, AppendReusesTheBuffer) {
  Entry e{.EventID = "e", .TS = At("2026-12-15T01:40:48Z"), .Action = "allow"};
  std::string buf = "prefix";
  AppendJSON(buf, e);
  // rfind with position 0 is a starts-with test: the object was added after the existing text.
  EXPECT_EQ(buf.rfind("prefix{", 0), 0u);
  buf.clear();
  // This overload writes the given ID and time in place of the entry's own "e" and :48.
  AppendJSON(buf, e, "other", At("2026-12-15T01:40:49Z"));
  EXPECT_EQ(buf, R"({"event_id":"other","ts":"2026-12-15T01:40:49Z","method":"","action":"allow",)"
                 R"("latency_ms":0})");
}

TEST(EntryTest, EventIDs) {
  // Every ID below is made from this same instant, so the clock cannot be what tells them apart.
  base::Time now = At("2026-12-15T01:40:48.000000007Z");
  std::string a = NewEventID(now);
  std::string b = NewEventID(now);
  EXPECT_TRUE(testing::IsLowerHex32(a)) << a;
  EXPECT_NE(a, b);
  // Across refills of the per-thread buffer, in several threads at once: never one ID twice.
  std::vector<std::vector<std::string>> per(4);
  // Each thread appends to its own vector and the sets are read after the joins, so no lock is
  // needed. Together they make 4000 IDs.
  std::vector<std::thread> threads;
  for (auto& ids : per) {
    threads.emplace_back([&ids, now] {
      for (int i = 0; i < 1000; ++i) ids.push_back(NewEventID(now));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : per) {
    for (const auto& id : ids) {
      EXPECT_TRUE(testing::IsLowerHex32(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }

  const std::string prefix = "fallback-" + std::to_string(now.unix_nanos) + "-";
  std::string f1 = FallbackEventID(now);
  std::string f2 = FallbackEventID(now);
  ASSERT_EQ(f1.rfind(prefix, 0), 0u) << f1;
  ASSERT_EQ(f2.rfind(prefix, 0), 0u) << f2;
  // The fallback counter may have moved before this test, so its first value is read back and the
  // second ID is expected to be one higher.
  uint64_t n1 = std::stoull(f1.substr(prefix.size()));
  // Rebuilding the text from the parsed number shows that nothing follows the digits and that they
  // carry no leading zeros.
  EXPECT_EQ(f1, prefix + std::to_string(n1));
  EXPECT_EQ(f2, prefix + std::to_string(n1 + 1));
  EXPECT_GE(n1, 1u);
}

}  // namespace
}  // namespace halyx::audit
