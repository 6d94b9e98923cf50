// One audit record and its JSON-lines form, the audit log format (schema version 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace halyx::audit {

// The schema version of the line format, announced by sinks that carry headers.
inline constexpr int kSchemaVersion = 1;

// One audit record. Members are serialised in declaration order; see AppendJSON for which ones
// are left out when empty or zero.
struct Entry {
  std::string EventID{};
  base::Time TS{};  // the zero time means "not set"
  std::string SessionID{};
  std::string Principal{};
  std::string Method{};
  std::string ToolName{};
  std::string Direction{};
  std::string Action{};
  std::string RuleID{};
  std::string AuthKeyID{};
  std::string AuthResult{};
  std::string OAuthClientID{};
  std::string OAuthClientName{};
  std::string Scopes{};
  int64_t LatencyMS = 0;
  int64_t ErrorCode = 0;
  std::string ErrorKind{};
  int64_t Stripped = 0;
  // What the server-to-client policy did to the upstream's reply ("redact"), and by which rule;
  // empty when no rule judged it. Action and RuleID stay the client-to-server decision.
  std::string ReplyAction{};
  std::string ReplyRuleID{};
  // "unavailable" when a rate-limit decision of the request was made without the shared store
  // (its fail-open or fail-closed stand-in); empty otherwise.
  std::string RateLimitStore{};
};

// Appends the entry as one compact JSON object, without the trailing line feed. "event_id", "ts",
// "method", "action" and "latency_ms" are always written; every other key is left out when its
// value is empty or zero. Strings use Go's escaping with "<", ">", "&", U+2028 and U+2029 escaped
// and invalid UTF-8 replaced by U+FFFD; "ts" is RFC 3339 in UTC with up to nine fraction digits.
// Appending into a reused buffer allocates nothing once the buffer has grown to a line's size.
void AppendJSON(std::string& out, const Entry& e);

// As AppendJSON, with the event ID and time given apart from the entry (the writer fills them in
// without copying the entry).
void AppendJSON(std::string& out, const Entry& e, std::string_view event_id, base::Time ts);

// Upper bound of the event ID's length (a fallback ID is the long form).
inline constexpr size_t kMaxEventIDSize = 64;

// A new event identifier: 32 lower-case hexadecimal digits from the secure random source, or,
// when that fails, FallbackEventID(now).
std::string NewEventID(base::Time now);
// Writes a new event identifier into buf and returns its length.
size_t NewEventID(char (&buf)[kMaxEventIDSize], base::Time now);
// "fallback-<unix nanoseconds>-<n>", n being the next value of a process-wide counter (first 1).
std::string FallbackEventID(base::Time now);

}  // namespace halyx::audit
