/*
 * Drives the metrics registry the way a scraper would see it: each registry test records events on
 * a fresh Registry, scrapes it to text and looks up series by their exact name and labels. A
 * shared parser turns the text into a map, so a missing series throws from at() and fails the
 * test. The label tests pin down how unbounded input folds into a small set of values such as
 * "other" and "none".
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halyx::metrics {
namespace {

using std::chrono::milliseconds;

// Sample lines of an exposition, "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so spaces inside a label value stay in the key. A line
    // with no number at its end makes stod throw.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(MetricsLabels, BoundedValues) {
  struct Case {
    std::string_view in, method, action;
  } cases[] = {
      {"tools/call", "tools/call", "other"},
      {"", "none", "none"},
      {"allow", "other", "allow"},
      {"reject", "other", "reject"},
      {"x/made-up", "other", "other"},
      {"response", "response", "other"},
  };
  // Each input goes through both functions, so a name known to one must come out as "other" from
  // the other; only the empty string gives "none" in both.
  for (const auto& c : cases) {
    EXPECT_EQ(MethodLabel(c.in), c.method) << c.in;
    EXPECT_EQ(ActionLabel(c.in), c.action) << c.in;
  }
}

TEST(MetricsRegistry, CountsEveryRecordAcrossThreads) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 1000; ++i) {
        r.RecordRequest("tools/call", "allow", 200, "files", "read", milliseconds(3));
        r.RecordRequest("x/unknown", "deny", 403, "files", "", milliseconds(200));
      }
    });
  }
  // Joining first makes the scrape see all 4 x 1000 records of each kind.
  for (auto& t : threads) t.join();
  r.RecordUpstream("files", milliseconds(2));
  r.RecordUpstreamError("files", "upstream_unreachable");
  r.RecordRateLimited("input");
  r.RecordAuth("ok");
  r.RecordAuditLine();
  // A failed reload counts in both series, so reloads and reload failures are each expected to be
  // 1.
  r.RecordReload(false);
  r.AddInFlight(2);
  r.AddInFlight(-1);

  const auto s = Samples(r.Scrape());
  EXPECT_EQ(s.at(R"(halyx_requests_total{method="tools/call",action="allow",status="200",upstream="files"})"),
            4000);
  EXPECT_EQ(s.at(R"(halyx_requests_total{method="other",action="deny",status="403",upstream="files"})"),
            4000);
  EXPECT_EQ(s.at("halyx_request_duration_seconds_count"), 8000);
  // Buckets are cumulative: the 3 ms requests fit under 0.005 s and the 200 ms ones don't, so this
  // bucket holds 4000 and +Inf holds all 8000.
  EXPECT_EQ(s.at(R"(halyx_request_duration_seconds_bucket{le="0.005"})"), 4000);
  EXPECT_EQ(s.at(R"(halyx_request_duration_seconds_bucket{le="+Inf"})"), 8000);
  // Each pair of requests adds 0.003 + 0.200 s; the tolerance absorbs floating-point rounding.
  EXPECT_NEAR(s.at("halyx_request_duration_seconds_sum"), 4000 * 0.203, 1e-6);
  EXPECT_EQ(s.at(R"(halyx_upstream_duration_seconds_count{upstream="files"})"), 1);
  EXPECT_EQ(s.at(R"(halyx_upstream_errors_total{upstream="files",kind="upstream_unreachable"})"), 1);
  EXPECT_EQ(s.at(R"(halyx_rate_limited_total{limit="input"})"), 1);
  EXPECT_EQ(s.at(R"(halyx_authentications_total{result="ok"})"), 1);
  EXPECT_EQ(s.at("halyx_audit_lines_total"), 1);
  EXPECT_EQ(s.at("halyx_audit_write_failures_total"), 0);
  EXPECT_EQ(s.at("halyx_reloads_total"), 1);
  EXPECT_EQ(s.at("halyx_reload_failures_total"), 1);
  EXPECT_EQ(s.at("halyx_requests_in_flight"), 1);
  EXPECT_EQ(s.at("halyx_event_streams_open"), 0);
  EXPECT_GT(s.at("halyx_process_resident_memory_bytes"), 0);
  EXPECT_GT(s.at("halyx_process_open_fds"), 0);
  EXPECT_GT(s.at("halyx_process_threads"), 0);
  // Tool names stay out unless asked for.
  for (const auto& [k, v] : s) EXPECT_EQ(k.find("halyx_tool_calls_total"), std::string::npos) << k;
}

TEST(MetricsRegistry, ToolLabelsKeepTheFirstNamesAndCountTheRestAsOther) {
  Registry r(Options{.tool_labels = true, .max_tools = 2});
  // With two slots, "a" and "b" keep their names; c, d and the second c add up to 3 under "other",
  // while the repeated "a" still reaches its own series.
  for (std::string_view tool : {"a", "b", "c", "d", "a", "c"}) {
    r.RecordRequest("tools/call", "allow", 200, "u", tool, milliseconds(1));
  }
  const auto s = Samples(r.Scrape());
  EXPECT_EQ(s.at(R"(halyx_tool_calls_total{tool="a"})"), 2);
  EXPECT_EQ(s.at(R"(halyx_tool_calls_total{tool="b"})"), 1);
  EXPECT_EQ(s.at(R"(halyx_tool_calls_total{tool="other"})"), 3);
  EXPECT_FALSE(s.contains(R"(halyx_tool_calls_total{tool="c"})"));
}

TEST(MetricsRegistry, StatusOutsideHTTPIsOther) {
  Registry r;
  r.RecordRequest("ping", "allow", 1000, "", "", milliseconds(1));
  const auto s = Samples(r.Scrape());
  EXPECT_EQ(s.at(R"(halyx_requests_total{method="ping",action="allow",status="other",upstream="none"})"), 1);
}

TEST(MetricsRegistry, SinkStatsAndBuildInfo) {
  Registry r;
  r.SetSinkSource([] {
    return std::vector<SinkStats>{{"webhook", 0, 3, 10, 2, 1}};
  });
  const std::string text = r.Scrape();
  const auto s = Samples(text);
  EXPECT_EQ(s.at(R"(halyx_audit_sink_buffered_lines{type="webhook",index="0"})"), 3);
  EXPECT_EQ(s.at(R"(halyx_audit_sink_delivered_total{type="webhook",index="0"})"), 10);
  EXPECT_EQ(s.at(R"(halyx_audit_sink_dropped_total{type="webhook",index="0"})"), 2);
  EXPECT_EQ(s.at(R"(halyx_audit_sink_flush_failures_total{type="webhook",index="0"})"), 1);
  // Searches the raw text because Samples drops comment lines; the TYPE line must come directly
  // before its sample.
  EXPECT_NE(text.find("# TYPE halyx_build_info gauge\nhalyx_build_info{version=\""), std::string::npos)
      << text;
}

}  // namespace
}  // namespace halyx::metrics
