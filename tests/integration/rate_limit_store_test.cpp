// The gateway's shared rate-limit store on a real Redis Cluster.
#include <gtest/gtest.h>

#include "net/redis_cluster_fixture.h"
#include "serve_fixture.h"

namespace halyx::gatewaytest {
namespace {

TEST_F(ServeTest, InputLimitHeldInARedisCluster) {
  halyx::testing::RedisCluster cluster;
  ASSERT_TRUE(cluster.Start()) << "redis cluster did not come up";
  // Seeded with a node that is not there, then a real one: the next seed is asked.
  startServing(
      "input_rate_limit:\n  enabled: true\n  requests_per_second: 0.001\n  burst: 3\n"
      "rate_limit_store:\n  type: redis\n  url: redis://127.0.0.1:" +
      std::to_string(halyx::testing::FreePort()) + "\n  cluster: true\n  cluster_nodes: [\"" +
      cluster.Address(1) + "\"]\n  operation_timeout: 2s\n  fail_open: false\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(postEcho().status, 200) << i;
  EXPECT_EQ(postEcho().status, 429);
  // The bucket is on its slot's master, under the same name as with one server.
  EXPECT_EQ(halyx::testing::RedisCli(cluster.node(0).port(), "-c exists halyx:rl:127.0.0.1"), "1");
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace halyx::gatewaytest
