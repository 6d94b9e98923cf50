/*
 * Checks the hashing of API keys with argon2id: making a hash, parsing its stored text, verifying
 * a key against it, and the Base64 and key generation around that. A hash runs through the tests
 * as text, is split by ParseHash into costs, salt and key, and goes in that form to VerifyHash.
 * The expected values come from libargon2's own encoder, so an error made alike in hashing and
 * verifying would still show. The parser's error messages are compared word for word.
 */
#include "keyhash/hash.h"

#include <argon2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::keyhash {
namespace {

// libargon2's own encoder writes the same string with a leading "$".
std::string ReferenceEncoded(uint32_t t, uint32_t m, uint32_t p, std::string_view plain,
                             std::string_view salt, size_t key_len) {
  // The length counts the terminating NUL, which the encoder writes into the buffer.
  size_t len = argon2_encodedlen(t, m, p, static_cast<uint32_t>(salt.size()),
                                 static_cast<uint32_t>(key_len), Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(t, m, p, plain.data(), plain.size(), salt.data(), salt.size(),
                                 key_len, encoded.data(), encoded.size());
  // An EXPECT and not an ASSERT, since the latter returns without a value and does not compile in
  // a function returning a string.
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  // Cuts the string at the NUL; left in, it would make comparisons with a plain hash fail.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

TEST(HashKey, FormatAndRoundTrip) {
  const std::string plain = "halyx_live_0123456789abcdef0123456789abcdef";
  auto hash = HashKey(plain);
  ASSERT_TRUE(hash) << hash.error().message();
  // The 30 characters up to the salt, 22 for a 16-byte salt, one "$" and 43 for a 32-byte key make
  // 96.
  EXPECT_EQ(hash->size(), 96u);
  EXPECT_TRUE(hash->starts_with("argon2id$v=19$m=65536,t=3,p=2$")) << *hash;
  EXPECT_EQ(hash->find('='), hash->find("=19"));  // no padding after the parameters
  // Looks at the key after the last "$". Padded Base64 would end 32 bytes with one "=".
  EXPECT_EQ(hash->substr(hash->rfind('$') + 1).find('='), std::string::npos);

  auto parsed = ParseHash(*hash);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->memory, 65536u);
  EXPECT_EQ(parsed->time, 3u);
  EXPECT_EQ(parsed->threads, 2);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->key.size(), 32u);
  EXPECT_EQ(parsed->key_len, 32u);

  // The stored key is exactly what the reference derivation gives for that salt.
  EXPECT_EQ("$" + *hash, ReferenceEncoded(3, 65536, 2, plain, parsed->salt, 32));
  EXPECT_TRUE(VerifyHash(*parsed, plain));
  // One more character must be enough to fail, so the whole key has to enter the derivation.
  EXPECT_FALSE(VerifyHash(*parsed, plain + "x"));

  auto again = HashKey(plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);  // fresh salt each time
}

TEST(HashKey, KnownAnswer) {
  // argon2id v19, "password" / "somesalt", t=2, m=65536, p=1, 32-byte key.
  const std::string known =
      "argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  // Checks the literal itself against the library first, so a failure further down points to the
  // parser or the verifier and not to the test's data.
  EXPECT_EQ("$" + known, ReferenceEncoded(2, 65536, 1, "password", "somesalt", 32));
  auto parsed = ParseHash(known);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->salt, "somesalt");
  EXPECT_TRUE(VerifyHash(*parsed, "password"));
  EXPECT_FALSE(VerifyHash(*parsed, "Password"));
}

