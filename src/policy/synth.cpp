/*
 * Builds the inputs of a policy check from command arguments: a parsed message and an optional
 * caller identity. synthEnvelope takes its bytes from a file or assembles them as JSON text, then
 * sends both through the same parser, so a built message meets the same checks as one read from
 * disk.
 */
#include "policy/synth.h"

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

namespace halyx::policy {

namespace {

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    size_t comma = text.find(',');
    // Without a comma the count is npos and the piece is the whole remainder, so the last item is
    // handled before the loop ends. "a, ,b," gives "a" and "b".
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<SynthMessage>> synthEnvelope(std::string_view method,
                                                          std::string_view tool,
                                                          const std::string& bodyPath) {
  // The message lives on the heap and cannot be copied because env refers to bytes in body.
  // Returning the pointer leaves both where they are.
  auto msg = std::make_unique<SynthMessage>();
  if (!bodyPath.empty()) {
    auto data = base::ReadFile(bodyPath);
    if (!data) return base::Fail(data.error());
    msg->body = std::move(*data);
  } else {
    std::string params = "null";
    if (method == "tools/call") {
      if (tool.empty()) return base::Fail(base::Error(ErrToolRequired));
      params = R"({"name":)";
      // Appended as an encoded JSON string, so quotes in a tool name cannot break the surrounding
      // object.
      base::json::AppendString(params, tool);
      params += R"(,"arguments":{}})";
    }
    msg->body = R"({"id":"test","jsonrpc":"2.0","method":)";
    base::json::AppendString(msg->body, method);
    msg->body += R"(,"params":)";
    msg->body += params;
    msg->body += '}';
  }
  // body must be complete by now: changing it after the parse could leave env pointing at old
  // bytes.
  auto env = mcp::Parse(msg->body);
  if (!env) return base::Fail(env.error());
  msg->env = std::move(*env);
  return msg;
}

std::optional<Identity> synthIdentity(std::string_view subject, std::string_view clientID,
                                      std::string_view scopes, std::string_view groups) {
  // The raw arguments are tested, not the split lists, so scopes of "," still yield an identity,
  // with an empty scope list.
  if (subject.empty() && clientID.empty() && scopes.empty() && groups.empty()) {
    return std::nullopt;
  }
  return Identity{std::string(subject), std::string(clientID), splitList(scopes),
                  splitList(groups)};
}

}  // namespace halyx::policy
