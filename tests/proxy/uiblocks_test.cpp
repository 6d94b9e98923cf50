/*
 * Checks the test for a single UI content block and the function that takes such blocks out of a
 * JSON reply. The second looks only at the array under result.content of a top-level object, and
 * returns a rewritten body with the number of blocks removed. The two differ in strictness: a
 * block's member names match in any case, while the names on the way to the array must be exact.
 */
#include "proxy/uiblocks.h"

#include <gtest/gtest.h>

namespace halyx::proxy {
namespace {

TEST(IsUIBlock, Table) {
  struct Case {
    std::string_view block;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"ui"})", true},
           {R"({"type":"text","text":"hi"})", false},
           {R"({"type":"UI"})", false},
           {R"({"type":"resource","mimeType":"application/vnd.mcp-ui"})", true},
           {R"({"type":"resource","mimeType":"application/vnd.mcp-ui.remote-dom+js"})", true},
           {R"({"type":"resource","mimeType":"Application/vnd.mcp-ui"})", false},
           {R"({"type":"resource","resource":{"mimeType":"application/vnd.mcp-ui"}})", false},
           {R"({"TYPE":"ui"})", true},                 // member names match without regard to case
           {R"({"type":"ui","Type":"text"})", false},  // the last one wins
           {R"({"type":"\u0075i"})", true},
           {R"({"type":null,"mimeType":"application/vnd.mcp-ui"})", true},
           {R"({"type":7,"mimeType":"application/vnd.mcp-ui"})", false},  // does not decode
           {R"({"type":"ui","mimeType":["x"]})", false},
           {R"("ui")", false},
           {R"(null)", false},
           {R"([{"type":"ui"}])", false},
           {R"({"type":"ui")", false},
           {R"({})", false},
       }) {
    EXPECT_EQ(isUIBlock(c.block), c.want) << c.block;
  }
}

// A removal writes the whole body anew, so its bytes can change outside the content array as well.
TEST(StripUIBlocks, Removes) {
  struct Case {
    std::string_view in;
    std::string_view want;
    int removed;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},{"type":"ui","x":1}]}})",
           R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"a"}]}})", 1},
          // Sorted members, whitespace dropped, other members carried over compacted.
          {R"({ "result" : { "z" : [ 1, 2 ], "content" : [ {"type":"ui"}, { "type" : "text" } ], "a" : { "k" : "v w" } }, "id" : "x", "jsonrpc":"2.0" })",
           R"({"id":"x","jsonrpc":"2.0","result":{"a":{"k":"v w"},"content":[{"type":"text"}],"z":[1,2]}})",
           1},
          // Everything removed leaves an empty array.
          {R"({"result":{"content":[{"type":"ui"},{"mimeType":"application/vnd.mcp-ui"}]}})",
           R"({"result":{"content":[]}})", 2},
          // Strings keep their text; "<", ">" and "&" come out escaped.
          {R"({"result":{"content":[{"type":"text","text":"<b>&amp;\n"},{"type":"ui"}],"isError":false}})",
           R"({"result":{"content":[{"type":"text","text":"\u003cb\u003e\u0026amp;\n"}],"isError":false}})",
           1},
          // A later duplicate member replaces the earlier one.
          {R"({"id":1,"id":2,"result":{"content":[{"type":"ui"}]}})",
           R"({"id":2,"result":{"content":[]}})", 1},
      }) {
    StripResult r = stripUIBlocks(c.in);
    EXPECT_EQ(r.removed, c.removed) << c.in;
    EXPECT_EQ(r.body, c.want) << c.in;
  }
}

// The input must be one complete JSON value: a missing brace or a trailing "x" means that nothing
// is removed, even if a UI block is readable before it.
TEST(StripUIBlocks, LeavesUnchanged) {
  for (std::string_view in : std::vector<std::string_view>{
           R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]}})",
           R"({"result":{"content":[]}})",
           R"({"result":{"content":{"type":"ui"}}})",
           R"({"result":{"content":null}})",
           R"({"result":null})",
           R"({"result":[{"content":[{"type":"ui"}]}]})",
           R"({"Result":{"content":[{"type":"ui"}]}})",  // the reply's members are exact names
           R"({"result":{"Content":[{"type":"ui"}]}})",
           R"({"error":{"code":1}})",
           R"([{"result":{"content":[{"type":"ui"}]}}])",
           R"({"result":{"content":[{"type":"ui"}]})",  // malformed
           R"()",
           R"({"result":{"content":[{"type":"ui"}]}} x)",
       }) {
    StripResult r = stripUIBlocks(in);
    EXPECT_EQ(r.removed, 0) << in;
    // An empty body means "unchanged", not an empty reply, so a caller has to go on using its own
    // input.
    EXPECT_TRUE(r.body.empty()) << in;
  }
}

}  // namespace
}  // namespace halyx::proxy
