/*
 * Tests how a tool name or a parsed message is turned into an upstream URL. Routes are compiled
 * into matchers, the first match decides, and its upstream name is looked up among the configured
 * upstreams. An empty result stands for no upstream found. The last test covers the separate step
 * that adds the MCP path to such a URL.
 */
#include "proxy/routing.h"

#include <gtest/gtest.h>

namespace halyx::proxy {
namespace {

config::Route route(std::string upstream, config::Match m) {
  return config::Route{std::move(m), std::move(upstream)};
}

config::Match byName(std::string n) {
  config::Match m;
  m.ToolName = std::move(n);
  return m;
}
config::Match byPrefix(std::string p) {
  config::Match m;
  m.ToolPrefix = std::move(p);
  return m;
}
config::Match byGlob(std::string g) {
  config::Match m;
  m.ToolGlob = std::move(g);
  return m;
}
config::Match byRegex(std::string r) {
  config::Match m;
  m.ToolRegex = std::move(r);
  return m;
}

// Routes refer to these by name; "nowhere" and "missing" below are not in the list, so looking
// them up fails.
const std::vector<config::Upstream> kUpstreams = {
    {"a", "http://a.example"}, {"b", "http://b.example"}, {"d", "http://d.example"}};

TEST(AnchoredPattern, Forms) {
  struct Case {
    std::string_view in, want;
  };
  // A pattern without either anchor is wrapped in a group, so both anchors apply to every
  // alternative. One with an anchor at either end just gains the missing one, ungrouped: "a|b$"
  // becomes "^a|b$", which reads as "starts with a, or ends with b".
  for (const Case& c : std::vector<Case>{{"read_.*", "^(?:read_.*)$"},
                                         {"^read", "^read$"},
                                         {"read$", "^read$"},
                                         {"^read$", "^read$"},
                                         {"a|b$", "^a|b$"},
                                         {"a|b", "^(?:a|b)$"}}) {
    EXPECT_EQ(anchoredPattern(c.in), c.want) << c.in;
  }
}

TEST(RouteMatcher, Conditions) {
  struct Case {
    std::string what;
    config::Match match;
    std::string tool;
    bool want;
  };
  // Conditions set in one match must all hold: "b" is in the list but lacks the prefix "a".
  config::Match nameInPrefix;
  nameInPrefix.ToolNameIn = {"a", "b"};
  nameInPrefix.ToolPrefix = "a";
  config::Match nameInOnly;
  nameInOnly.ToolNameIn = {"x"};
  // The malformed glob and regex are tried against their own text, so falling back to a literal
  // comparison would show up as a match. In the alternation cases "abc" passes through "^a" and
  // "xb" through "b$", while "xa" fits neither.
  std::vector<Case> cases = {
      {"exact", byName("read"), "read", true},
      {"exact other", byName("read"), "reads", false},
      {"star", byName("*"), "anything", true},
      {"prefix", byPrefix("gh_"), "gh_issues", true},
      {"prefix case", byPrefix("gh_"), "GH_issues", false},
      {"glob", byGlob("fs_*"), "fs_read", true},
      {"glob no slash", byGlob("fs_*"), "fs_dir/read", false},
      {"glob class", byGlob("fs_[a-c]?"), "fs_bx", true},
      {"glob malformed", byGlob("fs_[a"), "fs_[a", false},
      {"regex anchored", byRegex("read_.*"), "read_file", true},
      {"regex anchored head", byRegex("read_.*"), "xread_file", false},
      {"regex dollar appended", byRegex("^read"), "read", true},
      {"regex dollar appended 2", byRegex("^read"), "read_file", false},
      {"regex alternation binds", byRegex("a|b$"), "abc", true},
      {"regex alternation suffix", byRegex("a|b$"), "xb", true},
      {"regex alternation neither", byRegex("a|b$"), "xa", false},
      {"regex invalid", byRegex("(ab"), "(ab", false},
      {"name_in with prefix a", nameInPrefix, "a", true},
      {"name_in with prefix b", nameInPrefix, "b", false},
      {"name_in miss", nameInOnly, "y", false},
      {"no condition", config::Match{}, "whatever", true},
  };
  for (const Case& c : cases) {
    auto ms = compileRouteMatchers({route("a", c.match)});
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].matches(c.tool), c.want) << c.what;
  }
}

