/*
 * Runs the Redis-backed token bucket store against a live cluster, and checks that calls still
 * reach the right bucket when slots move or a node stops. The fixture turns a wanted node into a
 * key, and the tests compare three views: the store's answers, its own slot map, and the keys that
 * each node really holds. One cluster serves the whole suite, so slot moves outlast the test that
 * made them; the tests therefore read the owners afresh and undo what would leave the cluster
 * unusable.
 */
#include <gtest/gtest.h>

#include "base/async.h"
#include "config/config.h"
#include "net/redis_cluster.h"
#include "net/redis_cluster_fixture.h"
#include "ratelimit/redis_store.h"

namespace halyx::ratelimit {
namespace {

using std::chrono::milliseconds;

bool Allow(Store& s, std::string_view key, double rate, int64_t burst) {
  return base::RunSync(s.Allow(key, rate, burst)).allowed;
}

class RedisClusterStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::RedisCluster();
    ASSERT_TRUE(cluster_->Start()) << "redis cluster did not come up";
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP();
  }

  // A store seeded with node 0 and the other nodes as further seeds.
  static std::shared_ptr<RedisStore> MustStore(bool failOpen = true) {
    std::vector<std::string> more;
    for (int i = 1; i < testing::RedisCluster::kNodes; ++i) more.push_back(cluster_->Address(i));
    auto s = NewRedisClusterStore(cluster_->node(0).URL(), more, Prefix(), milliseconds(2000),
                                  failOpen, std::nullopt);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return *s;
  }
  // Keeps the buckets of different tests apart. It needs a running test, as gtest has no current
  // test info outside one.
  static std::string Prefix() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":";
  }
  // A bucket key whose stored key lands on node `i` (per `owners`), other than `not_slot`.
  static std::string KeyOn(const std::vector<int>& owners, int i, int not_slot = -1) {
    for (int n = 0;; ++n) {
      std::string key = "k" + std::to_string(n);
      uint16_t slot = net::RedisClusterSlot(Prefix() + key);
      if (owners[slot] == i && slot != not_slot) return key;
    }
  }
  static uint16_t SlotOf(const std::string& key) { return net::RedisClusterSlot(Prefix() + key); }
  // The command counts only the keys held by the node asked, so it shows where a bucket really is,
  // whatever the slot map says.
  static int CountInSlot(int node, uint16_t slot) {
    return std::stoi(testing::RedisCli(cluster_->node(node).port(),
                                       "cluster countkeysinslot " + std::to_string(slot)));
  }

  static testing::RedisCluster* cluster_;
};
testing::RedisCluster* RedisClusterStoreTest::cluster_ = nullptr;

TEST_F(RedisClusterStoreTest, BucketsLiveOnTheirSlotsMaster) {
  auto store = MustStore();
  auto owners = cluster_->Owners();
  for (int i = 0; i < testing::RedisCluster::kNodes; ++i) {
    const std::string key = KeyOn(owners, i);
    // At 0.001 tokens a second a new token takes 1000 seconds, so the third call is refused
    // however slowly the test runs.
    EXPECT_TRUE(Allow(*store, key, 0.001, 2)) << "node " << i;
    EXPECT_TRUE(Allow(*store, key, 0.001, 2)) << "node " << i;
    EXPECT_FALSE(Allow(*store, key, 0.001, 2)) << "node " << i;
    EXPECT_EQ(store->cluster()->MasterOf(SlotOf(key)), cluster_->Address(i));
    EXPECT_EQ(CountInSlot(i, SlotOf(key)), 1) << "node " << i;
  }
}

// The burst of 3 is spent by a, b and a in turn, after which both are refused: the count is kept
// in Redis, not in either store.
TEST_F(RedisClusterStoreTest, TwoStoresShareOneBucket) {
  auto a = MustStore();
  auto b = MustStore();
  EXPECT_TRUE(Allow(*a, "shared", 0.001, 3));
  EXPECT_TRUE(Allow(*b, "shared", 0.001, 3));
  EXPECT_TRUE(Allow(*a, "shared", 0.001, 3));
  EXPECT_FALSE(Allow(*b, "shared", 0.001, 3));
  EXPECT_FALSE(Allow(*a, "shared", 0.001, 3));
}

