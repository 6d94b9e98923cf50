// Keys and tokens made by an independent JOSE implementation: the npm package jose, driven through
// tests/npm/jose_tokens.mjs (see the request format there). Needs node and the packages that
// scripts/bootstrap installs; Available() says why not when they are missing.
#pragma once

#include <map>
#include <string>

namespace halyx::testsupport {

struct JoseOutput {
  std::string jwks;                           // the key set document of the published keys
  std::map<std::string, std::string> tokens;  // name -> compact JWS
  std::string error;                          // non-empty when the run failed
};

// Empty when jose can run here, else the reason (for GTEST_SKIP).
std::string JoseUnavailable();

// Runs the generator with `request` (JSON) on its standard input.
JoseOutput RunJose(const std::string& request);

}  // namespace halyx::testsupport
