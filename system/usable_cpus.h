// How many CPUs this process may use, the number to size a pool of workers
// by: the CPUs of the calling thread's affinity mask (Linux sched_getaffinity;
// Windows GetProcessAffinityMask, the process's mask), lowered to the CPU
// quota of the process's cgroup where one is set (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, along the path up to the
// hierarchy's root; a quota of 1.5 CPUs counts as 2). Never below 1.
//
// std::thread::hardware_concurrency() counts the machine's CPUs instead,
// which under `taskset -c 0-3` or in a container limited to 4 CPUs is still
// every CPU of the machine.
#ifndef VEXARYCO_INTERNAL_USABLE_CPUS_H
#define VEXARYCO_INTERNAL_USABLE_CPUS_H

#include <string>

namespace vexaryco_internal {

unsigned usable_cpus();

#if !defined(_WIN32)
// The same from the cgroup and mount tables given (see cgroup_quota_cpus),
// with the calling thread's affinity mask: usable_cpus() reads the process's
// own, /proc/self/cgroup and /proc/self/mountinfo. A quota below the mask's
// count lowers it, whether or not the mask could be read.
unsigned usable_cpus(const std::string& cgroup_table, const std::string& mount_table);
#endif

// The CPUs a cgroup quota allows: quota over period, rounded up, at least 1;
// 0 for no limit (quota or period not positive).
unsigned cpus_of_quota(long long quota, long long period);
// The same from the text of a cgroup v2 cpu.max file ("max 100000",
// "150000 100000"); 0 for no limit or text it cannot read.
unsigned cpus_of_cpu_max(const std::string& text);

#if !defined(_WIN32)
// The lowest CPU quota of the cgroups a process is in, from the cgroup and
// mount tables given (a process's own are /proc/self/cgroup and
// /proc/self/mountinfo), in whole CPUs; 0 when none is set.
unsigned cgroup_quota_cpus(const std::string& cgroup_table, const std::string& mount_table);
#endif

}  // namespace vexaryco_internal

#endif  // VEXARYCO_INTERNAL_USABLE_CPUS_H