// The costs and lengths have to be taken from the parsed hash and not from the values HashKey
// uses, or hashes stored with other settings would stop verifying.
TEST(VerifyHash, OtherParametersAccepted) {
  struct Case {
    uint32_t t, m, p;
    std::string salt;
    size_t key_len;
  };
  // The last case sits on argon2's lower bounds: 8 KiB of memory for one lane, an 8-byte salt and
  // a 4-byte key.
  const std::vector<Case> cases = {
      {1, 64, 1, "saltsalt", 16},
      {2, 256, 4, "a-longer-salt-value-here", 64},
      {1, 8, 1, "12345678", 4},
  };
  for (const auto& c : cases) {
    std::string encoded = ReferenceEncoded(c.t, c.m, c.p, "secret", c.salt, c.key_len);
    // Drops the leading "$" of the library's form, which ParseHash refuses as a format error.
    auto parsed = ParseHash(encoded.substr(1));
    ASSERT_TRUE(parsed) << encoded << ": " << parsed.error().message();
    EXPECT_EQ(parsed->memory, c.m);
    EXPECT_EQ(parsed->time, c.t);
    EXPECT_EQ(parsed->threads, c.p);
    EXPECT_EQ(parsed->key_len, c.key_len);
    EXPECT_TRUE(VerifyHash(*parsed, "secret")) << encoded;
    EXPECT_FALSE(VerifyHash(*parsed, "secreT")) << encoded;
  }
}

TEST(VerifyHash, ParametersTheDerivationRefusesNeverMatch) {
  // Parses (m below 8*p, 1-byte salt) but argon2id refuses to derive with them.
  for (const char* s : {"argon2id$v=19$m=1,t=1,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                        "argon2id$v=19$m=64,t=1,p=1$cw$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}) {
    // Parsing has to succeed here: the parser checks the form, and argon2's own minimums come into
    // play only in the derivation. The salt "cw" decodes to the single letter "s".
    auto parsed = ParseHash(s);
    ASSERT_TRUE(parsed) << s;
    // A derivation that cannot run counts as no match, so the caller gets false for the right
    // password as well.
    EXPECT_FALSE(VerifyHash(*parsed, "password")) << s;
  }
}

TEST(ParseHash, Errors) {
  const std::string kFormat = "expected argon2id$v=19$m=...,t=...,p=...$salt$key";
  const std::string kSalt = "c29tZXNhbHQ";
  const std::string kKey = "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  // An empty salt or key argument means the default one. The cases with a really empty salt or key
  // therefore spell out the whole string at the end of the table.
  auto with = [&](std::string params, std::string salt = "", std::string key = "") {
    return "argon2id$v=19$" + params + "$" + (salt.empty() ? kSalt : salt) + "$" +
           (key.empty() ? kKey : key);
  };
  struct Case {
    std::string input;
    std::string message;
  };
  // The table goes from the overall form through the parameters to the Base64 parts. 4294967296 is
  // 2^32, one more than 32 bits hold. The t=0 after t=3 replaces it, and zero counts as missing.
  // Base64 errors name the offset within their part: the salt has 11 characters, so an added "="
  // is byte 11. In "c29tZ" the lone fifth character holds just 6 bits, and the error points to the
  // start of that incomplete group, 4.
  const std::vector<Case> cases = {
      {"", kFormat},
      {"$" + with("m=65536,t=3,p=2"), kFormat},
      {"argon2i$v=19$m=65536,t=3,p=2$" + kSalt + "$" + kKey, kFormat},
      {"argon2id$v=16$m=65536,t=3,p=2$" + kSalt + "$" + kKey, kFormat},
      {"argon2id$v=19$m=65536,t=3,p=2$" + kSalt, kFormat},
      {with("m=65536,t=3,p=2") + "$extra", kFormat},
      {with(""), "invalid argon2id params"},
      {with("m=65536,t3,p=2"), "invalid argon2id params"},
      {with("m=65536,t=3,p=2,"), "invalid argon2id params"},
      {with("m=abc,t=3,p=2"),
       "invalid argon2id param \"m\": strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {with("m=,t=3,p=2"),
       "invalid argon2id param \"m\": strconv.ParseUint: parsing \"\": invalid syntax"},
      {with("m=-1,t=3,p=2"),
       "invalid argon2id param \"m\": strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {with("m=+1,t=3,p=2"),
       "invalid argon2id param \"m\": strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {with("m=4294967296,t=3,p=2"),
       "invalid argon2id param \"m\": strconv.ParseUint: parsing \"4294967296\": value out of "
       "range"},
      // The value is parsed before the name is looked at.
      {with("x=y,t=3,p=2"),
       "invalid argon2id param \"x\": strconv.ParseUint: parsing \"y\": invalid syntax"},
      {with("x=1,t=3,p=2"), "unknown argon2id param \"x\""},
      {with("mm=1,t=3,p=2"), "unknown argon2id param \"mm\""},
      {with("m=65536,t=3,p=256"), "argon2id parallelism too large"},
      {with("m=65536,t=3"), "argon2id params m, t, and p are required"},
      {with("m=65536,t=0,p=2"), "argon2id params m, t, and p are required"},
      {with("m=65536,p=2,t=3,t=0"), "argon2id params m, t, and p are required"},
      {with("m=65536,t=3,p=2", kSalt + "="), "salt: illegal base64 data at input byte 11"},
      {with("m=65536,t=3,p=2", "c29t*XNhbHQ"), "salt: illegal base64 data at input byte 4"},
      {with("m=65536,t=3,p=2", "c29tZ"), "salt: illegal base64 data at input byte 4"},
      {with("m=65536,t=3,p=2", "", "CTFh-dXP"), "key: illegal base64 data at input byte 4"},
      {with("m=65536,t=3,p=2", "", kKey + "="), "key: illegal base64 data at input byte 43"},
      {"argon2id$v=19$m=65536,t=3,p=2$$" + kKey, "salt and key must be non-empty"},
      {"argon2id$v=19$m=65536,t=3,p=2$" + kSalt + "$", "salt and key must be non-empty"},
  };
  for (const auto& c : cases) {
    auto got = ParseHash(c.input);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().message(), c.message) << c.input;
  }
}

