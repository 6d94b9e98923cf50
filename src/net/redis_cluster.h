// A Redis Cluster client over the single-node client: one RedisClient (with its pools) per node,
// the slot map learnt with CLUSTER SLOTS, each keyed command sent to its slot's master, MOVED and
// ASK redirects followed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/redis.h"

namespace halyx::net {

constexpr uint16_t kRedisClusterSlots = 16384;

// CRC16 (XMODEM) of the key's hash tag (the text between the first "{" and the next "}", when
// not empty) or else of the whole key, modulo 16384.
uint16_t RedisClusterSlot(std::string_view key);

// Parses "host:port" (IPv6 hosts in brackets).
base::Result<std::pair<std::string, uint16_t>> ParseRedisHostPort(std::string_view hostport);

struct RedisClusterOptions {
  // Credentials, TLS and pool limits for every node; its host and port are the first seed.
  RedisOptions node;
  std::vector<std::pair<std::string, uint16_t>> more_seeds;
  int max_redirects = 5;
  // Bound on a slot-map refresh made in the background (after MOVED or a failed node).
  std::chrono::milliseconds refresh_timeout{1000};
};

// Thread-safe; calls come from coroutines on an io_context, as for RedisClient. The first call
// learns the slot map within its own deadline; later refreshes run in the background on the
// caller's executor, one at a time. A transport failure on a node is returned as an error (the
// caller's deadline is too short to try elsewhere) and schedules a refresh.
class RedisClusterClient {
 public:
  using Deadline = RedisClient::Deadline;

  explicit RedisClusterClient(RedisClusterOptions options);
  ~RedisClusterClient();  // Close()
  RedisClusterClient(const RedisClusterClient&) = delete;
  RedisClusterClient& operator=(const RedisClusterClient&) = delete;

  // Sends `args` to the master of `key`'s slot.
  boost::asio::awaitable<base::Result<RedisReply>> Command(std::vector<std::string> args,
                                                           std::string_view key, Deadline deadline);
  // Routed by keys[0].
  boost::asio::awaitable<base::Result<RedisReply>> EvalSha(std::string_view sha,
                                                           std::vector<std::string> keys,
                                                           std::vector<std::string> args,
                                                           Deadline deadline);
  boost::asio::awaitable<base::Result<RedisReply>> Eval(std::string_view script,
                                                        std::vector<std::string> keys,
                                                        std::vector<std::string> args,
                                                        Deadline deadline);

  // Learns the slot map now, from the known masters first and then the seeds.
  boost::asio::awaitable<base::Status> RefreshSlots(Deadline deadline);

  // "host:port" of the master the map gives for `slot`, or empty when not known.
  std::string MasterOf(uint16_t slot) const;

  void Close();
  uint64_t ConnectAttempts() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace halyx::net
