#include "core/cpu_quota.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ranges>

namespace tamsorn {
namespace {

bool contains(const std::vector<std::string_view>& items,
              std::string_view item) {
  return std::ranges::find(items, item) != items.end();
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (auto part : text | std::views::split(separator)) {
    parts.emplace_back(part.begin(), part.end());
  }
  return parts;
}

// Whole CPUs of a quota: rounded down, so that the pool's threads together
// never outrun the quota and get throttled for the rest of a period.
std::optional<std::size_t> whole_cpus(std::uint64_t quota,
                                      std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return static_cast<std::size_t>(quota / period);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Mount {
  std::string_view root;  // the part of the hierarchy mounted there
  std::string_view point;
};

// The mount of a cgroup hierarchy: v2 (`controller` empty) or the v1 one
// carrying `controller` among its options.
std::optional<Mount> find_mount(std::string_view mountinfo,
                                std::string_view controller) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // "id parent dev root point options [optional...] - type source super"
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    const std::string_view type = dash[1];
    const bool match =
        controller.empty()
            ? type == "cgroup2"
            : type == "cgroup" && contains(split(dash[3], ','), controller);
    if (match) return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

std::optional<CgroupCpuDir> cpu_dir(const Mount& mount,
                                    std::string_view cgroup_path, bool v2) {
  // Inside a cgroup namespace or a bind mount the mount's root is a prefix
  // of the process's path; a path outside it cannot be reached.
  std::string_view relative = cgroup_path;
  if (mount.root != "/") {
    if (!relative.starts_with(mount.root)) return std::nullopt;
    relative.remove_prefix(mount.root.size());
  }
  std::string path(mount.point);
  if (!relative.empty() && relative != "/") path.append(relative);
  return CgroupCpuDir{std::string(mount.point), path, v2};
}

// The limit set in one directory of the hierarchy, if any.
std::optional<std::size_t> limit_in(const std::string& dir, bool v2) {
  if (v2) {
    const auto text = read_file(dir + "/cpu.max");
    return text ? cpus_from_cpu_max(*text) : std::nullopt;
  }
  const auto quota = read_file(dir + "/cpu.cfs_quota_us");
  const auto period = read_file(dir + "/cpu.cfs_period_us");
  return quota && period ? cpus_from_cfs(*quota, *period) : std::nullopt;
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

std::optional<std::size_t> cpus_from_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = split(trim(text), ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = parse_unsigned(fields[0]);  // "max" fails: unlimited
  const auto period = parse_unsigned(fields[1]);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<std::size_t> cpus_from_cfs(std::string_view quota,
                                         std::string_view period) {
  const auto quota_us = parse_unsigned(trim(quota));  // "-1" fails: unlimited
  const auto period_us = parse_unsigned(trim(period));
  if (!quota_us || !period_us) return std::nullopt;
  return whole_cpus(*quota_us, *period_us);
}

// A parent's limit binds its children too.
std::optional<std::size_t> cgroup_cpu_limit(const CgroupCpuDir& dir) {
  std::optional<std::size_t> tightest;
  std::string path = dir.path;
  while (true) {
    if (const auto limit = limit_in(path, dir.v2)) {
      tightest = std::min(tightest.value_or(*limit), *limit);
    }
    if (path.size() <= dir.mount_point.size()) break;
    path.resize(path.rfind('/'));
  }
  return tightest;
}

std::vector<CgroupCpuDir> find_cgroup_cpu_dirs(std::string_view proc_cgroup,
                                               std::string_view mountinfo) {
  std::vector<CgroupCpuDir> dirs;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    if (!v2 && !contains(split(controllers, ','), "cpu")) continue;
    const auto mount = find_mount(mountinfo, v2 ? "" : "cpu");
    if (!mount) continue;
    if (auto dir = cpu_dir(*mount, path, v2)) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

std::size_t available_cpus() {
  std::size_t cpus = affinity_cpus();
  const auto proc_cgroup = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (proc_cgroup && mountinfo) {
    for (const CgroupCpuDir& dir :
         find_cgroup_cpu_dirs(*proc_cgroup, *mountinfo)) {
      if (const auto limit = cgroup_cpu_limit(dir))
        cpus = std::min(cpus, *limit);
    }
  }
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace tamsorn
