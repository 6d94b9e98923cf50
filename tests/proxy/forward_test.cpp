#include "proxy/forward.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/handler.h"
#include "support/mock_upstream.h"

namespace halyx::proxy {
namespace {

TEST(IsEventStream, MediaTypes) {
  struct Case {
    std::string_view ct;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"text/event-stream", true},
           {"text/event-stream; charset=utf-8", true},
           {"Text/Event-Stream;charset=\"utf-8\"", true},
           {"  text/event-stream  ", true},
           {"text/event-stream;", true},
           {"application/json", false},
           {"", false},
           {"text/event-stream; bogus", false},  // unparsable: compared whole
           {"text/event-streamx", false},
       }) {
    EXPECT_EQ(isEventStream(c.ct), c.want) << c.ct;
  }
}

TEST(RateLimitIdentity, HostPart) {
  struct Case {
    std::string_view addr, want;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.5:51000", "10.0.0.5"},
           {"[::1]:5000", "::1"},
           {"10.0.0.5", "10.0.0.5"},  // no port: whole
           {":5000", ":5000"},        // empty host: whole
           {"", "unknown-client"},
           {"::1", "::1"},  // too many colons: whole
           {"host:", "host"},
       }) {
    EXPECT_EQ(rateLimitIdentity(c.addr), c.want) << c.addr;
  }
}

net::Headers sanitized(const net::Headers& in, bool decoded) {
  net::Headers out;
  sanitizeForwardedHeaders(in, decoded, out);
  return out;
}

TEST(SanitizeForwardedHeaders, DropsHopByHopAndConnectionTokens) {
  net::Headers in;
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "application/json"},
           {"Connection", "close, X-Private"},
           {"X-Private", "secret"},
           {"Keep-Alive", "timeout=5"},
           {"Transfer-Encoding", "chunked"},
           {"te", "trailers"},
           {"Upgrade", "h2c"},
           {"Proxy-Authenticate", "Basic"},
           {"Trailer", "X"},
           {"Mcp-Session-Id", "s1"},
           {"Set-Cookie", "a=1"},
           {"Set-Cookie", "b=2"},
           {"Content-Encoding", "gzip"},
       }) {
    in.Add(n, v);
  }
  auto names = [](const net::Headers& h) {
    std::vector<std::string> out;
    for (const auto& [n, v] : h.Fields()) out.push_back(n + ": " + v);
    return out;
  };
  EXPECT_EQ(
      names(sanitized(in, false)),
      (std::vector<std::string>{"Content-Type: application/json", "Mcp-Session-Id: s1",
                                "Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Encoding: gzip"}));
  EXPECT_FALSE(sanitized(in, true).Has("Content-Encoding"));
}

TEST(NewUpstreamRequest, Headers) {
  auto body = std::make_shared<const std::string>("{}");
  net::HttpRequest r = newUpstreamRequest("http://u/mcp", body, "", "");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body.get(), body.get());  // shared, not copied
  EXPECT_TRUE(r.headers.Has("Content-Type"));
  EXPECT_EQ(r.headers.Get("Accept"), "application/json, text/event-stream");
  EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
  EXPECT_FALSE(r.headers.Has("MCP-Protocol-Version"));
  r = newUpstreamRequest("http://u/mcp", body, "application/json", "s9", "2025-06-18");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Mcp-Session-Id"), "s9");
  EXPECT_EQ(r.headers.Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(r.headers.Fields().size(), 4u);
}

TEST(DecodeUpstreamBody, Cases) {
  const std::string plain = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string gz = testsupport::Gzip(plain);
  struct Case {
    std::string name;
    std::string raw;
    std::string encoding;
    size_t limit;
    std::string want;  // body, or "!" + error sentinel text
    bool decoded;
    bool inspect = false;
  };
  const std::string big(1000, 'a');
  for (const Case& c : std::vector<Case>{
           {"gzip", gz, "gzip", 1000, plain, true},
           {"label case and blanks", gz, " GZip ", 1000, plain, true},
           {"not labelled", gz, "", 1000, gz, false},
           {"labelled but not gzip", "plain bytes", "gzip", 1000, "plain bytes", false},
           {"empty labelled gzip", "", "gzip", 1000, "", false},
           {"two members", gz + gz, "gzip", 1000, plain + plain, true},
           {"exactly the limit", testsupport::Gzip(big), "gzip", 1000, big, true},
           {"bomb", testsupport::Gzip(big + "a"), "gzip", 1000, "!upstream reply too large", false},
           {"truncated", gz.substr(0, gz.size() - 4), "gzip", 1000, "!read upstream reply", false},
           {"trailing garbage", gz + "xx", "gzip", 1000, "!read upstream reply", false},
           {"corrupt data", gz.substr(0, 10) + std::string(20, '\xff'), "gzip", 1000,
            "!read upstream reply", false},
           {"x-gzip", gz, "x-gzip", 1000, plain, true},
           {"deflate, zlib-wrapped", testsupport::Deflate(plain), "Deflate", 1000, plain, true},
           {"deflate, bare", testsupport::Deflate(plain, -15), "deflate", 1000, plain, true},
           {"deflate bomb", testsupport::Deflate(big + "a"), "deflate", 1000,
            "!upstream reply too large", false},
           {"deflate corrupt", "not deflate at all", "deflate", 1000, "!read upstream reply",
            false},
           {"unknown coding relayed", "\x28\xb5", "br", 1000, "\x28\xb5", false},
           {"unknown coding inspected", "\x28\xb5", "br", 1000, "!read upstream reply", false,
            true},
           {"two codings inspected", gz, "gzip, br", 1000, "!read upstream reply", false, true},
           {"identity inspected", plain, "identity", 1000, plain, false, true},
           {"none inspected", plain, "", 1000, plain, false, true},
       }) {
    auto got = decodeUpstreamBody(c.raw, c.encoding, c.inspect, c.limit);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      const base::Sentinel& s =
          c.want == "!upstream reply too large" ? ErrUpstreamTooLarge : ErrUpstreamRead;
      EXPECT_TRUE(base::Is(got.error(), s)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->body, c.want) << c.name;
    EXPECT_EQ(got->decoded, c.decoded) << c.name;
  }
}

}  // namespace
}  // namespace halyx::proxy
