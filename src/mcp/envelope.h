// One JSON-RPC message as MCP uses it. Parsing validates and records where the members are; the
// raw bytes travel on unchanged, so nothing is ever re-serialised from these records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halyx::mcp {

struct Envelope {
  std::string JSONRPC;
  std::string_view ID;      // raw JSON bytes of "id", empty when absent
  std::string Method;
  std::string_view Params;  // raw JSON bytes of "params", empty when absent
  // The parsed input. ID, Params and RawBody point into the caller's buffer, which must stay
  // untouched while the envelope lives.
  std::string_view RawBody;
  // The tool name as Parse decoded it while validating the parameters: the name of a
  // "tools/call" request, empty for other methods. Absent on envelopes that Parse did not make.
  std::optional<std::string> ParsedToolName;

  // The tool of a "tools/call" request, else empty. Never fails: ParsedToolName when present,
  // else Params decoded afresh with the member rules of Parse.
  std::string ToolName() const;
};

// Decodes and validates one client message: a JSON object with "jsonrpc" exactly "2.0", a
// non-empty "method", and strict "tools/call" parameters. Member names match exactly; a member
// the gateway reads ("jsonrpc", "id", "method", "params", and "name" and "arguments" of the
// call's parameters) that appears twice, or also in another letter case, fails the parse. So do
// a member name of the message or of the call's parameters, a "jsonrpc", "method" or string "id",
// or a tool name that is not valid UTF-8 (raw bytes, or an unpaired surrogate escape): another
// reader could drop or replace those bytes and see a different word than the one judged.
base::Result<Envelope> Parse(std::string_view body);

// One message an upstream sent on an event stream, as the relay must treat it.
struct ServerMessage {
  enum class Kind {
    kRequest,    // a request or notification, in `envelope`: judged
    kOther,      // a response, or data that is no JSON-RPC message: relayed
    kAmbiguous,  // a client may read another message than the gateway can: never relayed
  };
  Kind kind = Kind::kOther;
  std::optional<Envelope> envelope;  // kRequest only; points into the data
  std::string reason;                // kAmbiguous only
};

// Classifies the data of one event-stream frame with one parse. An object with a member named
// "method" in any letter case is a request that must pass Parse; a response's "jsonrpc", "id",
// "result" and "error" follow the member rules of Parse; and every member name must be valid
// UTF-8. Whatever fails these is ambiguous.
ServerMessage ParseServerMessage(std::string_view data);

// A client's answer to a request the server sent it on a stream (sampling, elicitation, roots): a
// JSON-RPC response, which carries no "method".
struct Response {
  std::string_view ID;       // raw JSON bytes of "id"
  bool IsError = false;      // "error" rather than "result"
  std::string_view RawBody;  // the parsed input, as with Envelope
};

// Decodes one JSON-RPC response: an object with "jsonrpc" exactly "2.0", no "method", an "id"
// that is a string or a number (null only in an error), and exactly one of "result" or "error",
// the error an object. The members it reads follow the rules of Parse.
base::Result<Response> ParseResponse(std::string_view body);

// The strict check of "tools/call" parameters (raw JSON, empty when the member was absent).
base::Status validateToolsCallParams(std::string_view params);

}  // namespace halyx::mcp
