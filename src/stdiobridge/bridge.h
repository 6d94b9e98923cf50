// The stdio bridge: a desktop MCP client that only speaks over standard streams (one JSON-RPC
// message per line) reaches an HTTP MCP endpoint through it. Lines are posted one at a time;
// every reply message becomes exactly one output line, event-stream replies frame by frame as
// they arrive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/http.h"
#include "net/http_client.h"

namespace halyx::stdiobridge {

// A line with its line end, and a whole reply, must fit in this many bytes.
inline constexpr size_t kMaxMessage = 16 * 1024 * 1024;

inline const base::Sentinel ErrLineTooLong{"input line exceeds 16777216 byte limit"};
inline const base::Sentinel ErrCancelled{"context canceled"};

struct Options {
  // The endpoint's base URL; "/mcp" is appended unless it already ends with it.
  std::string upstream;
  // Sent with every request (credentials a gateway requires).
  net::Headers headers{};
  net::HttpClientOptions http{};
  // End on SIGINT or SIGTERM (the command); tests use Stop instead.
  bool handle_signals = false;
};

class Bridge {
 public:
  explicit Bridge(Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Relays until the end of the input (success), Stop or a signal (ErrCancelled), or an error.
  // Diagnostics go to err_fd. Run once.
  base::Status Run(int in_fd, int out_fd, int err_fd);
  // Ends Run promptly, also while it waits for input or for a reply; callable from any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The endpoint URL for a base URL: trailing "/" removed, "/mcp" appended unless already there.
std::string EndpointURL(std::string_view base);

// "$VAR" and "${VAR}" replaced by the variable's value (empty when unset); any other "$" stays.
std::string ExpandEnv(std::string_view text);

// A "Name: value" header flag, its value expanded from the environment. Errors never show the
// value.
base::Result<std::pair<std::string, std::string>> ParseHeaderFlag(std::string_view flag);

}  // namespace halyx::stdiobridge
