// The two formats around API keys: the plain key handed to clients ("halyx_live_" and 32 lower-case
// hex digits) and the argon2id hash string stored in the configuration
// ("argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>", unpadded standard base64, no leading "$").
// All functions are thread-safe; HashKey and VerifyHash are CPU- and memory-heavy (one argon2id
// derivation each) and must not run on an I/O thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halyx::keyhash {

inline constexpr std::string_view kPlainKeyPrefix = "halyx_live_";
// Prefix plus 32 hex digits.
inline constexpr size_t kPlainKeyLength = 43;

// Parameters HashKey writes.
inline constexpr uint32_t kHashMemoryKiB = 65536;
inline constexpr uint32_t kHashPasses = 3;
inline constexpr uint8_t kHashParallelism = 2;
inline constexpr size_t kHashSaltBytes = 16;
inline constexpr size_t kHashKeyBytes = 32;

// A hash string taken apart.
struct ParsedHash {
  uint32_t memory = 0;   // KiB (m)
  uint32_t time = 0;     // passes (t)
  uint8_t threads = 0;   // parallelism (p)
  std::string salt;      // raw bytes
  std::string key;       // raw bytes of the stored derived key
  uint32_t key_len = 0;  // key.size(); the length asked of the derivation
};

// A new plain key: the prefix and 16 bytes of secure randomness as lower-case hex. Fails only when
// the random source fails.
base::Result<std::string> NewPlainKey();

// A new hash string for `plain` with a fresh 16-byte salt and the default parameters.
base::Result<std::string> HashKey(std::string_view plain);

// HashKey with other parameters (within CheckBounds for the store to accept the result).
base::Result<std::string> HashKeyWith(std::string_view plain, uint32_t memoryKiB, uint32_t passes,
                                      uint8_t parallelism);

// Takes a hash string apart. Error messages (exact):
//   expected argon2id$v=19$m=...,t=...,p=...$salt$key
//   invalid argon2id params
//   invalid argon2id param "<name>": strconv.ParseUint: parsing "<value>": invalid syntax
//                                                         (or: value out of range)
//   argon2id parallelism too large
//   unknown argon2id param "<name>"
//   argon2id params m, t, and p are required
//   salt: illegal base64 data at input byte <n>      key: illegal base64 data at input byte <n>
//   salt and key must be non-empty
//   key is too large
base::Result<ParsedHash> ParseHash(std::string_view hash);

// Sane ranges for the parameters of a configured hash, so that one hash string cannot make every
// check exhaust memory or time. HashKey's parameters lie well inside them.
inline constexpr uint32_t kMaxMemoryKiB = 262144;  // 256 MiB
inline constexpr uint32_t kMaxPasses = 10;
inline constexpr uint32_t kMaxParallelism = 16;
inline constexpr size_t kMinSaltBytes = 8;
inline constexpr size_t kMaxSaltBytes = 64;
inline constexpr size_t kMinKeyBytes = 16;
inline constexpr size_t kMaxKeyBytes = 64;

// Checks a parsed hash against the ranges above (memory also at least 8 KiB per lane, as argon2
// requires). Messages name the parameter and its range, e.g.
//   argon2id memory 1048576 KiB outside 16..262144
base::Status CheckBounds(const ParsedHash& hash);

// ParseHash, then CheckBounds: what configuration validation and the key store accept.
base::Result<ParsedHash> ParseBoundedHash(std::string_view hash);

// Derives argon2id from `plain` with the hash's salt and parameters and compares the result with
// the stored key in constant time. False also when the derivation itself fails (for example
// parameters libargon2 refuses, such as m below 8*p).
bool VerifyHash(const ParsedHash& hash, std::string_view plain);

// Unpadded standard base64 (exposed for tests and the key commands).
std::string EncodeBase64Raw(std::string_view bytes);
// Go-style errors: "illegal base64 data at input byte <n>"; padding characters are refused.
base::Result<std::string> DecodeBase64Raw(std::string_view text);

}  // namespace halyx::keyhash
