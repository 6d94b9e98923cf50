/*
 * Turns plain keys into argon2id hash strings and checks a key against such a string. HashKeyWith
 * draws a fresh salt, derives a key and writes the costs, salt and key as one line separated by
 * "$"; ParseHash takes that line apart, so the two must agree on its layout. ParseBoundedHash adds
 * range checks on the result, and VerifyHash repeats the derivation with the parsed salt and costs
 * and compares. Failures come back as a Result or Status, except in VerifyHash, which answers
 * false.
 */
#include "keyhash/hash.h"

#include <argon2.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"

namespace halyx::keyhash {
namespace {

constexpr std::string_view kFormatError = "expected argon2id$v=19$m=...,t=...,p=...$salt$key";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Empty pieces are kept: "a$$b" gives three parts and an empty input gives one empty part, so
// callers can rely on the count and on at least one element. The views point into `s` and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Unsigned decimal of at most 32 bits, with the error texts operators know from Go's strconv.
base::Result<uint32_t> ParseUint32(std::string_view s) {
  auto syntax = [&] {
    return base::Fail("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(s));
  };
  if (s.empty()) return syntax();
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    // n fits in 32 bits at the start of each round, so this step cannot wrap 64 bits before the
    // check below. For "4294967296", n goes from 429496729 to 4294967296 at the last digit and is
    // refused.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max()) {
      return base::Fail("strconv.ParseUint: parsing {}: value out of range", base::Quote(s));
    }
  }
  return static_cast<uint32_t>(n);
}

// Zero doubles as "not given", which works because ParseParams refuses a zero cost anyway.
struct Params {
  uint32_t m = 0;
  uint32_t t = 0;
  uint32_t p = 0;
};

// Takes the items in any order, but refuses unknown names and empty items, so a trailing comma is
// an error.
base::Result<Params> ParseParams(std::string_view text) {
  Params out;
  for (std::string_view item : Split(text, ',')) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return base::Fail(base::Error("invalid argon2id params"));
    std::string_view name = item.substr(0, eq);
    auto value = ParseUint32(item.substr(eq + 1));
    if (!value) {
      return base::Fail("invalid argon2id param {}: {}", base::Quote(name), value.error().message());
    }
    if (name == "m") {
      out.m = *value;
    } else if (name == "t") {
      out.t = *value;
    } else if (name == "p") {
      // ParseHash narrows p to uint8_t, so a larger value has to stop here: 257 would otherwise
      // turn into 1.
      if (*value > 255) return base::Fail(base::Error("argon2id parallelism too large"));
      out.p = *value;
    } else {
      return base::Fail("unknown argon2id param {}", base::Quote(name));
    }
  }
  if (out.m == 0 || out.t == 0 || out.p == 0) {
    return base::Fail(base::Error("argon2id params m, t, and p are required"));
  }
  return out;
}

// Inverse of kAlphabet: returns the character's index there, or -1. Padding "=" and line breaks
// also give -1, so DecodeBase64Raw refuses them.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64Raw(std::string_view bytes) {
  std::string out;
  // The unpadded length, 4/3 of the input rounded up: 16 bytes need (64 + 2) / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and flooding
  // the higher bits of v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Leftover bytes are filled with zero bits on the right and get no "=". The single byte 0xFF
  // becomes 63 and 48, written "/w".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

base::Result<std::string> DecodeBase64Raw(std::string_view text) {
  auto illegal = [](size_t at) {
    return base::Fail("illegal base64 data at input byte {}", at);
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = DecodeChar(text[i]);
    if (v < 0) return illegal(i);
    // acc holds only bits not yet written out, at most 12 after this shift. For "/w" it reaches 63
    // * 64 + 48 = 4080; the top 8 bits give 0xFF and the 4 left over are dropped at the end.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
      acc &= (1u << bits) - 1;
    }
  }
  // A lone character in the last quantum carries fewer than 8 bits.
  if (text.size() % 4 == 1) return illegal(text.size() - 1);
  return out;
}

base::Result<std::string> NewPlainKey() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return std::string(kPlainKeyPrefix) + base::HexEncode(*bytes);
}

base::Result<std::string> HashKey(std::string_view plain) {
  return HashKeyWith(plain, kHashMemoryKiB, kHashPasses, kHashParallelism);
}

