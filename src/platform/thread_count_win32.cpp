// The CPUs a Windows process may use: its affinity mask.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <thread>

#include "platform/pool.hpp"
#include "platform/thread_count.hpp"

namespace vantorell::platform {

// Counts the threads this process may run from its Windows affinity mask, while the cgroup quota
// and idle-CPU queries answer with the constants 0 and UINT_MAX.
unsigned CgroupCpuQuota(const std::string &) noexcept {
  return 0;
}

unsigned IdleCpus() noexcept {
  return UINT_MAX;
}

unsigned AvailableThreads() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    // One bit stands for one allowed CPU: a mask of 0b1011 gives 3.
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  // hardware_concurrency() may return 0 when the count is unknown, so the result is held to at
  // least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace vantorell::platform
