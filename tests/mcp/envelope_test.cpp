/*
 * Tests how JSON-RPC messages are read before the gateway judges them: client requests through
 * Parse, client answers through ParseResponse, and messages from a server through
 * ParseServerMessage. The cases hold the three to one idea, that a message which two JSON readers
 * could understand differently must not pass as a clear one. Names that are repeated, differ in
 * letter case or are not valid UTF-8 are therefore refused where the gateway reads them, and left
 * alone where it just forwards. Parsed messages point into the caller's text, so that text has to
 * outlive them. The prepared error replies are checked by length and ending.
 */
#include "mcp/envelope.h"

#include <gtest/gtest.h>

#include "mcp/errors.h"

namespace halyx::mcp {
namespace {

// One row of the table below. The tool is the decoded name expected from a tools/call that parses;
// it is empty for other methods and for refused messages, where it is not looked at.
struct ParseCase {
  const char* body;
  const char* error;  // nullptr when the message parses
  const char* tool;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  // A named copy that lives until the end of the test, because the envelope refers to this buffer;
  // parsing a temporary would leave it pointing at freed memory.
  std::string body = c.body;
  auto env = Parse(body);
  if (c.error == nullptr) {
    // An ASSERT, since the lines below look into the envelope and there is none after a failure.
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->ToolName(), c.tool);
    // Decoded once, by the validation; later readers take it from the envelope.
    ASSERT_TRUE(env->ParsedToolName);
    // The field is set for other methods as well and then holds an empty string. Whether it is set
    // says that the message was validated, not that it is a tool call.
    EXPECT_EQ(*env->ParsedToolName, c.tool);
    // Compares addresses and not text, so an equal copy would fail.
    EXPECT_EQ(env->RawBody.data(), body.data()) << "the envelope must not copy the body";
  } else {
    ASSERT_FALSE(env);
    // The whole message is compared, so rows with several faults also fix which check comes first.
    EXPECT_EQ(env.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTable,
    ::testing::Values(
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})", nullptr,
                  "x"},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})",
                  nullptr, "x"},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":null}})",
                  "tools/call params.arguments must be object", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":[1]}})",
                  "tools/call params.arguments must be object", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call"})", "tools/call params required", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":null})",
                  "tools/call params must be object", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{}})",
                  "tools/call params.name required", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":""}})",
                  "tools/call params.name must be non-empty string", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":7}})",
                  "tools/call params.name must be non-empty string", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":null}})",
                  "tools/call params.name must be non-empty string", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a\u0062"}})", nullptr,
                  "ab"},
        ParseCase{R"({"jsonrpc":"1.0","method":"ping"})", "jsonrpc version != 2.0", ""},
        ParseCase{R"({"method":"ping"})", "jsonrpc version != 2.0", ""},
        ParseCase{R"({"jsonrpc":"2.0"})", "method required", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"result":{}})", "method required", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/list","id":"a"})", nullptr, ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"Tools/Call","params":7})", nullptr, ""},
        // Members the gateway reads match exactly, once: a name repeated or also given in another
        // case would be judged as one message and run upstream as another.
        ParseCase{R"({"JSONRPC":"2.0","method":"ping"})",
                  R"(member "JSONRPC" is "jsonrpc" in another letter case)", ""},
        ParseCase{R"({"jsonrpc":"2.0","Method":"ping"})",
                  R"(member "Method" is "method" in another letter case)", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"ping","method":null})",
                  R"(duplicate member "method")", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"Id":2,"method":"ping"})",
                  R"(member "Id" is "id" in another letter case)", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"ping","params":{},"params":{}})",
                  R"(duplicate member "params")", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a","NAME":"b"}})",
                  R"(tools/call params: member "NAME" is "name" in another letter case)", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a","name":"b"}})",
                  R"(tools/call params: duplicate member "name")", ""},
        ParseCase{
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a","arguments":{},"Arguments":1}})",
            R"(tools/call params: member "Arguments" is "arguments" in another letter case)", ""},
        // Letters outside ASCII that fold to ASCII ones make case variants too.
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a"},"param\u017f":{}})",
                  "member \"param\xC5\xBF\" is \"params\" in another letter case", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a","argument\u017f":1}})",
                  "tools/call params: member \"argument\xC5\xBF\" is \"arguments\" in another "
                  "letter case",
                  ""},
        ParseCase{R"({"j\u017fonrpc":"1.0","jsonrpc":"2.0","method":"ping"})",
                  "member \"j\xC5\xBFonrpc\" is \"jsonrpc\" in another letter case", ""},
        // Other members may repeat; other methods' params are not read.
        ParseCase{R"({"jsonrpc":"2.0","method":"ping","x":1,"x":2,"X":3})", nullptr, ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a","arguments":{"k":1,"k":2}}})",
                  nullptr, "a"},
        ParseCase{R"({"jsonrpc":"2.0","method":"notify","params":{"name":"a","NAME":"b"}})", nullptr,
                  ""},
        // What the gateway reads must be valid UTF-8: raw bytes that are not, and unpaired
        // surrogate escapes, decode here to U+FFFD but may be dropped by the upstream, which then
        // runs another word than the one judged.
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"delete)" "\xff"
                  R"(_repo"}})",
                  "tools/call params.name must be valid UTF-8", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"a\ud800"}})",
                  "tools/call params.name must be valid UTF-8", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"\udc00\ud83d\ude00"}})",
                  "tools/call params.name must be valid UTF-8", ""},
        ParseCase{"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"a\xED\xA0\x80\"}}",
                  "tools/call params.name must be valid UTF-8", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/)" "\xff" R"(call","params":{"name":"x"}})",
                  R"(member "method" is not valid UTF-8)", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"ping\udfff"})", R"(member "method" is not valid UTF-8)",
                  ""},
        ParseCase{R"({"jsonrpc":"2.0)" "\xff" R"(","method":"ping"})",
                  R"(member "jsonrpc" is not valid UTF-8)", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":"a)" "\xff" R"(","method":"ping"})",
                  R"(member "id" is not valid UTF-8)", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
                  R"(member "id" is not valid UTF-8)", ""},
        ParseCase{R"({"jsonrpc":"2.0","met)" "\xff" R"(hod":"tools/call","method":"ping"})",
                  "member name \"met\xEF\xBF\xBDhod\" is not valid UTF-8", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"ping","\ud800x":1})",
                  "member name \"\xEF\xBF\xBDx\" is not valid UTF-8", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","na)" "\xff"
                  R"(me":"y"}})",
                  "tools/call params: member name \"na\xEF\xBF\xBDme\" is not valid UTF-8", ""},
        // Valid text outside ASCII is kept, U+FFFD as sent too; what is only forwarded (the
        // arguments, members not read, other methods' params) keeps its bytes unchecked.
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"caf\u00e9_\ud83d\ude00"}})",
                  nullptr, "caf\xC3\xA9_\xF0\x9F\x98\x80"},
        ParseCase{"{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\xA9\",\"method\":\"tools/call\",\"params\":{\"name\":\"\xE6\x97\xA5\"}}",
                  nullptr, "\xE6\x97\xA5"},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"\ufffd"}})", nullptr,
                  "\xEF\xBF\xBD"},
        ParseCase{R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"t","arguments":{"k)" "\xff"
                  R"(":"\ud800 )" "\xff" R"("}}})",
                  nullptr, "t"},
        ParseCase{R"({"jsonrpc":"2.0","method":"ping","x":"\ud800)" "\xff" R"("})", nullptr, ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"notify","params":{"name":"\ud800",")" "\xff"
                  R"(":1}})",
                  nullptr, ""},
        ParseCase{R"({"jsonrpc":"2.0","method":7})",
                  "json: cannot unmarshal number into field method of type string", ""}));

