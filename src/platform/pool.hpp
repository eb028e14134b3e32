// The threads a call may use, and where they come from: the workers that the
// process keeps (made on first use, kept until exit or unload), or threads
// made for the call alone where the library may keep nothing between calls.
// Code that runs work on several threads goes through RunTeam, ParallelFor,
// ForEachRun or ForEachBand (parallel.hpp, parallel_io.hpp), which hire here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace vantorell::platform {

// The most threads one team has, the caller's among them.
inline constexpr unsigned kMaxParts = 256;

// The CPUs this process may run on at once: its affinity mask, capped by its
// cgroup's CPU quota rounded up (Linux), or its affinity mask (Windows). At
// least 1. Reads the system each time it is called.
[[nodiscard]] unsigned AvailableThreads() noexcept;

// The CPUs not busy now, as the system counts its runnable threads (this
// one's among them); a very large number where it does not say. Read each
// time it is called.
[[nodiscard]] unsigned IdleCpus() noexcept;

// The thread count that "all cores" means: where the library keeps a pool,
// its size (AvailableThreads() when first asked, before the pool is made),
// else AvailableThreads() now.
[[nodiscard]] unsigned DefaultThreads() noexcept;

// `requested`, or DefaultThreads() for 0.
[[nodiscard]] inline unsigned ThreadsOrAll(unsigned requested) noexcept {
  return requested != 0 ? requested : DefaultThreads();
}

// A member's work: run(context, member) for member >= 1 (the caller is member 0).
struct MemberTask {
  void (*run)(void *context, unsigned member) noexcept = nullptr;
  void *context = nullptr;
};

class WorkerPool;
struct Worker;

// The helpers lent to one team: idle workers of the process's pool, or, in a
// library that keeps no threads, threads started for this team. A helper
// that cannot be had is not waited for: the team is as large as those hired.
class Crew {
public:
  Crew() noexcept;
  Crew(const Crew &) = delete;
  Crew &operator=(const Crew &) = delete;
  ~Crew(); // as Release()

  // Hires up to `wanted` helpers (at most kMaxParts - 1). Returns how many.
  [[nodiscard]] unsigned Hire(unsigned wanted) noexcept;
  // Helper k (0-based) runs task.run(task.context, k + 1), at once.
  void Launch(MemberTask task) noexcept;
  // Waits until every launched helper is done, then gives every helper back;
  // helpers hired but not launched are let go without running anything.
  void Release() noexcept;

private:
  WorkerPool *pool_ = nullptr;
  unsigned hired_ = 0;
  bool launched_ = false;
  // Pool workers with the ticket of their task, or threads of this crew's
  // own where there is no pool.
  std::array<Worker *, kMaxParts> workers_{};
  std::array<std::uint32_t, kMaxParts> tickets_{};
  std::array<std::thread, kMaxParts> own_;
  std::atomic<int> go_{0}; // own threads: 1 run, 2 leave
  MemberTask task_;
};

// The process's pool in this library, made on first use; nullptr where the
// library keeps no threads (then every team starts its own). A child of
// fork() makes a pool of its own on first use.
[[nodiscard]] WorkerPool *ProcessPool() noexcept;

// The number of threads the pool has made so far (0 without a pool): for
// tests and benchmarks.
[[nodiscard]] unsigned PoolThreads() noexcept;

} // namespace vantorell::platform
