#include "mcp/envelope.h"

#include <array>

#include "base/json.h"
#include "base/quote.h"

namespace halyx::mcp {
namespace {

// The JSON kind of a validated raw value, named as a decoder's type error names it.
std::string_view kindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

bool isNull(std::string_view raw) { return raw == "null"; }

// The text of a raw JSON string literal that was validated with its message.
std::string decodeString(std::string_view raw) {
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  return base::json::UnescapeString(body);
}

base::Error typeError(std::string_view raw, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(raw), field,
                      want);
}

// Decodes a string member into `out` as an object decoder does: a later duplicate overwrites an
// earlier one, null leaves the value as it was, any other kind is a type error.
base::Status decodeStringMember(std::string_view raw, std::string_view field, std::string& out) {
  if (isNull(raw)) return base::Ok();
  if (raw.front() != '"') return base::Fail(typeError(raw, field, "string"));
  out = decodeString(raw);
  return base::Ok();
}

}  // namespace

namespace {

// The members the gateway reads must be read exactly as the upstream will read them: servers match
// member names exactly, and keep either the first or the last duplicate. A name given twice, or
// also in another letter case, could be judged as one message and run as another, so such a
// message is refused.
template <size_t N>
base::Status checkReadMembers(const base::json::RawObject& obj,
                              const std::array<std::string_view, N>& names,
                              std::array<const std::string_view*, N>& found) {
  found.fill(nullptr);
  for (const auto& m : obj.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (!base::json::EqualFoldASCII(m.name, names[i])) continue;
      if (m.name != names[i]) {
        return base::Fail("member {} is {} in another letter case", base::Quote(m.name),
                          base::Quote(names[i]));
      }
      if (found[i] != nullptr) {
        return base::Fail("duplicate member {}", base::Quote(names[i]));
      }
      found[i] = &m.raw;
    }
  }
  return base::Ok();
}

constexpr std::array<std::string_view, 4> kEnvelopeMembers = {"jsonrpc", "id", "method", "params"};
constexpr std::array<std::string_view, 2> kToolsCallMembers = {"name", "arguments"};
constexpr std::array<std::string_view, 5> kResponseMembers = {"jsonrpc", "id", "method", "result",
                                                              "error"};

// Validates "tools/call" parameters strictly and returns the decoded tool name.
base::Result<std::string> toolsCallName(std::string_view params) {
  if (params.empty()) return base::Fail("tools/call params required");
  if (isNull(params)) return base::Fail("tools/call params must be object");
  if (params.front() != '{') {
    return base::Fail(base::Errorf("tools/call params must be object: json: cannot unmarshal {} "
                                   "into a map of raw values",
                                   kindOf(params)));
  }
  auto obj = base::json::RawObject::Parse(params);
  if (!obj) return base::Fail(base::Wrap(obj.error(), "tools/call params must be object: %w"));

  std::array<const std::string_view*, 2> found;
  if (auto st = checkReadMembers(*obj, kToolsCallMembers, found); !st) {
    return base::Fail(base::Wrap(st.error(), "tools/call params: %w"));
  }
  const std::string_view* name = found[0];
  if (name == nullptr) return base::Fail("tools/call params.name required");
  if (name->front() != '"') return base::Fail("tools/call params.name must be non-empty string");
  std::string decoded = decodeString(*name);
  if (decoded.empty()) return base::Fail("tools/call params.name must be non-empty string");

  const std::string_view* args = found[1];
  if (args == nullptr || args->front() == '{') return decoded;
  return base::Fail("tools/call params.arguments must be object");
}

}  // namespace

base::Result<Envelope> Parse(std::string_view body) {
  auto obj = base::json::RawObject::Parse(body);
  if (!obj) return base::Fail(obj.error());

  std::array<const std::string_view*, 4> found;
  if (auto st = checkReadMembers(*obj, kEnvelopeMembers, found); !st) return base::Fail(st.error());
  Envelope env;
  if (found[0] != nullptr) {
    if (auto st = decodeStringMember(*found[0], "jsonrpc", env.JSONRPC); !st) {
      return base::Fail(st.error());
    }
  }
  if (found[1] != nullptr) env.ID = *found[1];
  if (found[2] != nullptr) {
    if (auto st = decodeStringMember(*found[2], "method", env.Method); !st) {
      return base::Fail(st.error());
    }
  }
  if (found[3] != nullptr) env.Params = *found[3];

  if (env.JSONRPC != "2.0") return base::Fail("jsonrpc version != 2.0");
  if (env.Method.empty()) return base::Fail("method required");
  if (env.Method == "tools/call") {
    auto name = toolsCallName(env.Params);
    if (!name) return base::Fail(name.error());
    env.ParsedToolName = std::move(*name);
  } else {
    env.ParsedToolName.emplace();
  }
  env.RawBody = body;
  return env;
}

base::Result<Response> ParseResponse(std::string_view body) {
  auto obj = base::json::RawObject::Parse(body);
  if (!obj) return base::Fail(obj.error());
  std::array<const std::string_view*, 5> found;
  if (auto st = checkReadMembers(*obj, kResponseMembers, found); !st) return base::Fail(st.error());
  const auto [jsonrpc, id, method, result, error] = found;
  std::string version;
  if (jsonrpc != nullptr) {
    if (auto st = decodeStringMember(*jsonrpc, "jsonrpc", version); !st) return base::Fail(st.error());
  }
  if (version != "2.0") return base::Fail("jsonrpc version != 2.0");
  if (method != nullptr) return base::Fail("a response has no method");
  if ((result == nullptr) == (error == nullptr)) {
    return base::Fail("a response has exactly one of result and error");
  }
  if (error != nullptr && error->front() != '{') return base::Fail("response error must be object");
  if (id == nullptr) return base::Fail("response id required");
  const char k = id->front();
  const bool scalar = k == '"' || k == '-' || (k >= '0' && k <= '9');
  if (!scalar && !(isNull(*id) && error != nullptr)) {
    return base::Fail("response id must be string or number");
  }
  Response r;
  r.ID = *id;
  r.IsError = error != nullptr;
  r.RawBody = body;
  return r;
}

base::Status validateToolsCallParams(std::string_view params) {
  auto name = toolsCallName(params);
  if (!name) return base::Fail(name.error());
  return base::Ok();
}

std::string Envelope::ToolName() const {
  if (ParsedToolName) return *ParsedToolName;
  if (Method != "tools/call" || Params.empty() || isNull(Params) || Params.front() != '{') {
    return {};
  }
  auto obj = base::json::RawObject::Parse(Params);
  if (!obj) return {};
  // Exact names, as Parse demands of the members it reads; an envelope that did not come from
  // Parse and names them twice, or in another case, has no tool name.
  std::array<const std::string_view*, 2> found;
  if (!checkReadMembers(*obj, kToolsCallMembers, found)) return {};
  if (found[1] != nullptr && !isNull(*found[1]) && found[1]->front() != '{') return {};
  std::string name;
  if (found[0] == nullptr || !decodeStringMember(*found[0], "name", name)) return {};
  return name;
}

}  // namespace halyx::mcp