// Covers a batch array, bare scalars, null, empty text, a cut-off object and an object followed by
// more text. Just the refusal is checked, as the wording is left open here.
TEST(Parse, RefusesWhatIsNotOneObject) {
  for (const char* body : {R"([{"jsonrpc":"2.0","method":"ping"}])", "7", "\"x\"", "null", "",
                           "{", R"({"jsonrpc":"2.0","method":"ping"} x)"}) {
    auto env = Parse(body);
    EXPECT_FALSE(env) << body;
  }
}

TEST(Parse, KeepsIdAndParamsRaw) {
  // The blanks around the id and those inside the params are there to show where raw text is
  // trimmed and where it is kept.
  std::string body = R"({"jsonrpc":"2.0","id": "a\"b" ,"method":"tools/call","params":{"name":"t", "arguments":{"k":[1, 2]}}})";
  auto env = Parse(body);
  ASSERT_TRUE(env) << env.error().message();
  // The id keeps its quotes and its escape but loses the blanks around it. It is JSON text and not
  // the decoded value, so it can be put back into a message unchanged.
  EXPECT_EQ(env->ID, R"("a\"b")");
  // The blanks inside the params survive, so this is a piece of the original body and not JSON
  // written anew.
  EXPECT_EQ(env->Params, R"({"name":"t", "arguments":{"k":[1, 2]}})");
  EXPECT_EQ(env->Method, "tools/call");
  EXPECT_EQ(env->JSONRPC, "2.0");
}