TEST(ParseHash, LaterItemOverridesAndOrderIsFree) {
  // The second m wins, so memory is 4096 and not 1. 255 is the largest parallelism accepted, as
  // 256 is refused above. "AAAA" is 24 zero bits, a key of three zero bytes, which must not be
  // taken for an empty one.
  auto parsed = ParseHash("argon2id$v=19$p=255,t=9,m=1,m=4096$c29tZXNhbHQ$AAAA");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->memory, 4096u);
  EXPECT_EQ(parsed->time, 9u);
  EXPECT_EQ(parsed->threads, 255);
  EXPECT_EQ(parsed->key, std::string(3, '\0'));
  EXPECT_EQ(parsed->key_len, 3u);
}

TEST(Base64Raw, RoundTripAllLengths) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    std::string enc = EncodeBase64Raw(bytes);
    // Unpadded length, 4n/3 rounded up: one byte gives 2 characters, two give 3 and three give 4.
    EXPECT_EQ(enc.size(), (bytes.size() * 4 + 2) / 3);
    auto dec = DecodeBase64Raw(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
    // The string grows by one byte in each round, so every remainder modulo 3 comes up. The values
    // wrap at 256: 200, 237, 18 and so on, with bytes above 127 among them.
    bytes += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(EncodeBase64Raw("somesalt"), "c29tZXNhbHQ");
  // The bits 111110 111111 1111 make 62, 63 and, filled up with two zero bits, 60. In the standard
  // alphabet these are "+", "/" and "8"; the URL alphabet would give "-" and "_".
  EXPECT_EQ(EncodeBase64Raw("\xfb\xff"), "+/8");
}

TEST(NewPlainKey, Format) {
  auto a = NewPlainKey();
  auto b = NewPlainKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Asserted before the loop below, as substr throws if the key is shorter than the prefix.
  ASSERT_EQ(a->size(), kPlainKeyLength);
  EXPECT_TRUE(a->starts_with(kPlainKeyPrefix));
  // After the prefix the key is lower-case hex; capitals would fail here.
  for (char c : a->substr(kPlainKeyPrefix.size())) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
  }
}

}  // namespace
}  // namespace halyx::keyhash
