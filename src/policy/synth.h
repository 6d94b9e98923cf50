// Messages and callers synthesized for the offline policy commands, so they ask the engine exactly
// what the gateway would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/envelope.h"
#include "policy/engine.h"

namespace halyx::policy {

// A "tools/call" message was asked for without naming the tool; commands report it as a usage
// error.
inline const base::Sentinel ErrToolRequired{"--tool is required when --method=tools/call"};

// A parsed message together with the bytes its envelope points into.
struct SynthMessage {
  std::string body;
  mcp::Envelope env;

  SynthMessage() = default;
  SynthMessage(const SynthMessage&) = delete;
  SynthMessage& operator=(const SynthMessage&) = delete;
};

// With a body path: that file, parsed as a client message (method and tool unused). Otherwise
// {"id":"test","jsonrpc":"2.0","method":M,"params":P} with P null, or for "tools/call"
// {"name":T,"arguments":{}} (the tool is then required: ErrToolRequired).
base::Result<std::unique_ptr<SynthMessage>> synthEnvelope(std::string_view method,
                                                          std::string_view tool,
                                                          const std::string& bodyPath);

// No identity when all four are empty; otherwise scopes and groups are cut at commas, trimmed of
// white space, and empty pieces dropped.
std::optional<Identity> synthIdentity(std::string_view subject, std::string_view clientID,
                                      std::string_view scopes, std::string_view groups);

}  // namespace halyx::policy