TEST_F(RedisClusterStoreTest, FollowsMovedAfterTheSlotMigrated) {
  auto store = MustStore();
  auto owners = cluster_->Owners();
  const std::string key = KeyOn(owners, 0);
  const uint16_t slot = SlotOf(key);
  // No call is made for this second slot, so the store can learn of its move only by refreshing
  // the map.
  const uint16_t other = SlotOf(KeyOn(owners, 0, slot));
  EXPECT_TRUE(Allow(*store, key, 0.001, 3));  // the store now maps the slot to node 0

  cluster_->MoveSlot(slot, 0, 1);
  cluster_->MoveSlot(other, 0, 1);
  EXPECT_TRUE(Allow(*store, key, 0.001, 3));  // node 0 answers MOVED; the bucket moved along
  EXPECT_EQ(store->cluster()->MasterOf(slot), cluster_->Address(1));
  // The refresh that MOVED started (finished before Allow's context ran dry) saw the other move.
  EXPECT_EQ(store->cluster()->MasterOf(other), cluster_->Address(1));
  // One token was spent before the move and two after it, so the fourth call is refused. A bucket
  // started anew on node 1 would have allowed it.
  EXPECT_TRUE(Allow(*store, key, 0.001, 3));
  EXPECT_FALSE(Allow(*store, key, 0.001, 3));
  EXPECT_EQ(CountInSlot(1, slot), 1);
  EXPECT_EQ(CountInSlot(0, slot), 0);
}

TEST_F(RedisClusterStoreTest, FollowsAskDuringAMigration) {
  auto store = MustStore();
  auto owners = cluster_->Owners();
  const std::string warm = KeyOn(owners, 2);
  // Without the excluded slot, KeyOn would return warm again. That bucket already exists on node
  // 2, which would then answer by itself instead of sending ASK.
  const std::string key = KeyOn(owners, 2, SlotOf(warm));
  const uint16_t slot = SlotOf(key);
  EXPECT_TRUE(Allow(*store, warm, 0.001, 3));  // learns the map

  // The bucket does not exist yet, so node 2 sends the call to the importing node 0.
  cluster_->BeginMigration(slot, 2, 0);
  EXPECT_TRUE(Allow(*store, key, 0.001, 2));
  EXPECT_TRUE(Allow(*store, key, 0.001, 2));
  EXPECT_FALSE(Allow(*store, key, 0.001, 2));
  EXPECT_EQ(CountInSlot(0, slot), 1);
  EXPECT_EQ(CountInSlot(2, slot), 0);
  // ASK moves one command only: the map still names the owner.
  EXPECT_EQ(store->cluster()->MasterOf(slot), cluster_->Address(2));
  // Ends the half-done move, since the cluster is shared with the tests that follow.
  cluster_->EndMigration(slot, 0);
}

TEST_F(RedisClusterStoreTest, NodeDownFailsOpenOrClosedAsConfigured) {
  auto open = MustStore(true);
  auto closed = MustStore(false);
  auto owners = cluster_->Owners();
  const std::string key = KeyOn(owners, 1);
  // Both stores use the same bucket of 1000 tokens and take only a few, so the later refusal comes
  // from the stopped node and not from an empty bucket.
  ASSERT_TRUE(Allow(*open, key, 1000, 1000));
  ASSERT_TRUE(Allow(*closed, key, 1000, 1000));

  cluster_->node(1).Stop();
  EXPECT_TRUE(Allow(*open, key, 1000, 1000));
  EXPECT_FALSE(Allow(*closed, key, 1000, 1000));

  // The node comes back with its cluster state; later suites and tests need the whole cluster.
  ASSERT_TRUE(cluster_->node(1).Restart());
  ASSERT_TRUE(cluster_->WaitOK());
}

TEST(BuildRateLimitStoreClusterTest, ChoosesTheClusterClientAndChecksSeeds) {
  config::RateLimitStoreConfig cfg;
  cfg.Type = "redis";
  cfg.URL = "redis://:pw@127.0.0.1:7000";
  cfg.Cluster = true;
  cfg.ClusterNodes = {"127.0.0.1:7001", "[::1]:7002"};
  auto setup = buildRateLimitStore(cfg);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  // The cast gives null for any other kind of store, so this checks which one was chosen.
  auto* redis = dynamic_cast<RedisStore*>(setup->store.get());
  ASSERT_NE(redis, nullptr);
  EXPECT_NE(redis->cluster(), nullptr);
  EXPECT_EQ(redis->ConnectAttempts(), 0u);  // nothing contacted before the first call

  struct Case {
    std::string url;
    std::vector<std::string> nodes;
    std::string message;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:7000/2", {}, "rate_limit_store.url: a Redis Cluster has only database 0"},
      {"redis://127.0.0.1:7000",
       {"127.0.0.1"},
       "rate_limit_store.cluster_nodes[0]: invalid node address \"127.0.0.1\" (want host:port)"},
  };
  // Only the URL and the nodes change; Type and Cluster keep their values from above, so each case
  // still asks for a cluster.
  for (const auto& c : cases) {
    cfg.URL = c.url;
    cfg.ClusterNodes = c.nodes;
    auto bad = buildRateLimitStore(cfg);
    ASSERT_FALSE(bad.has_value()) << c.url;
    EXPECT_EQ(bad.error().message(), c.message);
  }
}

}  // namespace
}  // namespace halyx::ratelimit
