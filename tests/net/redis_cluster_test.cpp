#include "net/redis_cluster.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "net/redis_cluster_fixture.h"

namespace halyx::net {
namespace {

TEST(RedisClusterSlotTest, HashTagRules) {
  struct Case {
    std::string_view key;
    std::string_view same_as;  // the text actually hashed
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // an empty tag means the whole key
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the next "}"
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"no{close", "no{close"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedisClusterSlot(c.key), RedisClusterSlot(c.same_as)) << c.key;
  }
  // Known CRC16/XMODEM values, the ones a Redis server computes (CLUSTER KEYSLOT).
  EXPECT_EQ(RedisClusterSlot("123456789"), 0x31C3 % 16384);
  EXPECT_EQ(RedisClusterSlot("foo"), 12182);
  EXPECT_EQ(RedisClusterSlot("halyx:rl:ip:10.0.0.1"), RedisClusterSlot("halyx:rl:ip:10.0.0.1"));
}

TEST(RedisClusterSlotTest, AgreesWithTheServer) {
  // A cluster node's bus listens on port + 10000: a port from the ephemeral range may leave no
  // room for it, so the port is picked below that range, as the cluster fixture does.
  testing::RedisServer server;
  bool started = false;
  for (uint16_t port = 12000; port < 22000 && !started; port += 37) {
    if (!testing::PortFree(port) || !testing::PortFree(static_cast<uint16_t>(port + 10000))) continue;
    started = server.StartAt(port, {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"});
  }
  ASSERT_TRUE(started);
  for (std::string key : {"halyx:rl:ip:10.0.0.1", "halyx:rl:ip:::1", "a{b}c", "k{}", "x"}) {
    EXPECT_EQ(std::to_string(RedisClusterSlot(key)),
              testing::RedisCli(server.port(), "cluster keyslot '" + key + "'"))
        << key;
  }
}

TEST(RedisHostPortTest, Parses) {
  struct Case {
    std::string_view in;
    std::string host;  // empty: an error
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", 7000},
      {"redis-2.internal:6380", "redis-2.internal", 6380},
      {"[::1]:7001", "::1", 7001},
      {"127.0.0.1", "", 0},
      {":7000", "", 0},
      {"h:0", "", 0},
      {"h:70000", "", 0},
      {"h:x", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRedisHostPort(c.in);
    if (c.host.empty()) {
      EXPECT_FALSE(r.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(RedisClusterClientTest, NoSeedAnswersWithinTheDeadline) {
  RedisClusterOptions o;
  o.node.host = "127.0.0.1";
  o.node.port = testing::FreePort();
  o.more_seeds = {{"127.0.0.1", testing::FreePort()}};
  RedisClusterClient client(o);
  std::vector<std::string> cmd{"PING"};
  auto r = base::RunSync(client.Command(
      std::move(cmd), "k", std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("redis cluster: learn the slot map: redis: connect"),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace halyx::net
