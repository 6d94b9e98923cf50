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

// The body of a raw JSON string literal that was validated with its message.
std::string_view stringBody(std::string_view raw) { return raw.substr(1, raw.size() - 2); }

// The text of such a literal; *utf8 tells whether it decoded without replacement.
std::string decodeString(std::string_view raw, bool* utf8) {
  return base::json::UnescapeString(stringBody(raw), utf8);
}

base::Error notUTF8(std::string_view field) {
  return base::Errorf("member {} is not valid UTF-8", base::Quote(field));
}

base::Error typeError(std::string_view raw, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(raw), field,
                      want);
}

// Decodes a string member into `out` as an object decoder does: null leaves the value as it was,
// any other kind is a type error. The text must be exact: a reader that drops or replaces invalid
// bytes differently would see another word than the one judged.
base::Status decodeStringMember(std::string_view raw, std::string_view field, std::string& out) {
  if (isNull(raw)) return base::Ok();
  if (raw.front() != '"') return base::Fail(typeError(raw, field, "string"));
  bool utf8 = true;
  out = decodeString(raw, &utf8);
  if (!utf8) return base::Fail(notUTF8(field));
  return base::Ok();
}

// An "id" is never interpreted, but a string id must be exact for the same reason as the rest.
base::Status checkID(std::string_view raw) {
  if (raw.front() == '"' && !base::json::StringIsUTF8(stringBody(raw))) {
    return base::Fail(notUTF8("id"));
  }
  return base::Ok();
}

}  // namespace

namespace {

// The members the gateway reads must be read exactly as the upstream will read them: servers match
// member names exactly, and keep either the first or the last duplicate. A name given twice, or
// also in another letter case, could be judged as one message and run as another, so such a
// message is refused. Every name is compared, so every name must be valid UTF-8: one that is not
// may read as one of these names elsewhere.
//
// Decoders that match names without regard to case fold Unicode, as Go's does: besides the ASCII
// letters in either case, U+017F folds to "s" and U+212A to "k". `want` is lower-case ASCII.
bool foldsTo(std::string_view name, std::string_view want) {
  size_t i = 0;
  for (const char w : want) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == w) {
      ++i;
    } else if (w == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

template <size_t N>
base::Status checkReadMembers(const base::json::RawObject& obj,
                              const std::array<std::string_view, N>& names,
                              std::array<const std::string_view*, N>& found) {
  found.fill(nullptr);
  for (const auto& m : obj.members()) {
    if (!m.name_utf8) {
      return base::Fail("member name {} is not valid UTF-8", base::Quote(m.name));
    }
    for (size_t i = 0; i < N; ++i) {
      if (!foldsTo(m.name, names[i])) continue;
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
constexpr std::array<std::string_view, 4> kFrameResponseMembers = {"jsonrpc", "id", "result",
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
  bool utf8 = true;
  std::string decoded = decodeString(*name, &utf8);
  if (decoded.empty()) return base::Fail("tools/call params.name must be non-empty string");
  if (!utf8) return base::Fail("tools/call params.name must be valid UTF-8");

  const std::string_view* args = found[1];
  if (args == nullptr || args->front() == '{') return decoded;
  return base::Fail("tools/call params.arguments must be object");
}

// Parse over the members of the already split body.
base::Result<Envelope> parseObject(const base::json::RawObject& obj, std::string_view body) {
  std::array<const std::string_view*, 4> found;
  if (auto st = checkReadMembers(obj, kEnvelopeMembers, found); !st) return base::Fail(st.error());
  Envelope env;
  if (found[0] != nullptr) {
    if (auto st = decodeStringMember(*found[0], "jsonrpc", env.JSONRPC); !st) {
      return base::Fail(st.error());
    }
  }
  if (found[1] != nullptr) {
    if (auto st = checkID(*found[1]); !st) return base::Fail(st.error());
    env.ID = *found[1];
  }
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

}  // namespace

base::Result<Envelope> Parse(std::string_view body) {
  auto obj = base::json::RawObject::Parse(body);
  if (!obj) return base::Fail(obj.error());
  return parseObject(*obj, body);
}

ServerMessage ParseServerMessage(std::string_view data) {
  ServerMessage out;
  auto obj = base::json::RawObject::Parse(data);
  if (!obj) return out;  // not a JSON object: nothing a client takes for a message
  auto ambiguous = [&](const base::Error& why) {
    out.kind = ServerMessage::Kind::kAmbiguous;
    out.reason = why.message();
    return std::move(out);
  };
  bool request = false;
  for (const auto& m : obj->members()) {
    if (foldsTo(m.name, "method")) request = true;
  }
  // Whatever names a method, in any letter case, is put to the policy or not relayed at all: a
  // client may run what the gateway could not read.
  if (request) {
    auto env = parseObject(*obj, data);
    if (!env) return ambiguous(env.error());
    out.kind = ServerMessage::Kind::kRequest;
    out.envelope = std::move(*env);
    return out;
  }
  // A response is matched to its request by "id" and read for "result" or "error": a reader
  // that takes another duplicate than ours would match or read another answer.
  std::array<const std::string_view*, 4> found;
  if (auto st = checkReadMembers(*obj, kFrameResponseMembers, found); !st) {
    return ambiguous(st.error());
  }
  if (found[0] != nullptr && found[0]->front() == '"' &&
      !base::json::StringIsUTF8(stringBody(*found[0]))) {
    return ambiguous(notUTF8("jsonrpc"));
  }
  if (found[1] != nullptr) {
    if (auto st = checkID(*found[1]); !st) return ambiguous(st.error());
  }
  return out;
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
  if (auto st = checkID(*id); !st) return base::Fail(st.error());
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
