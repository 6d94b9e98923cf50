// The Redis reply parser over bytes as a server might send them. Oracles: a parsed reply consumes
// a prefix of the input, the same prefix alone parses to the same reply, and every shorter prefix
// asks for more bytes (or is refused for a line over the limit); the reply written back in RESP
// parses to an equal reply consuming all of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "net/redis.h"

namespace {

using halyx::net::RedisReply;

bool same(const RedisReply& a, const RedisReply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

void encode(const RedisReply& r, std::string& out) {
  switch (r.type) {
    case RedisReply::Type::kStatus: out += '+' + r.str + "\r\n"; break;
    case RedisReply::Type::kError: out += '-' + r.str + "\r\n"; break;
    case RedisReply::Type::kInteger: out += fmt::format(":{}\r\n", r.integer); break;
    case RedisReply::Type::kBulk:
      out += fmt::format("${}\r\n", r.str.size()) + r.str + "\r\n";
      break;
    case RedisReply::Type::kNil: out += "$-1\r\n"; break;
    case RedisReply::Type::kArray:
      out += fmt::format("*{}\r\n", r.elements.size());
      for (const auto& e : r.elements) encode(e, out);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t consumed = 0;
  auto r = halyx::net::ParseRedisReply(in, consumed);
  if (!r || !*r) return 0;
  const RedisReply& reply = **r;
  if (consumed == 0 || consumed > in.size()) std::abort();

  size_t again = 0;
  auto exact = halyx::net::ParseRedisReply(in.substr(0, consumed), again);
  if (!exact || !*exact || again != consumed || !same(**exact, reply)) std::abort();
  // Prefixes: each one short of the whole reply, and a spread of shorter ones.
  for (size_t cut = consumed; cut-- > 0;) {
    size_t unused = 0;
    auto part = halyx::net::ParseRedisReply(in.substr(0, cut), unused);
    if (part ? part->has_value() : part.error().message() != "redis: reply line too long") {
      std::abort();
    }
    if (cut > 64) cut -= cut / 16;
  }

  std::string wire;
  encode(reply, wire);
  size_t used = 0;
  auto back = halyx::net::ParseRedisReply(wire, used);
  if (!back || !*back || used != wire.size() || !same(**back, reply)) std::abort();
  return 0;
}
