// Client messages: the JSON-RPC envelope, the tool name inside it, and client responses; and the
// same bytes as an upstream's event-stream data. Oracles: what the envelope points at lies in the
// body; what Parse read is valid UTF-8; a message Parse takes is a request to the relay, one
// ParseResponse takes is relayed as it is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "mcp/envelope.h"

namespace {

bool utf8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, width] = halyx::base::DecodeRune(s);
    if (rune < 0) return false;
    s.remove_prefix(static_cast<size_t>(width));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = halyx::mcp::ServerMessage::Kind;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const halyx::mcp::ServerMessage msg = halyx::mcp::ParseServerMessage(body);
  if (msg.envelope.has_value() != (msg.kind == Kind::kRequest)) std::abort();
  if (auto env = halyx::mcp::Parse(body)) {
    if (msg.kind != Kind::kRequest || msg.envelope->Method != env->Method) std::abort();
    if (!utf8(env->JSONRPC) || !utf8(env->Method) || !utf8(env->ToolName())) std::abort();
    // What the envelope points at lies inside the body.
    auto inside = [&](std::string_view part) {
      return part.empty() ||
             (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
    };
    if (!inside(env->ID) || !inside(env->Params)) std::abort();
    // The name decoded while validating and the one decoded afresh agree.
    const std::string parsed = env->ToolName();
    env->ParsedToolName.reset();
    if (env->ToolName() != parsed) std::abort();
  }
  if (halyx::mcp::ParseResponse(body) && msg.kind != Kind::kOther) std::abort();
  return 0;
}
