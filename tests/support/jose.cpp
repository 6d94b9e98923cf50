/*
 * Runs a Node script as a child process to make keys and tokens, and turns its JSON output into a
 * JoseOutput. A failed run or output that is not a JSON object comes back as text in the error
 * field, so callers check that first.
 */
#include "support/jose.h"

#include <cstdlib>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/process.h"

namespace halyx::testsupport {

namespace {

// A non-empty environment variable wins over the path compiled in.
std::string sourceDir() {
  const char* env = std::getenv("HALYX_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : HALYX_TEST_SOURCE_DIR;
}

std::string script() { return sourceDir() + "/tests/npm/jose_tokens.mjs"; }

}  // namespace

// Looks for the package on disk before starting node, so a missing install is reported without a
// child process.
std::string JoseUnavailable() {
  if (!std::filesystem::exists(sourceDir() + "/tests/npm/node_modules/jose/package.json")) {
    return "jose is not installed in tests/npm (run scripts/bootstrap)";
  }
  ProcessResult r = RunProcess("node", {"--version"});
  if (r.status != 0) return "node is not available: " + r.start_error + r.err;
  return "";
}

JoseOutput RunJose(const std::string& request) {
  ProcessOptions opts;
  opts.stdin_data = request;
  opts.timeout = std::chrono::seconds(60);
  ProcessResult r = RunProcess("node", {script()}, opts);
  JoseOutput out;
  if (r.status != 0) {
    out.error = "jose_tokens.mjs failed (" + std::to_string(r.status) + "): " + r.start_error + r.err;
    return out;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  if (ec || !v.is_object()) {
    out.error = "jose_tokens.mjs wrote no JSON: " + r.out;
    return out;
  }
  // The key set is serialized again so that callers get it as document text.
  out.jwks = boost::json::serialize(v.at("jwks"));
  for (const auto& [name, token] : v.at("tokens").as_object()) {
    out.tokens[std::string(name)] = std::string(token.as_string());
  }
  return out;
}

}  // namespace halyx::testsupport
