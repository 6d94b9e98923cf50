/*
 * Checks the in-memory tool index from text to result: how text is split into tokens, how a query
 * scores and orders tools, and how a tool is written as JSON. Replace swaps the whole content, and
 * Search hands out copies that outlive the next Replace. The same content must stay whole when one
 * thread replaces it while another searches. Malformed UTF-8 and large inputs go through the same
 * calls as ordinary ones.
 */
#include "toolindex/index.h"

#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "base/json.h"

namespace halyx::toolindex {
namespace {

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(Tokenize, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Underscores and dots separate words but a change of case does not, and digits stay with their
  // letters. Some literals are split in two because a hex escape takes in all hex digits that
  // follow: without the split, the e of "elvin" would join \xaa.
  for (const Case& c : std::vector<Case>{
           {"GitHub_createIssue rev2.0", {"github", "createissue", "rev2", "0"}},
           {"", {}},
           {"--__..!!", {}},
           {"a a A", {"a", "a", "a"}},
           {"caf\xc3\xa9 bar", {"caf", "bar"}},       // a non-ASCII letter separates
           {"\xe2\x84\xaa" "elvin", {"kelvin"}},       // KELVIN SIGN lower-cases to k
           {"\xc4\xb0tem", {"item"}},                  // capital I with dot above to i
           {"ab\xff\xfe" "cd", {"ab", "cd"}},          // invalid bytes separate
           {"x\xe2\x82", {"x"}},                       // a cut sequence at the end
       }) {
    EXPECT_EQ(Tokenize(c.text), c.want) << c.text;
  }
}

TEST(CutAtCharBoundary, NeverSplitsASequence) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  };
  // The width is in bytes. In "a" + euro + "b" the euro sign fills bytes 1 to 3, so widths 2 and 3
  // both fall back to "a", and width 4 is the first to hold it whole.
  for (const Case& c : std::vector<Case>{
           {"abcdef", 3, "abc"},
           {"ab", 3, "ab"},
           {"a" + euro + "b", 2, "a"},
           {"a" + euro + "b", 3, "a"},
           {"a" + euro + "b", 4, "a" + euro},
           {"a\xff\xff", 2, "a\xff"},  // invalid bytes count one each
           {euro, 0, ""},
       }) {
    EXPECT_EQ(CutAtCharBoundary(c.text, c.width), c.want) << c.text << " " << c.width;
  }
}

// Deliberately not in name order, so a sorted result cannot come from insertion order.
// CopiesAndMetadata relies on create_issue being at index 1.
std::vector<Tool> sample() {
  return {
      {"list_issues", "List issues", "", "gh"},
      {"create_issue", "Create an issue", R"({"type":"object"})", "gh"},
      {"beta", "shared word", "", "b"},
      {"alpha", "shared word", "", "a"},
      {"create_page", "Create a wiki page", "", "wiki"},
  };
}

TEST(IndexSearch, ScoringAndTieBreak) {
  Index idx;
  idx.Replace(sample());
  struct Case {
    std::string query;
    int64_t limit;
    std::vector<std::string> want;
  };
  // A tool scores one for each query word found among its tokens. For "Create issue", create_issue
  // scores 2 and create_page 1, while list_issues has only "issues" and is left out. A limit of
  // zero or below returns all matches, and one beyond the number of matches is harmless.
  for (const Case& c : std::vector<Case>{
           // create and issue both hit create_issue; "issue" is not "issues".
           {"Create issue", 0, {"create_issue", "create_page"}},
           {"shared", 0, {"alpha", "beta"}},              // equal scores: name order
           {"word word", 0, {"alpha", "beta"}},           // a repeated query word counts twice
           {"create create page", 0, {"create_page", "create_issue"}},  // 3 beats 2
           {"", 2, {"alpha", "beta"}},                    // no tokens: all, by name
           {"?!... ---", 0, {"alpha", "beta", "create_issue", "create_page", "list_issues"}},
           {"nothing", 0, {}},
           {"issues", -1, {"list_issues"}},
           {"create", 1000000000, {"create_issue", "create_page"}},
           {"create", 1, {"create_issue"}},
           {"", -1, {"alpha", "beta", "create_issue", "create_page", "list_issues"}},
       }) {
    EXPECT_EQ(names(idx.Search(c.query, c.limit)), c.want) << c.query << " " << c.limit;
  }
}

TEST(IndexSearch, TieOnScoreAndRepeatedTokensInTool) {
  // A tool naming a word five times still scores 1 for it.
  Index idx;
  idx.Replace({{"zeta", "go go go go go", "", "u"}, {"eta", "go stop", "", "u"}});
  // Both score 1, so the name decides; were repeats in a tool counted, zeta would lead with 5.
  EXPECT_EQ(names(idx.Search("go", 0)), (std::vector<std::string>{"eta", "zeta"}));
  // Here eta leads on score, 2 to 1, and not on its name.
  EXPECT_EQ(names(idx.Search("go stop", 0)), (std::vector<std::string>{"eta", "zeta"}));
}

TEST(IndexSearch, EmptyIndex) {
  Index idx;
  EXPECT_TRUE(idx.Search("", 0).empty());
  EXPECT_TRUE(idx.Search("anything", 10).empty());
  EXPECT_EQ(idx.Len(), 0u);
  EXPECT_EQ(idx.RawBytes(), 0);
}

