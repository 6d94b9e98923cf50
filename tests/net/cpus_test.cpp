/*
 * Checks that a quota and period line becomes a CPU count, and that the usable count follows the
 * affinity mask.
 */
#include "net/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::net {
namespace {

TEST(CPUsOfQuota, Table) {
  // 150000 over 100000 is 1.5 and gives 2, so fractions round up; "max" and malformed lines give
  // nullopt.
  const std::vector<std::pair<std::string_view, std::optional<int>>> cases = {
      {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"100000 100000", 1},
      {"max 100000", std::nullopt}, {"", std::nullopt}, {"100000", std::nullopt},
      {"-1 100000", std::nullopt}, {"100000 0", std::nullopt}, {"1x 100000", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(CPUsOfQuota(line), want) << line;
}

// A process pinned to one CPU runs one I/O thread, however many the machine has.
TEST(UsableCPUs, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(UsableCPUs(), 1);
  EXPECT_LE(UsableCPUs(), CPU_COUNT(&saved));
  // CPU 0 may lie outside the mask, so the first allowed one is searched for.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = UsableCPUs();
  // Restored before the check, so a failure does not leave later tests pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace halyx::net
