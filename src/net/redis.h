// A small Redis client: RESP2 over TCP or TLS, pipelined connections, every call bounded by a
// deadline. It speaks only what the gateway needs (EVALSHA, EVAL, PING, plus AUTH and SELECT on
// connect).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/pem.h"

namespace halyx::net {

// One RESP2 reply. Server error replies ("-ERR ...") are replies, not transport failures.
struct RedisReply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error or bulk text
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool IsError() const { return type == Type::kError; }
};

// Incremental RESP2 parsing over bytes received so far. Returns the reply and sets `consumed`, or
// std::nullopt when more bytes are needed, or an error for malformed input or a reply over the
// limits (bulk length, array length, nesting depth).
base::Result<std::optional<RedisReply>> ParseRedisReply(std::string_view in, size_t& consumed);

// A command as a RESP2 array of bulk strings.
std::string EncodeRedisCommand(const std::vector<std::string>& args);

// TLS for the connection: minimum TLS 1.2, the server's name (or IP address) verified against its
// certificate. Trusted roots are the given certificates (DER) when any, else the system's roots.
struct RedisTLS {
  std::vector<std::string> root_certs_der;
};

struct RedisOptions {
  std::string host = "localhost";
  uint16_t port = 6379;
  std::string username;
  std::string password;
  int64_t database = 0;
  std::optional<RedisTLS> tls;  // set for "rediss" URLs and by callers with TLS settings
  // Per io_context: connections open at once, and calls pipelined on each. A new connection is
  // opened only when every open one carries max_pipelined calls; beyond both limits calls wait,
  // up to their deadline.
  size_t max_connections = 64;
  size_t max_pipelined = 128;
};

// Parses "redis://[user[:password]@]host[:port][/db]" and "rediss://..." (TLS, system roots).
base::Result<RedisOptions> ParseRedisURL(std::string_view url);

// Thread-safe. Each io_context that calls keeps its own connections (the limits below count per
// context), so a call runs wholly on the caller's thread; calls must come from a coroutine on an
// io_context (base::RunSync gives commands one). Concurrent calls share a connection, their
// requests written back to back and their replies matched in order, so blocking commands (BLPOP)
// would hold up the calls behind them. A transport failure (refused, reset, deadline passed,
// malformed reply) is an error for every call on that connection, which is dropped together with
// that context's idle ones.
class RedisClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit RedisClient(RedisOptions options);
  ~RedisClient();  // Close()
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  boost::asio::awaitable<base::Result<RedisReply>> Command(std::vector<std::string> args,
                                                           Deadline deadline);
  // Sends the commands in one write on one connection (as ASKING needs) and answers the last
  // one's reply; the earlier replies are read and dropped.
  boost::asio::awaitable<base::Result<RedisReply>> Commands(
      std::vector<std::vector<std::string>> cmds, Deadline deadline);
  boost::asio::awaitable<base::Result<RedisReply>> EvalSha(std::string_view sha,
                                                           std::vector<std::string> keys,
                                                           std::vector<std::string> args,
                                                           Deadline deadline);
  boost::asio::awaitable<base::Result<RedisReply>> Eval(std::string_view script,
                                                        std::vector<std::string> keys,
                                                        std::vector<std::string> args,
                                                        Deadline deadline);
  boost::asio::awaitable<base::Result<RedisReply>> Ping(Deadline deadline);

  // Refuses new calls, tells waiting calls so and closes idle connections, each on its own
  // thread; calls in flight finish (each is bounded by its deadline) and then close theirs.
  // Idempotent; never blocks.
  void Close();

  // Connections opened since construction; lets tests see that a quiet period made no attempt.
  uint64_t ConnectAttempts() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halyx::net
