// The CPUs a POSIX process may use: the affinity mask (Linux), capped by the
// cgroup's CPU quota, as containers, CI runners and Slurm tasks set them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

#include "platform/pool.hpp"
#include "platform/thread_count.hpp"

namespace vantorell::platform {

namespace {

unsigned AffinityCount() noexcept {
#if defined(__linux__)
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(static_cast<unsigned>(cpus));
    if (set == nullptr) {
      break;
    }
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<unsigned>(cpus));
    const bool read = ::sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) {
      return static_cast<unsigned>(std::max(count, 1));
    }
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> Fields(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    fields.push_back(field);
  }
  return fields;
}

bool HasWord(const std::string &list, const std::string &word) {
  for (const std::string &item : Fields(list, ',')) {
    if (item == word) {
      return true;
    }
  }
  return false;
}

// A cgroup hierarchy: where it is mounted, and the process's cgroup in it.
struct Hierarchy {
  std::string mount;   // mount point, as seen by the process
  std::string mounted; // the cgroup at that mount point ("/" outside containers)
  std::string cgroup;  // the process's cgroup, as /proc/self/cgroup names it
};

// The mount of the v2 hierarchy (v1 empty) or of the v1 one with the cpu controller.
bool FindMount(const std::string &root, bool v1, Hierarchy &found) {
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = Fields(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) {
      continue;
    }
    const std::string &type = dash[1];
    if ((v1 && type == "cgroup" && HasWord(dash[3], "cpu")) || (!v1 && type == "cgroup2")) {
      found.mounted = f[3];
      found.mount = f[4];
      return true;
    }
  }
  return false;
}

// The limit one cgroup folder sets, or 0.
unsigned FolderQuota(const std::string &folder, bool v1) {
  double quota = 0;
  double period = 0;
  if (v1) {
    std::ifstream q(folder + "/cpu.cfs_quota_us");
    std::ifstream p(folder + "/cpu.cfs_period_us");
    if (!(q >> quota) || !(p >> period)) {
      return 0;
    }
  } else {
    std::ifstream in(folder + "/cpu.max");
    std::string max;
    if (!(in >> max >> period) || max == "max") {
      return 0;
    }
    quota = std::stod(max);
  }
  if (quota <= 0 || period <= 0) {
    return 0;
  }
  return static_cast<unsigned>(std::clamp(std::ceil(quota / period), 1.0, 65536.0));
}

// The smallest limit from the process's cgroup up to the hierarchy's mount.
unsigned HierarchyQuota(const std::string &root, const Hierarchy &h, bool v1) {
  std::string cgroup = h.cgroup;
  if (h.mounted != "/" && cgroup.rfind(h.mounted, 0) == 0) {
    cgroup.erase(0, h.mounted.size()); // a container's own cgroup is its mount's root
  }
  unsigned smallest = 0;
  for (;;) {
    const unsigned quota = FolderQuota(root + h.mount + (cgroup == "/" ? "" : cgroup), v1);
    if (quota != 0 && (smallest == 0 || quota < smallest)) {
      smallest = quota;
    }
    const std::size_t slash = cgroup.find_last_of('/');
    if (cgroup.empty() || cgroup == "/" || slash == std::string::npos) {
      return smallest;
    }
    cgroup.erase(slash == 0 ? 1 : slash);
  }
}

} // namespace

unsigned CgroupCpuQuota(const std::string &root) noexcept {
  try {
    std::ifstream in(root + "/proc/self/cgroup");
    unsigned smallest = 0;
    for (std::string line; std::getline(in, line);) {
      // "id:controllers:path"; the path may itself hold colons.
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) {
        continue;
      }
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
      const bool v1 = HasWord(controllers, "cpu");
      Hierarchy h;
      if ((!v1 && !v2) || !FindMount(root, v1, h)) {
        continue;
      }
      h.cgroup = line.substr(second + 1);
      const unsigned quota = HierarchyQuota(root, h, v1);
      if (quota != 0 && (smallest == 0 || quota < smallest)) {
        smallest = quota;
      }
    }
    return smallest;
  } catch (...) {
    return 0; // no memory for the names: no limit known
  }
}

unsigned IdleCpus() noexcept {
#if defined(__linux__)
  // /proc/loadavg: "0.20 0.18 0.12 RUNNABLE/TOTAL LAST_PID".
  std::FILE *file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) {
    return UINT_MAX;
  }
  double loads[3];
  unsigned runnable = 0;
  unsigned total = 0;
  const int read =
      std::fscanf(file, "%lf %lf %lf %u/%u", &loads[0], &loads[1], &loads[2], &runnable, &total);
  std::fclose(file);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (read != 5 || online <= 0) {
    return UINT_MAX;
  }
  const unsigned others = runnable > 0 ? runnable - 1 : 0;
  const auto cpus = static_cast<unsigned>(online);
  return cpus > others ? cpus - others : 1;
#else
  return UINT_MAX;
#endif
}

unsigned AvailableThreads() noexcept {
  const unsigned affinity = AffinityCount();
#if defined(__EMSCRIPTEN__)
  return affinity; // the browser module has no files to read quotas from
#else
  const unsigned quota = CgroupCpuQuota("");
  return quota != 0 ? std::min(affinity, quota) : affinity;
#endif
}

} // namespace vantorell::platform