// Reads the name from an envelope filled in by hand, without Parse. The same strict rules apply as
// in the table above, but a breach gives an empty name here and no error, so a caller cannot tell
// a bad call from another method.
TEST(ToolName, EmptyUnlessAWellFormedToolsCall) {
  struct Case {
    const char* method;
    const char* params;
    const char* want;
  } cases[] = {
      {"tools/call", R"({"name":"x"})", "x"},
      {"tools/list", R"({"name":"x"})", ""},
      {"tools/call", "", ""},
      {"tools/call", "null", ""},
      {"tools/call", R"({"Name":"y"})", ""},
      {"tools/call", R"({"name":"x","NAME":"z"})", ""},
      {"tools/call", R"({"name":"x","name":"z"})", ""},
      {"tools/call", R"({"name":"x","arguments":"s"})", ""},
      {"tools/call", R"({"name":1})", ""},
      {"tools/call", R"({"name":"x\ud800"})", ""},
      {"tools/call", R"({"na)" "\xff" R"(me":"y","name":"x"})", ""},
  };
  for (const auto& c : cases) {
    Envelope env;
    env.Method = c.method;
    env.Params = c.params;
    // Makes sure that no stored name is there to answer from, so the next line has to read Params.
    EXPECT_FALSE(env.ParsedToolName);
    EXPECT_EQ(env.ToolName(), c.want) << c.method << " " << c.params;
  }
}

TEST(ToolName, TakenFromParseWhenPresent) {
  Envelope env;
  env.Method = "tools/call";
  env.Params = R"({"name":"x"})";
  // Differs from the name in Params on purpose: getting "kept" back shows that a stored name is
  // used without reading the params again.
  env.ParsedToolName = "kept";
  EXPECT_EQ(env.ToolName(), "kept");
}

TEST(ParseResponse, TakesAnswersAndRefusesEverythingElse) {
  struct Case {
    const char* body;
    const char* error;  // nullptr when it is a response
    // Looked at only for bodies that parse. The default lets rows with a result, and refused ones,
    // leave it out.
    bool is_error = false;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", nullptr},
      {R"({"jsonrpc":"2.0","id":"s-1","result":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":-1.5e3,"error":{"code":-1,"message":"declined"}})", nullptr, true},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", nullptr, true},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"extra":[1,2]})", nullptr},
      {R"({"jsonrpc":"2.\u0030","id":1,"result":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"method":"ping"})", "a response has no method"},
      {R"({"jsonrpc":"2.0","id":1})", "a response has exactly one of result and error"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})",
       "a response has exactly one of result and error"},
      {R"({"jsonrpc":"2.0","id":1,"error":"no"})", "response error must be object"},
      {R"({"jsonrpc":"2.0","result":{}})", "response id required"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", "response id must be string or number"},
      {R"({"jsonrpc":"2.0","id":{},"result":{}})", "response id must be string or number"},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", "jsonrpc version != 2.0"},
      {R"({"id":1,"result":{}})", "jsonrpc version != 2.0"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"Result":{}})",
       "member \"Result\" is \"result\" in another letter case"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", "duplicate member \"id\""},
      {R"({"jsonrpc":"2.0","id":"s)" "\xff" R"(","result":{}})", "member \"id\" is not valid UTF-8"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"\udc00":1})",
       "member name \"\xEF\xBF\xBD\" is not valid UTF-8"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"t":"\ud800)" "\xff" R"("}})", nullptr},
  };
  for (const auto& c : cases) {
    // The parsed response points into this copy, which the address comparison below relies on.
    std::string body = c.body;
    auto r = ParseResponse(body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->IsError, c.is_error) << c.body;
      EXPECT_EQ(r->RawBody.data(), body.data());
      // A response is never a request: Parse still refuses it.
      EXPECT_FALSE(Parse(body)) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
  // Outside the table because just the refusal matters: an array, and an object whose closing
  // brace is missing.
  EXPECT_FALSE(ParseResponse("[]"));
  EXPECT_FALSE(ParseResponse(R"({"jsonrpc":"2.0","id":1,"result":{})"));
}

