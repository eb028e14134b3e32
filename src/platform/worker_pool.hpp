// The workers one library keeps for the process (pool.hpp says who uses
// them). Each worker sleeps on its own word, so a task wakes only the
// workers it was given to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pool.hpp"

namespace vantorell::platform {

struct Worker {
  std::atomic<std::uint32_t> assigned{0}; // bumped for each task, and to stop
  std::atomic<std::uint32_t> finished{0}; // the ticket of the last task done
  std::atomic<bool> taken{false};         // hired by a crew
  MemberTask task;
  unsigned member = 0;
  std::thread thread;
};

class WorkerPool {
public:
  // Starts `size` - 1 workers: with the caller, a team of `size`.
  explicit WorkerPool(unsigned size) noexcept;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;
  // Stops the idle workers and waits for them; a worker still at a task
  // (exit() called during a call) is left to the end of the process.
  ~WorkerPool();

  // The team size the pool was made for.
  [[nodiscard]] unsigned size() const noexcept { return size_; }
  // Threads made so far.
  [[nodiscard]] unsigned made() const noexcept { return made_.load(std::memory_order_acquire); }

  // Takes up to `wanted` idle workers into `out`. Only a team larger than
  // the pool makes more (up to kMaxParts - 1 in all). Returns how many.
  [[nodiscard]] unsigned Reserve(unsigned wanted, Worker **out) noexcept;

private:
  [[nodiscard]] unsigned Grow(unsigned workers) noexcept;
  void Serve(Worker &worker) noexcept;

  unsigned size_;
  std::atomic<bool> stopping_{false};
  std::mutex grow_;
  std::atomic<unsigned> made_{0};
  std::array<std::unique_ptr<Worker>, kMaxParts> workers_;
};

} // namespace vantorell::platform
