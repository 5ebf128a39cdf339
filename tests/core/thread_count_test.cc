/*
 * Tests how the worker pool picks its thread count and how the CPU quota code reads cgroup limits.
 * The parsers get literal file contents, the directory search gets literal cgroup and mountinfo
 * text, and the limit walk runs over a directory tree built in a temporary directory. Only the
 * last test depends on the machine it runs on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/cpu_quota.h"
#include "core/worker_pool.h"
#include "common/temp_dir.h"

namespace tamsorn {
namespace {

struct ThreadCountCase {
  const char* num_threads;
  const char* rs_num_cpus;
  std::size_t expected;
};

// The first value wins when it is a positive number with no surrounding spaces, and a leading plus
// sign is accepted. A 0 there goes straight to the CPU count, while an unset, empty, negative,
// unparsable or out-of-range value falls through to the second value and then to the CPU count.
TEST(PoolThreadCount, FirstPositiveCountWinsElseCpus) {
  constexpr std::size_t kCpus = 6;
  const ThreadCountCase cases[] = {
      {nullptr, nullptr, kCpus},
      {"3", "5", 3},
      {"+3", nullptr, 3},
      {"0", "5", kCpus},  // 0 asks for the CPU count outright
      {"x", "5", 5},      // unparsable falls through to the next variable
      {"", "5", 5},
      {" 3", nullptr, kCpus},
      {"3 ", nullptr, kCpus},
      {"-3", "5", 5},
      {"99999999999999999999999", "5", 5},  // out of range
      {nullptr, "4", 4},
      {nullptr, "0", kCpus},
      {nullptr, "four", kCpus},
      {"64", nullptr, 64},  // above the CPU count, as asked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool_thread_count(c.num_threads, c.rs_num_cpus, kCpus),
              c.expected)
        << (c.num_threads ? c.num_threads : "unset") << ", "
        << (c.rs_num_cpus ? c.rs_num_cpus : "unset");
  }
}

// cpu.max holds quota and then period, and the CPU count is quota divided by period rounded down:
// 150000/100000 gives 1. A "max" quota, a zero period or text that does not parse gives no limit.
TEST(CpuQuota, CpuMaxText) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 1},  // rounded down
      {"50000 100000", 0},   // below one CPU; the caller keeps at least 1
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cpus_from_cpu_max(text), expected) << text;
  }
}

// Quota and period come from separate files; a quota of -1 means no limit, and 250000 over 100000
// rounds down to 2.
TEST(CpuQuota, CfsTexts) {
  EXPECT_EQ(cpus_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus_from_cfs("400000\n", "100000\n"), 4);
  EXPECT_EQ(cpus_from_cfs("250000", "100000"), 2);
  EXPECT_EQ(cpus_from_cfs("100000", "0"), std::nullopt);
}

// v1 cpu and cpuacct hierarchies under a tmpfs, next to a cgroup2 mount at unified.
constexpr std::string_view kHybridMountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup "
    "rw,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 "
    "cgroup2 rw\n";

// The v1 cpu path and the v2 path (hierarchy 0, empty controller list) are each joined to their
// own mount point, v1 first; the cpuacct and name=systemd lines give no directory.
TEST(CpuQuota, FindsV1AndV2Directories) {
  const auto dirs = find_cgroup_cpu_dirs(
      "9:name=systemd:/\n2:cpuacct:/\n1:cpu:/job/7\n0::/job/7\n",
      kHybridMountinfo);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].path, "/sys/fs/cgroup/cpu/job/7");
  EXPECT_EQ(dirs[0].mount_point, "/sys/fs/cgroup/cpu");
  EXPECT_FALSE(dirs[0].v2);
  EXPECT_EQ(dirs[1].path, "/sys/fs/cgroup/unified/job/7");
  EXPECT_TRUE(dirs[1].v2);
}

TEST(CpuQuota, CombinedControllersAndMountRoots) {
  // cpu shares a hierarchy with cpuacct; the v2 mount shows only a subtree.
  const std::string_view mountinfo =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
      "rw,cpu,cpuacct\n"
      "44 32 0:40 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const auto dirs =
      find_cgroup_cpu_dirs("3:cpu,cpuacct:/a\n0::/pod/b\n", mountinfo);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].path, "/sys/fs/cgroup/cpu,cpuacct/a");
  // The v2 mount's root is /pod, so the cgroup /pod/b lies at b below the mount point.
  EXPECT_EQ(dirs[1].path, "/sys/fs/cgroup/b");

  // A path outside the mounted subtree cannot be read; a controller that is
  // not mounted neither.
  EXPECT_TRUE(find_cgroup_cpu_dirs("0::/elsewhere\n", mountinfo).empty());
  EXPECT_TRUE(
      find_cgroup_cpu_dirs("3:cpu:/a\n", "1 0 0:1 / / rw - ext4 /dev/sda rw\n")
          .empty());
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "a" / "b");
  }

  void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(root_.path() / file) << text;
  }
  // The temporary root is given as the mount point and root/a/b as the cgroup path, leaving two
  // levels to walk up.
  CgroupCpuDir leaf(bool v2) const {
    return {root_.path().string(), (root_.path() / "a" / "b").string(), v2};
  }

  TempDir root_;
};

// The limit is the smallest found at the leaf, at each parent and at the mount point itself. "max"
// at the leaf sets none, so 3 from a wins over the root's 5 until the root drops to 2.
TEST_F(CgroupTree, TightestLimitOnTheWayUp) {
  EXPECT_EQ(cgroup_cpu_limit(leaf(true)), std::nullopt);
  write("a/b/cpu.max", "max 100000\n");
  write("a/cpu.max", "300000 100000\n");
  write("cpu.max", "500000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(leaf(true)), 3);
  write("cpu.max", "200000 100000\n");  // the mount point itself counts
  EXPECT_EQ(cgroup_cpu_limit(leaf(true)), 2);
}

// An unlimited v1 leaf (-1) still lets its parent's 400000/100000 set a limit of 4.
TEST_F(CgroupTree, V1ReadsQuotaAndPeriod) {
  write("a/b/cpu.cfs_quota_us", "-1\n");
  write("a/b/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(leaf(false)), std::nullopt);
  write("a/cpu.cfs_quota_us", "400000\n");
  write("a/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(leaf(false)), 4);
}

// This reads the real machine, so only the bounds are checked: at least one CPU and no more than
// the hardware reports.
TEST(CpuQuota, AvailableCpusWithinAffinity) {
  const std::size_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace tamsorn
