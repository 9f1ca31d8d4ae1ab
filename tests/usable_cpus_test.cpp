// The CPU count that sizes the demo's, the tests' and the benchmark suite's
// worker pools: it follows the affinity mask (a thread restricted to k CPUs
// sees k) and reads cgroup quotas as whole CPUs, rounded up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A cgroup tree of files under a folder of the test's own, with the cgroup
// and mount tables that point into it.
class FakeCgroups {
 public:
  FakeCgroups() {
    char folder[] = "/tmp/usable_cpus_test_XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
  }
  ~FakeCgroups() { std::filesystem::remove_all(root_); }

  std::string path(const std::string& below) const { return root_ + below; }

  void write(const std::string& below, const std::string& text) const {
    const std::filesystem::path file = path(below);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  unsigned quota(const std::string& cgroup_table, const std::string& mount_table) const {
    write("/cgroup", cgroup_table);
    write("/mountinfo", mount_table);
    return vexaryco_internal::cgroup_quota_cpus(path("/cgroup"), path("/mountinfo"));
  }

 private:
  std::string root_;
};

TEST(UsableCpusTest, CgroupV2QuotaIsTheLowestOnThePathUpToTheRoot) {
  FakeCgroups fake;
  const std::string mounts = "42 32 0:39 / " + fake.path("/unified") + " rw,relatime - cgroup2 cgroup2 rw\n";
  fake.write("/unified/cpu.max", "800000 100000\n");
  fake.write("/unified/a/cpu.max", "250000 100000\n");
  fake.write("/unified/a/b/cpu.max", "max 100000\n");
  EXPECT_EQ(fake.quota("0::/a/b\n", mounts), 3u);
  EXPECT_EQ(fake.quota("0::/\n", mounts), 8u);
  // No v2 line in the cgroup table: no v2 quota.
  EXPECT_EQ(fake.quota("4:memory:/a/b\n", mounts), 0u);
}

TEST(UsableCpusTest, CgroupV1QuotaFromTheHierarchyWithTheCpuController) {
  FakeCgroups fake;
  // cpuacct alone is not the cpu controller, though its name starts so.
  const std::string mounts =
      "34 32 0:31 / " + fake.path("/cpuacct") + " rw,relatime - cgroup cgroup rw,cpuacct\n" +
      "33 32 0:30 / " + fake.path("/cpu,cpuacct") + " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n" +
      "36 32 0:32 / " + fake.path("/memory") + " rw,relatime - cgroup cgroup rw,memory\n";
  fake.write("/cpuacct/job/cpu.cfs_quota_us", "100000\n");
  fake.write("/cpuacct/job/cpu.cfs_period_us", "100000\n");
  fake.write("/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  fake.write("/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  fake.write("/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n");
  fake.write("/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  fake.write("/memory/job/cpu.cfs_quota_us", "100000\n");  // not the cpu hierarchy
  fake.write("/memory/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(fake.quota("2:cpuacct:/job\n5:memory:/job\n4:cpu,cpuacct:/job\n", mounts), 2u);
  EXPECT_EQ(fake.quota("2:cpuacct:/job\n5:memory:/job\n4:cpu,cpuacct:/\n", mounts), 0u);
}

TEST(UsableCpusTest, CgroupMountOfAContainersPartStartsAtItsRoot) {
  FakeCgroups fake;
  // The container sees its own cgroup /docker/c1 mounted as the hierarchy.
  const std::string mounts = "42 32 0:39 /docker/c1 " + fake.path("/fs") + " rw - cgroup2 cgroup2 rw\n";
  fake.write("/fs/cpu.max", "200000 100000\n");
  fake.write("/fs/worker/cpu.max", "max 100000\n");
  EXPECT_EQ(fake.quota("0::/docker/c1/worker\n", mounts), 2u);
  EXPECT_EQ(fake.quota("0::/docker/c1\n", mounts), 2u);
}

// The quota set below the container's own part: found only once the mount's
// root is taken off the process's path, and not in a folder that repeats the
// root below the mount point, which is not the process's cgroup.
TEST(UsableCpusTest, CgroupMountOfAContainersPartFindsTheQuotaBelowItsRoot) {
  FakeCgroups fake;
  const std::string v2 = "42 32 0:39 /docker/c1 " + fake.path("/fs") + " rw - cgroup2 cgroup2 rw\n";
  fake.write("/fs/cpu.max", "max 100000\n");
  fake.write("/fs/worker/cpu.max", "100000 100000\n");
  fake.write("/fs/docker/c1/worker/cpu.max", "300000 100000\n");
  EXPECT_EQ(fake.quota("0::/docker/c1/worker\n", v2), 1u);
  const std::string v1 = "33 32 0:30 /docker/c1 " + fake.path("/cpu") + " rw - cgroup cgroup rw,cpu\n";
  fake.write("/cpu/cpu.cfs_quota_us", "-1\n");
  fake.write("/cpu/cpu.cfs_period_us", "100000\n");
  fake.write("/cpu/worker/cpu.cfs_quota_us", "200000\n");
  fake.write("/cpu/worker/cpu.cfs_period_us", "100000\n");
  fake.write("/cpu/docker/c1/worker/cpu.cfs_quota_us", "300000\n");
  fake.write("/cpu/docker/c1/worker/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(fake.quota("4:cpu:/docker/c1/worker\n", v1), 2u);
}

TEST(UsableCpusTest, BothHierarchiesTheLowerQuotaCounts) {
  FakeCgroups fake;
  const std::string mounts = "33 32 0:30 / " + fake.path("/cpu") + " rw - cgroup cgroup rw,cpu\n" + "42 32 0:39 / " +
                             fake.path("/unified") + " rw - cgroup2 cgroup2 rw\n";
  fake.write("/cpu/cpu.cfs_quota_us", "300000\n");
  fake.write("/cpu/cpu.cfs_period_us", "100000\n");
  fake.write("/unified/cpu.max", "500000 100000\n");
  EXPECT_EQ(fake.quota("1:cpu:/\n0::/\n", mounts), 3u);
}

std::vector<std::size_t> cpus_in_mask();

// The count from the cgroup files given, read on a thread whose mask holds 3
// CPUs: a quota lowers the mask's count when it is lower, whether or not it
// is the only limit there is, and a higher one or none leaves it.
TEST(UsableCpusTest, ACgroupQuotaBelowTheAffinityMaskLowersTheCount) {
  const std::vector<std::size_t> mask = cpus_in_mask();
  if (mask.size() < 3) GTEST_SKIP() << "needs 3 CPUs";
  struct Case {
    const char* cpu_max;
    unsigned cpus;
  };
  const Case cases[] = {
      {"200000 100000\n", 2}, {"100000 100000\n", 1}, {"50000 100000\n", 1},
      {"300000 100000\n", 3}, {"1600000 100000\n", 3}, {"max 100000\n", 3},
  };
  FakeCgroups fake;
  const std::string mounts = "42 32 0:39 / " + fake.path("/unified") + " rw - cgroup2 cgroup2 rw\n";
  fake.write("/cgroup", "0::/job\n");
  fake.write("/mountinfo", mounts);
  for (const Case& c : cases) {
    fake.write("/unified/job/cpu.max", c.cpu_max);
    int set_result = -1;
    unsigned seen = 0;
    std::thread restricted([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < 3; ++i) CPU_SET(mask[i], &set);
      set_result = sched_setaffinity(0, sizeof set, &set);
      seen = vexaryco_internal::usable_cpus(fake.path("/cgroup"), fake.path("/mountinfo"));
    });
    restricted.join();
    ASSERT_EQ(set_result, 0);
    EXPECT_EQ(seen, c.cpus) << '"' << c.cpu_max << '"';
  }
}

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
