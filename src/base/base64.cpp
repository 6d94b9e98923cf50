/*
 * Converts between raw bytes and base64url text by passing bits through a small accumulator.
 * Encoding takes in 8 bits per byte and drains 6 per character; decoding does the reverse. Both
 * mask off bits already written, so the accumulator stays small for input of any length.
 */
#include "base/base64.h"

#include <cstdint>

namespace halyx::base {
namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeURLChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kURLAlphabet[acc >> bits & 63];
    }
    acc &= (1u << bits) - 1;
  }
  // One or two leftover bytes leave 2 or 4 bits, filled up with zeros on the right: the byte 0x41
  // gives "QQ".
  if (bits > 0) out += kURLAlphabet[acc << (6 - bits) & 63];
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return Fail("illegal base64url data at input byte {}", text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = decodeURLChar(text[i]);
    if (v < 0) return Fail("illegal base64url data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
      acc &= (1u << bits) - 1;
    }
  }
  // "QR" leaves a 1 in the unused bits and fails, while "QQ" decodes to "A". Empty text keeps acc
  // at 0, so size() - 1 is not reached for it.
  if (acc != 0) return Fail("illegal base64url data at input byte {}", text.size() - 1);
  return out;
}

}  // namespace halyx::base