TEST(IndexSearch, CopiesAndMetadata) {
  Index idx;
  idx.Replace(sample());
  EXPECT_EQ(idx.Len(), 5u);
  int64_t raw = 0;
  // The size counts name, description and schema, but not the upstream.
  for (const auto& t : sample()) raw += t.Name.size() + t.Description.size() + t.InputSchema.size();
  EXPECT_EQ(idx.RawBytes(), raw);
  auto got = idx.Search("create issue", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sample()[1]);  // every field, upstream included
  idx.Replace({});                  // results already handed out stay valid
  EXPECT_EQ(got[0].InputSchema, R"({"type":"object"})");
  EXPECT_EQ(idx.UpstreamOf("create_issue"), std::nullopt);
}

TEST(IndexSearch, UpstreamOf) {
  Index idx;
  idx.Replace(sample());
  EXPECT_EQ(idx.UpstreamOf("create_page"), "wiki");
  EXPECT_EQ(idx.UpstreamOf("alpha"), "a");
  EXPECT_EQ(idx.UpstreamOf("nope"), std::nullopt);
  EXPECT_EQ(idx.UpstreamOf(""), std::nullopt);
}

TEST(IndexSearch, InvalidUTF8AndHugeDescriptions) {
  std::string huge(1 << 20, 'x');
  huge += " needle";
  // The byte \x28 is an opening bracket and cannot continue the sequence begun by \xc3, so the
  // tokens are "bro", "ken" and "text".
  std::string bad = "bro\xc3\x28ken \xff\xfe text";
  Index idx;
  idx.Replace({{"big", huge, "", "u"}, {"bad", bad, "", "u"}, {"\xff" "name", "", "", "u"}});
  EXPECT_EQ(names(idx.Search("needle", 0)), std::vector<std::string>{"big"});
  EXPECT_EQ(names(idx.Search("ken text", 0)), std::vector<std::string>{"bad"});
  EXPECT_EQ(idx.Search("", 0).size(), 3u);
  // Written as JSON, invalid bytes become U+FFFD and the text stays valid.
  base::json::Writer w;
  WriteToolJSON(w, idx.Search("ken", 1)[0]);
  EXPECT_NE(w.str().find("\\ufffd"), std::string::npos);
  EXPECT_EQ(w.str().find('\xff'), std::string::npos);
}

TEST(IndexSearch, TenThousandTools) {
  std::vector<Tool> tools;
  for (int i = 0; i < 10000; ++i) {
    tools.push_back({"tool_" + std::to_string(i), "does thing " + std::to_string(i % 100), "", "u"});
  }
  Index idx;
  idx.Replace(std::move(tools));
  EXPECT_EQ(idx.Len(), 10000u);
  auto got = idx.Search("thing 7", 0);
  // All 10000 tools match "thing"; those with i % 100 equal to 7 match "7" as well and score 2
  // instead of 1.
  ASSERT_EQ(got.size(), 10000u);
  // The 100 tools that name "7" come first, in byte order of their names.
  EXPECT_EQ(got[0].Name, "tool_1007");
  EXPECT_EQ(got[99].Name, "tool_9907");
  EXPECT_EQ(got[100].Name, "tool_0");
  // Byte order puts tool_0, tool_1, tool_10, tool_100 and tool_1000 first, so the tenth name is
  // tool_1005.
  EXPECT_EQ(idx.Search("", 10).back().Name, "tool_1005");
}

TEST(WriteToolJSON, Members) {
  struct Case {
    Tool t;
    bool always;
    std::string want;
  };
  // Keys come out in alphabetical order and the upstream is not written. An empty description
  // appears only when the flag asks for it, and the schema is embedded as compact JSON, not as a
  // quoted string.
  for (const Case& c : std::vector<Case>{
           {{"n", "", "", "u"}, false, R"({"name":"n"})"},
           {{"n", "", "", "u"}, true, R"({"description":"","name":"n"})"},
           {{"n", "d<", R"({ "type" : "object" })", "u"}, false,
            R"({"description":"d\u003c","inputSchema":{"type":"object"},"name":"n"})"},
       }) {
    base::json::Writer w;
    WriteToolJSON(w, c.t, c.always);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(IndexSearch, ReplaceDuringSearchesNeverMixes) {
  // Two contents whose tools all share one tag: a search sees one content whole, never a mix.
  auto content = [](const std::string& tag) {
    std::vector<Tool> v;
    for (int i = 0; i < 200; ++i) v.push_back({tag + std::to_string(i), "common " + tag, "", tag});
    return v;
  };
  Index idx;
  idx.Replace(content("a"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The index starts with "a" and the first round writes "b", so each Replace really changes the
    // content.
    for (int i = 0; i < 200; ++i) idx.Replace(content(i % 2 ? "a" : "b"));
    done = true;
  });
  while (!done) {
    auto got = idx.Search("common", 0);
    ASSERT_EQ(got.size(), 200u);
    // The count alone would miss a mix of 100 tools from each content, so each upstream is
    // compared with the first.
    for (const auto& t : got) ASSERT_EQ(t.Upstream, got[0].Upstream);
  }
  // The writer uses idx and done by reference, so it must finish before they go out of scope.
  writer.join();
}

}  // namespace
}  // namespace halyx::toolindex