base::Result<std::string> HashKeyWith(std::string_view plain, uint32_t memoryKiB, uint32_t passes,
                                      uint8_t parallelism) {
  auto salt = base::RandomBytes(kHashSaltBytes);
  if (!salt) return base::Fail(salt.error());
  std::array<unsigned char, kHashKeyBytes> key{};
  // The library takes passes before memory, the reverse of this function's own parameters. Both
  // are uint32_t, so a swap would compile and silently change the cost.
  int rc = argon2id_hash_raw(passes, memoryKiB, parallelism, plain.data(), plain.size(),
                             salt->data(), salt->size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::Fail("argon2id: {}", argon2_error_message(rc));
  // The literal v=19 is the Argon2 version the library's raw call uses, and ParseHash accepts no
  // other. fmt prints the uint8_t parallelism as a number, not as a character.
  return fmt::format("argon2id$v=19$m={},t={},p={}${}${}", memoryKiB, passes, parallelism,
                     EncodeBase64Raw(*salt),
                     EncodeBase64Raw(std::string_view(reinterpret_cast<const char*>(key.data()),
                                                      key.size())));
}

base::Result<ParsedHash> ParseHash(std::string_view hash) {
  auto parts = Split(hash, '$');
  // "$" is not in the base64 alphabet, so a well-formed hash splits into exactly five parts. A
  // leading "$" would add an empty first part and be refused.
  if (parts.size() != 5 || parts[0] != "argon2id" || parts[1] != "v=19") {
    return base::Fail(base::Error(std::string(kFormatError)));
  }
  auto params = ParseParams(parts[2]);
  if (!params) return base::Fail(params.error());
  auto salt = DecodeBase64Raw(parts[3]);
  if (!salt) return base::Fail(base::Wrap(salt.error(), "salt: %w"));
  auto key = DecodeBase64Raw(parts[4]);
  if (!key) return base::Fail(base::Wrap(key.error(), "key: %w"));
  if (salt->empty() || key->empty()) return base::Fail(base::Error("salt and key must be non-empty"));
  if (key->size() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Error("key is too large"));
  }
  ParsedHash out;
  out.memory = params->m;
  out.time = params->t;
  out.threads = static_cast<uint8_t>(params->p);
  // Read the size before the key is moved out below; the check above ensures that it fits in 32
  // bits.
  out.key_len = static_cast<uint32_t>(key->size());
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

base::Status CheckBounds(const ParsedHash& h) {
  // Argon2 needs at least 8 KiB per lane, so 4 threads require 32 KiB. Zero threads make this
  // minimum 0 and are caught by the parallelism check further down.
  const uint32_t minMemory = 8 * static_cast<uint32_t>(h.threads);
  if (h.memory < minMemory || h.memory > kMaxMemoryKiB) {
    return base::Fail("argon2id memory {} KiB outside {}..{}", h.memory, minMemory, kMaxMemoryKiB);
  }
  if (h.time < 1 || h.time > kMaxPasses) {
    return base::Fail("argon2id passes {} outside 1..{}", h.time, kMaxPasses);
  }
  if (h.threads < 1 || h.threads > kMaxParallelism) {
    return base::Fail("argon2id parallelism {} outside 1..{}", h.threads, kMaxParallelism);
  }
  if (h.salt.size() < kMinSaltBytes || h.salt.size() > kMaxSaltBytes) {
    return base::Fail("argon2id salt of {} bytes outside {}..{}", h.salt.size(), kMinSaltBytes,
                      kMaxSaltBytes);
  }
  if (h.key.size() < kMinKeyBytes || h.key.size() > kMaxKeyBytes) {
    return base::Fail("argon2id key of {} bytes outside {}..{}", h.key.size(), kMinKeyBytes,
                      kMaxKeyBytes);
  }
  return base::Ok();
}

// Parsing runs no Argon2, so a hash with excessive costs is turned away before memory or time is
// spent on it. VerifyHash does not repeat these checks.
base::Result<ParsedHash> ParseBoundedHash(std::string_view hash) {
  auto parsed = ParseHash(hash);
  if (!parsed) return parsed;
  if (auto st = CheckBounds(*parsed); !st) return base::Fail(st.error());
  return parsed;
}

// The costs come from the hash itself rather than from the current defaults, so existing hashes
// keep verifying after the defaults change. A false result covers both a wrong key and a failed
// derivation.
bool VerifyHash(const ParsedHash& hash, std::string_view plain) {
  if (hash.key.size() != hash.key_len || hash.key_len == 0) return false;
  std::string derived(hash.key_len, '\0');
  int rc = argon2id_hash_raw(hash.time, hash.memory, hash.threads, plain.data(), plain.size(),
                             hash.salt.data(), hash.salt.size(), derived.data(), derived.size());
  if (rc != ARGON2_OK) return false;
  // An ordinary comparison may stop at the first differing byte and reveal through its timing how
  // much matched.
  return base::ConstantTimeEqual(derived, hash.key);
}

}  // namespace halyx::keyhash
