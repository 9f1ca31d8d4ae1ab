// The CPU count that sizes the demo's, the tests' and the benchmark suite's
// worker pools: it follows the affinity mask (a thread restricted to k CPUs
// sees k) and reads cgroup quotas as whole CPUs, rounded up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "usable_cpus.h"

#if !defined(_WIN32)
#include <sched.h>
#endif

namespace {

using vexaryco_internal::cpus_of_cpu_max;
using vexaryco_internal::cpus_of_quota;
using vexaryco_internal::usable_cpus;

TEST(UsableCpusTest, AtLeastOne) { EXPECT_GE(usable_cpus(), 1u); }

struct QuotaCase {
  const char* cpu_max;
  unsigned cpus;
};

TEST(UsableCpusTest, CgroupQuotasCountAsWholeCpusRoundedUp) {
  const QuotaCase cases[] = {
      {"max 100000", 0},        {"max", 0},           {"", 0},
      {"100000 100000", 1},     {"150000 100000", 2}, {"400000 100000", 4},
      {"400001 100000", 5},     {"50000 100000", 1},  {"1000 100000", 1},
      {"-1 100000", 0},         {"200000 0", 0},      {"garbage 100000", 0},
      {"300000 100000\n", 3},   {"800000 200000", 4},
  };
  for (const QuotaCase& c : cases) {
    EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
  }
  EXPECT_EQ(cpus_of_quota(-1, 100000), 0u);  // cgroup v1: no quota
  EXPECT_EQ(cpus_of_quota(250000, 100000), 3u);
}

#if !defined(_WIN32)

std::vector<std::size_t> cpus_in_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<std::size_t> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(UsableCpusTest, NoMoreThanTheAffinityMaskHolds) {
  const std::vector<std::size_t> mask = cpus_in_mask();
  ASSERT_FALSE(mask.empty());
  EXPECT_LE(usable_cpus(), mask.size());
}

// A thread of its own narrows its mask to the first k CPUs of the process's,
// for k = 1, 2, 3, and reads the count there; the test's thread keeps its mask.
TEST(UsableCpusTest, FollowsARestrictedAffinityMask) {
  const std::vector<std::size_t> mask = cpus_in_mask();
  ASSERT_FALSE(mask.empty());
  const unsigned unrestricted = usable_cpus();
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, mask.size()); ++k) {
    int set_result = -1;
    unsigned seen = 0;
    std::thread restricted([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < k; ++i) CPU_SET(mask[i], &set);
      set_result = sched_setaffinity(0, sizeof set, &set);
      seen = usable_cpus();
    });
    restricted.join();
    ASSERT_EQ(set_result, 0) << "k = " << k;
    // A cgroup quota below k lowers it further, as it lowers the unrestricted count.
    EXPECT_EQ(seen, std::min<unsigned>(static_cast<unsigned>(k), unrestricted)) << "k = " << k;
  }
  EXPECT_EQ(usable_cpus(), unrestricted);
}

#endif

}  // namespace
