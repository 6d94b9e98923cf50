/*
 * Checks how a test message and a caller identity are made from plain text options. A message is
 * either composed from a method and tool or read from a file, and both ways end in the same
 * envelope parser, whose errors are passed on.
 */
#include "policy/synth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace halyx::policy {
namespace {

TEST(SynthTest, Envelopes) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"tools/call", "read_file"},
       R"({"id":"test","jsonrpc":"2.0","method":"tools/call","params":{"name":"read_file","arguments":{}}})"},
      {{"ping", ""}, R"({"id":"test","jsonrpc":"2.0","method":"ping","params":null})"},
      {{"ping", "ignored"}, R"({"id":"test","jsonrpc":"2.0","method":"ping","params":null})"},
      {{"tools/call", "a<b\"&"},
       R"({"id":"test","jsonrpc":"2.0","method":"tools/call","params":{"name":"a\u003cb\"\u0026","arguments":{}}})"},
  };
  for (const auto& [in, want] : cases) {
    auto m = synthEnvelope(in.first, in.second, "");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->body, want);
    EXPECT_EQ((*m)->env.RawBody, want);
    EXPECT_EQ((*m)->env.Method, in.first);
  }
  auto m = synthEnvelope("tools/call", "a<b\"&", "");
  // Decoding undoes the escaping, so rules see the name as it was typed.
  EXPECT_EQ((*m)->env.ToolName(), "a<b\"&");
}

TEST(SynthTest, ToolRequiredForToolCalls) {
  auto m = synthEnvelope("tools/call", "", "");
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrToolRequired));
  EXPECT_EQ(m.error().message(), "--tool is required when --method=tools/call");
}

TEST(SynthTest, EmptyMethodFailsToParse) {
  auto m = synthEnvelope("", "", "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "method required");
}

// Once a path is given, the method and tool arguments are ignored: the envelope holds the file's
// "x", not "other".
TEST(SynthTest, BodyFromFile) {
  // A writable array, because mkstemp replaces the X characters in place with the real name.
  char path[] = "/tmp/halyx-synth-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})";
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  auto m = synthEnvelope("ping", "other", path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->env.RawBody, body);
  EXPECT_EQ((*m)->env.ToolName(), "x");

  // The temporary stream truncates the file and closes it at the end of this statement, so the new
  // text is on disk before it is read.
  std::ofstream(path) << R"({"jsonrpc":"1.0","method":"ping"})";
  m = synthEnvelope("ping", "", path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "jsonrpc version != 2.0");
  // Removed before the last case, which needs a path that does not exist.
  unlink(path);

  m = synthEnvelope("ping", "", path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), std::string("open ") + path + ": no such file or directory");
}

// With all four fields empty there is no identity at all; one non-empty field is enough to create
// one.
TEST(SynthTest, Identity) {
  EXPECT_FALSE(synthIdentity("", "", "", ""));
  // Lists are split at commas, trimmed, and blank items dropped, so this leaves "ops" and "dev".
  auto id = synthIdentity("", "", "", " ops, ,dev");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_TRUE(id->Scopes.empty());
  // Trimming covers the no-break space and the tab as well as plain spaces.
  id = synthIdentity("alice", "cli", "\u00a0read\t,write ,,", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Subject, "alice");
  EXPECT_EQ(id->ClientID, "cli");
  EXPECT_EQ(id->Scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(synthIdentity("", "client", "", ""));
}

}  // namespace
}  // namespace halyx::policy
