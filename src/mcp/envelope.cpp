#include "mcp/envelope.h"

#include "base/json.h"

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

base::Result<Envelope> Parse(std::string_view body) {
  auto obj = base::json::RawObject::Parse(body);
  if (!obj) return base::Fail(obj.error());

  Envelope env;
  for (const auto& m : obj->members()) {
    if (base::json::EqualFoldASCII(m.name, "jsonrpc")) {
      if (auto st = decodeStringMember(m.raw, "jsonrpc", env.JSONRPC); !st) {
        return base::Fail(st.error());
      }
    } else if (base::json::EqualFoldASCII(m.name, "method")) {
      if (auto st = decodeStringMember(m.raw, "method", env.Method); !st) {
        return base::Fail(st.error());
      }
    } else if (base::json::EqualFoldASCII(m.name, "id")) {
      env.ID = m.raw;
    } else if (base::json::EqualFoldASCII(m.name, "params")) {
      env.Params = m.raw;
    }
  }

  if (env.JSONRPC != "2.0") return base::Fail("jsonrpc version != 2.0");
  if (env.Method.empty()) return base::Fail("method required");
  if (env.Method == "tools/call") {
    if (auto st = validateToolsCallParams(env.Params); !st) return base::Fail(st.error());
  }
  env.RawBody = body;
  return env;
}

base::Status validateToolsCallParams(std::string_view params) {
  if (params.empty()) return base::Fail("tools/call params required");
  if (isNull(params)) return base::Fail("tools/call params must be object");
  if (params.front() != '{') {
    return base::Fail(base::Errorf("tools/call params must be object: json: cannot unmarshal {} "
                                   "into a map of raw values",
                                   kindOf(params)));
  }
  // Parameters decode into a map, so member names match exactly and the last duplicate wins.
  auto obj = base::json::RawObject::Parse(params);
  if (!obj) return base::Fail(base::Wrap(obj.error(), "tools/call params must be object: %w"));

  const std::string_view* name = obj->FindExact("name");
  if (name == nullptr) return base::Fail("tools/call params.name required");
  if (name->front() != '"') return base::Fail("tools/call params.name must be non-empty string");
  if (decodeString(*name).empty()) {
    return base::Fail("tools/call params.name must be non-empty string");
  }

  const std::string_view* args = obj->FindExact("arguments");
  if (args == nullptr || args->front() == '{') return base::Ok();
  return base::Fail("tools/call params.arguments must be object");
}

std::string Envelope::ToolName() const {
  if (Method != "tools/call" || Params.empty() || isNull(Params) || Params.front() != '{') {
    return {};
  }
  auto obj = base::json::RawObject::Parse(Params);
  if (!obj) return {};
  // Decoded as a record: names match without regard to case, the last duplicate wins, and any
  // member of the wrong kind spoils the whole decode.
  std::string name;
  for (const auto& m : obj->members()) {
    if (base::json::EqualFoldASCII(m.name, "name")) {
      if (!decodeStringMember(m.raw, "name", name)) return {};
    } else if (base::json::EqualFoldASCII(m.name, "arguments")) {
      if (!isNull(m.raw) && m.raw.front() != '{') return {};
    }
  }
  return name;
}

}  // namespace halyx::mcp
