// How many CPUs the process may use (pool.hpp: AvailableThreads), in parts
// the tests reach with a fake file tree.
#pragma once

#include <string>

namespace vantorell::platform {

// The CPU quota of the process's cgroup, rounded up, over its cgroup and
// every cgroup above it (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us);
// 0 when none is set or the files cannot be read. Every path read is `root`
// followed by the absolute path ("/proc/self/cgroup", the mount points of
// /proc/self/mountinfo), so that a test can give a tree of its own.
[[nodiscard]] unsigned CgroupCpuQuota(const std::string &root) noexcept;

} // namespace vantorell::platform
