#ifndef TAMSORN_CORE_CPU_QUOTA_H_
#define TAMSORN_CORE_CPU_QUOTA_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsorn {

// The number of CPUs this process can use: the CPUs of its affinity mask,
// lowered to the CPU bandwidth limit of its cgroup (v2 or v1), at least 1.
std::size_t available_cpus();

// Whole CPUs granted by a cgroup v2 "cpu.max" text ("max 100000" or
// "150000 100000"), rounded down; nothing when unlimited or malformed.
std::optional<std::size_t> cpus_from_cpu_max(std::string_view text);

// The same for the v1 texts of "cpu.cfs_quota_us" ("-1" is unlimited) and
// "cpu.cfs_period_us".
std::optional<std::size_t> cpus_from_cfs(std::string_view quota,
                                         std::string_view period);

// Where the CPU controller of this process's cgroup keeps its files.
struct CgroupCpuDir {
  std::string mount_point;  // the controller's mount, where the walk ends
  std::string path;         // mount_point plus the process's cgroup path
  bool v2 = false;          // cpu.max rather than cpu.cfs_quota_us
};

// The tightest CPU limit set from `dir.path` up to its mount point, whole
// CPUs rounded down; nothing when no level sets one.
std::optional<std::size_t> cgroup_cpu_limit(const CgroupCpuDir& dir);

// Finds those directories from the texts of /proc/self/cgroup and
// /proc/self/mountinfo: the v2 one and the v1 one, when mounted. A hybrid
// system can mount both, with the CPU controller in either.
std::vector<CgroupCpuDir> find_cgroup_cpu_dirs(std::string_view proc_cgroup,
                                               std::string_view mountinfo);

}  // namespace tamsorn

#endif  // TAMSORN_CORE_CPU_QUOTA_H_
