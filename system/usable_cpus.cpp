#include "usable_cpus.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>

#include <cerrno>
#include <fstream>
#endif

namespace vexaryco_internal {

unsigned cpus_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::max(1LL, cpus));
}

unsigned cpus_of_cpu_max(const std::string& text) {
  std::istringstream fields(text);
  std::string quota;
  long long period = 0;
  if (!(fields >> quota >> period) || quota == "max") return 0;
  try {
    return cpus_of_quota(std::stoll(quota), period);
  } catch (const std::exception&) {
    return 0;
  }
}

#if defined(_WIN32)

unsigned usable_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) return 1;
  unsigned count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  return std::max(1u, count);
}

#else

namespace {

unsigned affinity_cpus() {
  // The mask may be larger than a cpu_set_t on machines with many CPUs: grow
  // it until the kernel takes it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<unsigned>(cpus));
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<unsigned>(cpus));
    CPU_ZERO_S(size, set);
    const bool taken = sched_getaffinity(0, size, set) == 0;
    const int count = taken ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (taken) return static_cast<unsigned>(count);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

long long number_in(const std::string& path, bool& found) {
  std::ifstream file(path);
  long long value = 0;
  found = static_cast<bool>(file >> value);
  return value;
}

bool has_token(const std::string& list, const std::string& token) {
  std::istringstream tokens(list);
  std::string item;
  while (std::getline(tokens, item, ',')) {
    if (item == token) return true;
  }
  return false;
}

// A cgroup hierarchy this process is in: where it is mounted, and the folder
// of the process's own cgroup in it.
struct Hierarchy {
  std::string mount_point;
  std::string folder;
};

// The hierarchy of cgroup v2 (`v1_controller` empty) or the v1 hierarchy that
// holds that controller; false where there is none.
bool find_hierarchy(const std::string& cgroup_table, const std::string& mount_table,
                    const std::string& v1_controller, Hierarchy& hierarchy) {
  // The cgroup table: "id:controllers:path", v2 as "0::path".
  std::ifstream cgroups(cgroup_table);
  std::string line;
  std::string path;
  bool in_one = false;
  while (std::getline(cgroups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (v1_controller.empty() ? controllers.empty() : has_token(controllers, v1_controller)) {
      path = line.substr(second + 1);
      in_one = true;
      break;
    }
  }
  if (!in_one) return false;
  // The mount table: "id parent dev root mount-point options ... - type source super-options".
  std::ifstream mounts(mount_table);
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    if (!(fields >> type >> source >> options)) continue;
    const bool wanted = v1_controller.empty() ? type == "cgroup2"
                                              : type == "cgroup" && has_token(options, v1_controller);
    if (!wanted) continue;
    // The path is relative to the hierarchy's root, the mount to its own root
    // (a container's mount may show only the container's part).
    std::string below = path;
    const bool under_root = below.compare(0, root.size(), root) == 0 &&
                            (below.size() == root.size() || below[root.size()] == '/');
    if (root != "/" && under_root) below = below.substr(root.size());
    hierarchy.mount_point = mount_point;
    hierarchy.folder = mount_point + (below == "/" ? "" : below);
    return true;
  }
  return false;
}

// Calls visit(folder) for the process's cgroup and each one above it, up to
// the hierarchy's root.
template <class Visit>
void up_the_hierarchy(const Hierarchy& hierarchy, Visit&& visit) {
  std::string folder = hierarchy.folder;
  for (;;) {
    visit(folder);
    if (folder.size() <= hierarchy.mount_point.size()) return;
    folder = folder.substr(0, folder.rfind('/'));
  }
}

}  // namespace

unsigned cgroup_quota_cpus(const std::string& cgroup_table, const std::string& mount_table) {
  unsigned lowest = 0;
  auto lower_to = [&lowest](unsigned cpus) {
    if (cpus != 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
  };
  Hierarchy hierarchy;
  if (find_hierarchy(cgroup_table, mount_table, "", hierarchy)) {
    up_the_hierarchy(hierarchy, [&](const std::string& folder) {
      lower_to(cpus_of_cpu_max(first_line(folder + "/cpu.max")));
    });
  }
  if (find_hierarchy(cgroup_table, mount_table, "cpu", hierarchy)) {
    up_the_hierarchy(hierarchy, [&](const std::string& folder) {
      bool has_quota = false;
      bool has_period = false;
      const long long quota = number_in(folder + "/cpu.cfs_quota_us", has_quota);
      const long long period = number_in(folder + "/cpu.cfs_period_us", has_period);
      if (has_quota && has_period) lower_to(cpus_of_quota(quota, period));
    });
  }
  return lowest;
}

unsigned usable_cpus(const std::string& cgroup_table, const std::string& mount_table) {
  unsigned cpus = affinity_cpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  const unsigned quota = cgroup_quota_cpus(cgroup_table, mount_table);
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return std::max(1u, cpus);
}

unsigned usable_cpus() { return usable_cpus("/proc/self/cgroup", "/proc/self/mountinfo"); }

#endif

}  // namespace vexaryco_internal
