#include "proxy/authn.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/key_store.h"
#include "base/base64.h"

namespace halyx::proxy {
namespace {

TEST(Authn, ExtractAuthHeader) {
  struct Case {
    std::string value, scheme;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "Bearer", std::nullopt},
      {"   ", "Bearer", std::nullopt},
      {"Bearer", "Bearer", std::nullopt},
      {"Bearer ", "Bearer", std::nullopt},
      {"Bearer   ", "Bearer", std::nullopt},
      {"Basic abc", "Bearer", std::nullopt},
      {"Bearerabc", "Bearer", std::nullopt},
      {"Bearer\tabc", "Bearer", std::nullopt},
      {"bearer abc", "Bearer", "abc"},
      {"BeArEr   abc  ", "Bearer", "abc"},
      {" Bearer a b ", "Bearer", "a b"},
      {"Token abc", "token", "abc"},
      {"  whole value  ", "", "whole value"},
      {"Bearer abc", "", "Bearer abc"},
      {"\t", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extractAuthHeader(c.value, c.scheme);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want)
        << "value=[" << c.value << "] scheme=[" << c.scheme << "]";
  }
}

TEST(Authn, LooksLikeJWT) {
  auto jwt = [](std::string header, size_t payloadLen = 80) {
    return base::EncodeBase64URL(header) + "." + std::string(payloadLen, 'p') + ".sig";
  };
  const std::string ok = jwt(R"({"alg":"RS256","typ":"JWT"})");
  ASSERT_GE(ok.size(), 100u);
  // 99 bytes, otherwise well formed.
  const std::string hdr = base::EncodeBase64URL(R"({"alg":"RS256"})");
  const std::string short99 = hdr + "." + std::string(99 - hdr.size() - 5, 'p') + ".sig";
  ASSERT_EQ(short99.size(), 99u);
  struct Case {
    std::string name, cred;
    bool want;
  };
  const std::vector<Case> cases = {
      {"well formed", ok, true},
      {"99 bytes", short99, false},
      {"100 bytes", hdr + "." + std::string(100 - hdr.size() - 5, 'p') + ".sig", true},
      {"two pieces", base::EncodeBase64URL(R"({"alg":"RS256"})") + "." + std::string(100, 'p'), false},
      {"four pieces", ok + ".x", false},
      {"empty piece", jwt(R"({"alg":"RS256"})", 0), false},
      {"padding", base::EncodeBase64URL(R"({"alg":"RS256"})") + "=." + std::string(100, 'p') + ".s",
       false},
      {"standard alphabet", jwt(R"({"alg":"RS256"})") + "+", false},
      {"non-ASCII", jwt(R"({"alg":"RS256"})") + "\xc3\xa9", false},
      {"header not base64url", "!!!!" + ok.substr(4), false},
      {"header not JSON", jwt("alg: RS256, definitely not json"), false},
      {"header an array", jwt(R"(["alg","RS256"])"), false},
      {"alg a number", jwt(R"({"alg":256})"), false},
      {"alg empty", jwt(R"({"alg":""})"), false},
      {"no alg", jwt(R"({"typ":"JWT"})"), false},
      {"API key", "halyx_live_0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeJWT(c.cred), c.want) << c.name;
}

TEST(Authn, Challenge) {
  const std::string md = "https://gw.example/.well-known/oauth-protected-resource/mcp";
  struct Case {
    std::string url, result, want;
    std::vector<std::string> scopes = {};
  };
  const std::vector<Case> cases = {
      {md, "missing", "Bearer realm=\"halyx\", resource_metadata=\"" + md + "\""},
      {md, "expired",
       "Bearer realm=\"halyx\", resource_metadata=\"" + md + "\", error=\"invalid_token\""},
      {"", "expired", "Bearer realm=\"halyx\", error=\"invalid_token\""},
      {"", "invalid", "Bearer realm=\"halyx\", error=\"invalid_token\""},
      {"", "bad_issuer", "Bearer realm=\"halyx\", error=\"invalid_token\""},
      {"", "bad_audience", "Bearer realm=\"halyx\", error=\"invalid_token\""},
      {"", "insufficient_scope", "Bearer realm=\"halyx\", error=\"insufficient_scope\""},
      {"", "missing", "Bearer realm=\"halyx\""},
      {"", "something else", "Bearer realm=\"halyx\""},
      // The scopes a token needs come last, space-joined, and only with insufficient_scope.
      {md, "insufficient_scope",
       "Bearer realm=\"halyx\", resource_metadata=\"" + md +
           "\", error=\"insufficient_scope\", scope=\"mcp tools.read\"",
       {"mcp", "tools.read"}},
      {"", "insufficient_scope", "Bearer realm=\"halyx\", error=\"insufficient_scope\", scope=\"a\\\"b\"",
       {"a\"b"}},
      {"", "expired", "Bearer realm=\"halyx\", error=\"invalid_token\"", {"mcp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildWWWAuthenticate(c.url, c.result, c.scopes), c.want) << c.result;
  }
  EXPECT_EQ(authResultFromErr(base::Error(auth::ErrKeyExpired)), "expired");
  EXPECT_EQ(authResultFromErr(base::Error(auth::ErrKeyInvalid)), "invalid");
  EXPECT_EQ(authResultFromErr(base::Error(auth::ErrKeyMissing)), "invalid");
}

TEST(Authn, Base64URLIsStrict) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    EXPECT_EQ(base::DecodeBase64URL(base::EncodeBase64URL(s)).value_or("?"), s);
  }
  EXPECT_EQ(base::EncodeBase64URL("\xfb\xff"), "-_8");
  for (std::string bad : {"Zg=", "Zg==", "Z", "Zh", "a+b/", "ab c"}) {
    EXPECT_FALSE(base::DecodeBase64URL(bad)) << bad;
  }
}

}  // namespace
}  // namespace halyx::proxy
