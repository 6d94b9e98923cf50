// The process log of the real binary: the JSON format, a level changed by a reload, and the
// warnings about an upstream that cannot be reached.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "serve_fixture.h"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using gatewaytest::PortHolder;
using gatewaytest::ServeTest;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogTest : public ServeTest {
 protected:
  // Sends SIGHUP and waits until standard error holds `text` once more than before.
  bool hangup(std::string_view text) {
    auto count = [&] {
      size_t n = 0;
      const std::string err = child_->Stderr();
      for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
      return n;
    };
    const size_t before = count();
    EXPECT_TRUE(child_->Signal(SIGHUP));
    for (int i = 0; i < 500; ++i) {
      if (count() > before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(LogTest, JSONFormatWritesOneObjectPerLine) {
  ASSERT_NO_FATAL_FAILURE(startServing("log:\n  format: json\n"));
  EXPECT_EQ(postEcho().status, 200);
  EXPECT_EQ(stop(), 0);
  const auto got = lines(child_->Stderr());
  ASSERT_GE(got.size(), 3u) << child_->Stderr();
  bool listening = false;
  for (const auto& line : got) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    const auto& o = v.as_object();
    ASSERT_TRUE(o.contains("time") && o.at("time").is_string()) << line;
    ASSERT_TRUE(o.contains("level") && o.at("level").is_string()) << line;
    ASSERT_TRUE(o.contains("msg") && o.at("msg").is_string()) << line;
    // RFC 3339 with milliseconds: "2026-12-15T01:40:48.250" and a zone.
    const std::string time(o.at("time").as_string());
    EXPECT_TRUE(time.size() >= 24 && time[10] == 'T' && time[19] == '.' &&
                (time.back() == 'Z' || time[23] == '+' || time[23] == '-'))
        << line;
    if (o.at("msg").as_string() == "halyx listening") {
      listening = true;
      EXPECT_EQ(std::string(o.at("level").as_string()), "INFO");
      EXPECT_EQ(std::string(o.at("addr").as_string()), "127.0.0.1:" + std::to_string(port_));
      ASSERT_TRUE(o.at("tls").is_bool()) << line;  // a boolean, not its text
      EXPECT_FALSE(o.at("tls").as_bool());
    }
  }
  EXPECT_TRUE(listening) << child_->Stderr();
}

TEST_F(LogTest, ReloadSwapsLevelAndFormat) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  ASSERT_TRUE(hangup("INFO config reloaded\n")) << child_->Stderr();
  // A restart-only change makes the reload write a warning, which the new level still shows.
  writeConfig("127.0.0.1:" + std::to_string(port_ + 1), "log:\n  level: warn\n  format: json\n");
  ASSERT_TRUE(hangup(R"("level":"WARN","msg":"config reloaded, but some changed fields)"))
      << child_->Stderr();
  // Warnings still come, as JSON: a reply that breaks off.
  upstream_.SetScript([](const testsupport::RecordedRequest&) {
    testsupport::MockReply r;
    r.body = R"({"jsonrpc")";
    r.headers.emplace_back("Content-Length", "100");
    r.cut = true;
    return r;
  });
  EXPECT_EQ(postEcho().status, 502);
  ASSERT_TRUE(child_->WaitForStderr(
      R"("msg":"upstream request failed","upstream":"mock","kind":"upstream_read","count":1,)", 5s))
      << child_->Stderr();
  EXPECT_EQ(stop(), 0);
  const std::string err = child_->Stderr();
  const size_t from = err.find(R"({"time")");
  ASSERT_NE(from, std::string::npos);
  // Before the reload the text lines with their info records; after it JSON lines, none below
  // warn (not the reload's own confirmation, nor the shutdown's lines).
  EXPECT_NE(err.substr(0, from).find("INFO halyx listening"), std::string::npos) << err;
  const auto after = lines(err.substr(from));
  ASSERT_FALSE(after.empty());
  for (const auto& line : after) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const std::string level(v.as_object().at("level").as_string());
    EXPECT_TRUE(level == "WARN" || level == "ERROR") << line;
  }
}

TEST_F(LogTest, UnreachableUpstreamWarnsOnceForABurst) {
  const int dead = PortHolder(false).port();
  port_ = PortHolder(false).port();
  const std::string path = dir_ + "/halyx.yaml";
  std::ofstream(path) << "listen: \"127.0.0.1:" << port_ << "\"\n"
                      << "upstreams:\n  - name: down\n    url: http://ops:s3cret@127.0.0.1:" << dead
                      << "/?token=t0ken\n"
                      << "default_upstream: down\n"
                      << "audit:\n  path: " << audit_ << "\n";
  start({"serve", "--config", path});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && child_->Running() &&
         get("/healthz").status != 200) {
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(postEcho().status, 504);
  EXPECT_EQ(stop(), 0);
  const std::string err = child_->Stderr();
  size_t warnings = 0;
  for (const auto& line : lines(err)) {
    if (line.find("upstream request failed") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(" WARN upstream request failed upstream=down kind=upstream_unreachable "
                        "count=1 err="),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(warnings, 1u) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("t0ken"), std::string::npos) << err;
  EXPECT_EQ(auditLines().size(), 20u);
}

}  // namespace
}  // namespace halyx