TEST(RouteMatcher, InvalidRegexFlagged) {
  // A bad regex keeps its slot and is flagged, so the routes after it keep their position.
  auto ms = compileRouteMatchers({route("a", byRegex("(")), route("b", byRegex("ok"))});
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_TRUE(ms[0].invalid);
  EXPECT_FALSE(ms[1].invalid);
  EXPECT_EQ(ms[1].upstream, "b");
}

mcp::Envelope parsed(const std::string& body) {
  auto env = mcp::Parse(body);
  // A non-fatal check: a body that does not parse is reported, and the test goes on with an empty
  // envelope.
  EXPECT_TRUE(env.has_value()) << body;
  return env.value_or(mcp::Envelope{});
}

TEST(Router, PicksUpstream) {
  // An empty tool name goes to the default "d" even though "*" is a route here; `initialize`
  // carries no tool name and ends up there too.
  Router r({route("a", byPrefix("gh_")), route("b", byName("*"))}, kUpstreams, "d");
  EXPECT_EQ(r.routeUpstream("gh_issues"), "http://a.example");
  EXPECT_EQ(r.routeUpstream("search"), "http://b.example");
  EXPECT_EQ(r.routeUpstream(""), "http://d.example");

  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gh_pr"}})";
  EXPECT_EQ(r.Route(parsed(init)), "http://d.example");
  EXPECT_EQ(r.Route(parsed(call)), "http://a.example");
}

TEST(Router, FailureOutcomes) {
  // The first matching route decides even when its upstream is unknown.
  Router unknown({route("nowhere", byPrefix("x")), route("b", byName("*"))}, kUpstreams, "d");
  EXPECT_EQ(unknown.routeUpstream("xy"), "");
  EXPECT_EQ(unknown.routeUpstream("zz"), "http://b.example");

  Router none({}, kUpstreams, "");
  EXPECT_EQ(none.routeUpstream("tool"), "");
  EXPECT_EQ(none.routeUpstream(""), "");

  Router badDefault({}, kUpstreams, "missing");
  EXPECT_EQ(badDefault.routeUpstream("tool"), "");

  Router noUpstreams({route("a", byName("*"))}, {}, "a");
  EXPECT_EQ(noUpstreams.routeUpstream("t"), "");
}

TEST(Router, LaterDuplicateUpstreamWins) {
  Router r({}, {{"a", "http://one"}, {"a", "http://two"}}, "a");
  EXPECT_EQ(r.routeUpstream(""), "http://two");
}

TEST(UpstreamMCPURL, Forms) {
  struct Case {
    std::string_view in, want;
  };
  // Trailing slashes are dropped before "/mcp" is appended, and the new segment lands ahead of a
  // query or fragment: "/x?k=v" becomes "/x/mcp?k=v". A path already ending in /mcp gets a second
  // one, %2F stays escaped, and a URL with a space is extended, not rejected.
  for (const Case& c : std::vector<Case>{
           {"http://h:8080", "http://h:8080/mcp"},
           {"http://h:8080/", "http://h:8080/mcp"},
           {"http://h:8080//", "http://h:8080/mcp"},
           {"http://h/api/", "http://h/api/mcp"},
           {"http://h/mcp", "http://h/mcp/mcp"},
           {"http://h/x?k=v", "http://h/x/mcp?k=v"},
           {"https://u:p@h:1/x/#frag", "https://u:p@h:1/x/mcp#frag"},
           {"http://h/a%2Fb/", "http://h/a%2Fb/mcp"},
           {"http://h/x?k=v#f", "http://h/x/mcp?k=v#f"},
           {"http://bad host", "http://bad host/mcp"},
       }) {
    EXPECT_EQ(upstreamMCPURL(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace halyx::proxy
