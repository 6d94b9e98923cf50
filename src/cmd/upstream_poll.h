// The one check of an upstream that `upstream ping` and the doctor share: a poll of its MCP
// endpoint (the gateway's URL rule) with the refresher's handshake, so the check reports what the
// gateway itself would reach.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace halyx::cmd {

struct pingResult {
  std::string endpoint;
  std::vector<std::string> tools;  // names, in the order the pages gave them
  std::chrono::steady_clock::duration latency{};  // until the first tool list's head arrived
};

// Polls the upstream at `baseURL` within `limit` (the whole handshake included). Errors: "http
// <code>" for a refused status, else the poll's own message.
base::Result<pingResult> pingToolsList(const std::string& baseURL,
                                       std::chrono::steady_clock::duration limit);

}  // namespace halyx::cmd
