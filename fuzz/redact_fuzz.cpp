// Redaction of a body: a pattern, a replacement template and the body, one per line of the input
// (the body runs to the end). Oracles: a body the pattern does not match comes back unchanged; the
// templates "$0" and "${0}" give the body back; a plain template agrees with RE2's own global
// replace on valid UTF-8; a policy engine with that redaction rule rewrites the body the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/async.h"
#include "config/config.h"
#include "mcp/envelope.h"
#include "policy/engine.h"
#include "policy/regex.h"

namespace {

using namespace halyx;

// Valid UTF-8 without surrogates, where both engines step over runes alike.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      r = (r << 6) | (d & 0x3f);
    }
    constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::string viaEngine(std::string_view pattern, std::string_view tmpl, std::string_view body) {
  config::Rule rule;
  rule.ID = "r";
  rule.Action = "redact";
  rule.Redact.push_back({"", std::string(pattern), std::string(tmpl)});
  auto engine = policy::NewEngineWithPolicy("allow", {rule});
  if (!engine) std::abort();  // the pattern compiled on its own
  mcp::Envelope env;
  env.JSONRPC = "2.0";
  env.Method = "tools/list";
  env.RawBody = body;
  auto d = base::RunSync((*engine)->Evaluate("p", env, "", nullptr));
  if (d.Action != "redact" || !d.MutatedBody) std::abort();
  return *d.MutatedBody;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl1 = in.find('\n');
  if (nl1 == std::string_view::npos) return 0;
  const size_t nl2 = in.find('\n', nl1 + 1);
  if (nl2 == std::string_view::npos) return 0;
  const std::string_view pattern = in.substr(0, nl1);
  const std::string_view tmplText = in.substr(nl1 + 1, nl2 - nl1 - 1);
  const std::string_view body = in.substr(nl2 + 1);

  auto re = policy::CompileRegex(pattern);
  if (!re) return 0;
  const re2::RE2& rx = **re;
  const policy::Template tmpl(rx, tmplText);
  const std::string out = policy::ReplaceAll(rx, body, tmpl);

  const re2::StringPiece bodyPiece(body.data(), body.size());
  if (!re2::RE2::PartialMatch(bodyPiece, rx) && out != body) std::abort();
  for (std::string_view self : {"$0", "${0}"}) {
    if (policy::ReplaceAll(rx, body, policy::Template(rx, self)) != body) std::abort();
  }
  if (tmplText.find_first_of("$\\") == std::string_view::npos && validUTF8(body)) {
    std::string theirs(body);
    re2::RE2::GlobalReplace(&theirs, rx, re2::StringPiece(tmplText.data(), tmplText.size()));
    if (theirs != out) std::abort();
  }
  if (viaEngine(pattern, tmplText, body) != out) std::abort();
  return 0;
}
