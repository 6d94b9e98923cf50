// How many CPUs the process may really use: its affinity mask, narrowed by a cgroup CPU quota.
// The I/O threads follow it, so a gateway pinned to one core (taskset, a container's cpuset or
// quota) does not run more threads than it has cores to run them on.
#pragma once

#include <optional>
#include <string_view>

namespace halyx::net {

// CPUs in the calling thread's affinity mask, at most the quota of the process's cgroup (v2
// cpu.max, or v1 cfs_quota_us / cfs_period_us) rounded up; at least 1.
int UsableCPUs();

// The CPUs a cgroup v2 cpu.max line allows ("200000 100000" is 2, "150000 100000" rounds up to
// 2); nothing for "max ..." or a line that does not read.
std::optional<int> CPUsOfQuota(std::string_view cpu_max);

}  // namespace halyx::net
