#include "audit/entry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"

namespace halyx::audit {

namespace {

std::atomic<uint64_t> g_fallback_counter{0};

// Bumped in a forked child, so that it never hands out random bytes its parent also holds.
std::atomic<uint64_t> g_fork_generation{0};
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });

// Event IDs take their 128 bits from a per-thread buffer filled from the secure random source in
// bulk: one RAND_bytes call (and its fork check) for 256 IDs instead of one per audit line.
struct RandomBuffer {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;
  uint64_t generation = 0;

  bool Take(unsigned char* out, size_t n) {
    const uint64_t g = g_fork_generation.load(std::memory_order_relaxed);
    if (used + n > sizeof bytes || generation != g) {
      if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
      used = 0;
      generation = g;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes handed out are not kept.
    OPENSSL_cleanse(bytes + used, n);
    used += n;
    return true;
  }
};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Key literals carry their opening comma so the hot path appends each in one step.
void appendString(std::string& out, std::string_view key_with_comma, std::string_view v) {
  out.append(key_with_comma);
  base::json::AppendString(out, v, true);
}

void appendOptional(std::string& out, std::string_view key_with_comma, std::string_view v) {
  if (!v.empty()) appendString(out, key_with_comma, v);
}

size_t sizeHint(const Entry& e, std::string_view event_id) {
  // Fixed keys and punctuation of a full line, plus the variable parts unescaped.
  return 360 + event_id.size() + e.SessionID.size() + e.Principal.size() + e.Method.size() +
         e.ToolName.size() + e.Direction.size() + e.Action.size() + e.RuleID.size() +
         e.AuthKeyID.size() + e.AuthResult.size() + e.OAuthClientID.size() +
         e.OAuthClientName.size() + e.Scopes.size() + e.ErrorKind.size() + e.ReplyAction.size() +
         e.ReplyRuleID.size() + e.RateLimitStore.size();
}

}  // namespace

void AppendJSON(std::string& out, const Entry& e) { AppendJSON(out, e, e.EventID, e.TS); }

void AppendJSON(std::string& out, const Entry& e, std::string_view event_id, base::Time ts) {
  out.reserve(out.size() + sizeHint(e, event_id));
  appendString(out, "{\"event_id\":", event_id);
  out.append(",\"ts\":\"");
  out.append(base::FormatRFC3339Nano(ts.UTC()));
  out.push_back('"');
  appendOptional(out, ",\"session_id\":", e.SessionID);
  appendOptional(out, ",\"principal\":", e.Principal);
  appendString(out, ",\"method\":", e.Method);
  appendOptional(out, ",\"tool_name\":", e.ToolName);
  appendOptional(out, ",\"direction\":", e.Direction);
  appendString(out, ",\"action\":", e.Action);
  appendOptional(out, ",\"rule_id\":", e.RuleID);
  appendOptional(out, ",\"auth_key_id\":", e.AuthKeyID);
  appendOptional(out, ",\"auth_result\":", e.AuthResult);
  appendOptional(out, ",\"oauth_client_id\":", e.OAuthClientID);
  appendOptional(out, ",\"oauth_client_name\":", e.OAuthClientName);
  appendOptional(out, ",\"scopes\":", e.Scopes);
  out.append(",\"latency_ms\":");
  appendInt(out, e.LatencyMS);
  if (e.ErrorCode != 0) {
    out.append(",\"error_code\":");
    appendInt(out, e.ErrorCode);
  }
  appendOptional(out, ",\"error_kind\":", e.ErrorKind);
  if (e.Stripped != 0) {
    out.append(",\"stripped\":");
    appendInt(out, e.Stripped);
  }
  appendOptional(out, ",\"reply_action\":", e.ReplyAction);
  appendOptional(out, ",\"reply_rule_id\":", e.ReplyRuleID);
  appendOptional(out, ",\"rate_limit_store\":", e.RateLimitStore);
  out.push_back('}');
}

size_t NewEventID(char (&buf)[kMaxEventIDSize], base::Time now) {
  thread_local RandomBuffer random;
  unsigned char raw[16];
  if (!random.Take(raw, sizeof raw)) {
    std::string id = FallbackEventID(now);
    size_t n = std::min(id.size(), sizeof buf);
    id.copy(buf, n);
    return n;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof raw; ++i) {
    buf[2 * i] = kHex[raw[i] >> 4];
    buf[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return 2 * sizeof raw;
}

std::string NewEventID(base::Time now) {
  char buf[kMaxEventIDSize];
  return std::string(buf, NewEventID(buf, now));
}

std::string FallbackEventID(base::Time now) {
  return fmt::format("fallback-{}-{}", now.unix_nanos, g_fallback_counter.fetch_add(1) + 1);
}

}  // namespace halyx::audit