TEST(ParseServerMessage, JudgesRequestsRelaysTheRestRefusesWhatReadsTwoWays) {
  using Kind = ServerMessage::Kind;
  struct Case {
    std::string data;
    Kind kind;
    const char* method = "";  // of a request
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage","params":{}})",
       Kind::kRequest, "sampling/createMessage"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","x":1,"x":2})", Kind::kRequest,
       "notifications/progress"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", Kind::kOther},
      {R"({"jsonrpc":"2.0","id":"\u00e9","error":{"code":1,"message":"\ud800"},"e":1,"e":2})",
       Kind::kOther},
      {R"({"jsonrpc":"2.0","id":1,"result":{"t":")" "\xff" R"("}})", Kind::kOther},
      {"hello", Kind::kOther},
      {"[1,2]", Kind::kOther},
      {R"({"progress":1})", Kind::kOther},
      // Read as two different messages by two readers, or not readable exactly at all.
      {R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage","Method":"ping"})",
       Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s5","method":"ping","method":"sampling/createMessage"})",
       Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s5","METHOD":"sampling/createMessage"})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s5","method":"sampling/)" "\xff" R"(createMessage"})",
       Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s5","method":"sampling/createMessage\ud800"})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s)" "\xff" R"(","method":"ping"})", Kind::kAmbiguous},
      {R"({"jsonrpc":"1.0","method":"sampling/createMessage"})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","method":7})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","met)" "\xff" R"(hod":"sampling/createMessage","id":1,"result":{}})",
       Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"Result":{}})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":1,"error":{},"ERROR":{}})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"re\u017fult":{}})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0","id":"s5","\u212Aey":1,"m\u0065thod":"ping"})", Kind::kRequest, "ping"},
      {R"({"jsonrpc":"2.0","id":"\udc00","result":{}})", Kind::kAmbiguous},
      {R"({"jsonrpc":"2.0\ud800","id":1,"result":{}})", Kind::kAmbiguous},
  };
  for (const auto& c : cases) {
    // The message is read from the row itself, which outlives the result, so the address
    // comparison below is valid.
    const ServerMessage m = ParseServerMessage(c.data);
    EXPECT_EQ(m.kind, c.kind) << c.data << ": " << m.reason;
    // The envelope is there for requests and for no other kind, so code that uses it has to check
    // the kind or the envelope first.
    EXPECT_EQ(m.envelope.has_value(), c.kind == Kind::kRequest) << c.data;
    // A reason is given for ambiguous messages alone; an empty one goes with both other kinds.
    EXPECT_EQ(m.reason.empty(), c.kind != Kind::kAmbiguous) << c.data;
    if (m.envelope) {
      EXPECT_EQ(m.envelope->Method, c.method);
      // As with Parse, the raw body is a view into the input and not a copy.
      EXPECT_EQ(m.envelope->RawBody.data(), c.data.data());
    }
  }
}

// The length pins each fixed body without repeating its text. With a six-character code such as
// -32700 the JSON around the message takes 54 bytes, so body_too_large with its 14 characters
// gives 68 and origin_not_allowed with 18 gives 72. Changing a message or code to one of another
// length means changing the number here.
TEST(ErrorReplies, BodiesHaveTheirExactLengths) {
  struct Case {
    ErrorReply reply;
    size_t length;
  } cases[] = {{kRateLimited, 66},     {kBodyTooLarge, 68},       {kReadBody, 63},
               {kUnauthorized, 66},    {kParseError, 65},         {kPolicyDenied, 67},
               {kNoRoute, 62},         {kUpstreamInvalid, 70},    {kUpstreamUnreachable, 74},
               {kUpstreamTooLarge, 72}, {kUpstreamRead, 67},      {kOriginNotAllowed, 72}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.body.size(), c.length) << c.reply.message;
    // The reply's separate message has to be the one in its body. The closing quote and braces are
    // part of the search, so the message must be complete and the last member.
    EXPECT_NE(c.reply.body.find(std::string("\"message\":\"") + std::string(c.reply.message) + "\"}}"),
              std::string_view::npos);
  }
  // The frame for a cut-off event stream is held to its size alone; its text is not compared here.
  EXPECT_EQ(kSSETruncatedFrame.size(), 88u);
}

}  // namespace
}  // namespace halyx::mcp
