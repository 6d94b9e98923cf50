#include "net/body_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace halyx::net {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kSmall = BodyBudget::kSmallBody;

TEST(BodyBudgetTest, DefaultsAndBounds) {
  BodyBudget defaults(0, 0);
  EXPECT_EQ(defaults.Total(), uint64_t{256} << 20);
  EXPECT_EQ(defaults.PerClient(), uint64_t{32} << 20);

  auto budget = std::make_shared<BodyBudget>(1000 * kKiB, 300 * kKiB);
  BodyBudget& b = *budget;
  {
    BodyReservation a(budget, "10.0.0.1");
    EXPECT_TRUE(a.Grow(200 * kKiB));
    EXPECT_EQ(b.HeldBy("10.0.0.1"), 200 * kKiB);
    // The client's bound counts every large body of that address.
    BodyReservation a2(budget, "10.0.0.1");
    EXPECT_FALSE(a2.Grow(200 * kKiB));
    EXPECT_EQ(a2.Held(), 0u);
    EXPECT_TRUE(a2.Grow(100 * kKiB));
    EXPECT_FALSE(a2.Grow(1));
    // One body alone over the client's bound never fits.
    BodyReservation lone(budget, "10.0.0.9");
    EXPECT_FALSE(lone.Grow(300 * kKiB + 1));
    // The total binds across clients.
    BodyReservation c(budget, "10.0.0.2");
    BodyReservation d(budget, "10.0.0.3");
    EXPECT_TRUE(c.Grow(300 * kKiB));
    EXPECT_TRUE(d.Grow(300 * kKiB));
    EXPECT_EQ(b.Held(), 900 * kKiB);
    BodyReservation e(budget, "10.0.0.4");
    EXPECT_FALSE(e.Grow(200 * kKiB));
    EXPECT_TRUE(e.Grow(100 * kKiB));
    EXPECT_EQ(b.Held(), b.Total());
    EXPECT_EQ(b.Clients(), 4u);
  }
  // Everything comes back, and no client entry stays behind.
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(b.Clients(), 0u);
}

TEST(BodyBudgetTest, SmallBodiesCountTowardsTheTotalOnly) {
  auto budget = std::make_shared<BodyBudget>(10 * kSmall, 2 * kSmall);
  BodyBudget& b = *budget;
  BodyReservation small(budget, "c");
  EXPECT_TRUE(small.Grow(kSmall));
  EXPECT_EQ(b.Held(), kSmall);
  EXPECT_EQ(b.Clients(), 0u);
  // Growing past the small size moves the whole reservation onto the client's count.
  EXPECT_TRUE(small.Grow(1));
  EXPECT_EQ(b.HeldBy("c"), kSmall + 1);
  EXPECT_TRUE(small.Grow(kSmall - 1));
  EXPECT_EQ(b.HeldBy("c"), 2 * kSmall);
  // A refused growth leaves both counts as they were.
  BodyReservation other(budget, "c");
  EXPECT_FALSE(other.Grow(kSmall + 1));
  EXPECT_EQ(b.HeldBy("c"), 2 * kSmall);
  EXPECT_EQ(b.Held(), 2 * kSmall);

  BodyReservation moved = std::move(small);
  EXPECT_EQ(small.Held(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(moved.Held(), 2 * kSmall);
  moved = BodyReservation();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(b.Clients(), 0u);

  // A reservation of no budget never refuses.
  BodyReservation none;
  EXPECT_TRUE(none.Grow(uint64_t{1} << 40));
}

TEST(BodyBudgetTest, ConcurrentReservationsNeverPassTheBounds) {
  auto budget = std::make_shared<BodyBudget>(64 * kSmall, 16 * kSmall);
  BodyBudget& b = *budget;
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string client = t % 2 == 0 ? "even" : std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        BodyReservation r(budget, client);
        for (int k = 0; k < 4 && r.Grow(kSmall); ++k) {
        }
        if (b.Held() > b.Total() || b.HeldBy("even") > b.PerClient()) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(b.Clients(), 0u);
}

}  // namespace
}  // namespace halyx::net
