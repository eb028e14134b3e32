/*
 * Keeps helper threads waiting between jobs and lends them to crews. A crew goes through Hire,
 * Launch and Release in that order: Reserve claims workers by their taken flag, Launch hands each
 * a task by raising its assigned counter, and Serve runs the task and copies that counter into
 * finished, which Release waits for before it gives the worker back. Without a process pool, a
 * crew starts threads of its own and holds them at go_.
 */
#include "platform/pool.hpp"

#include <algorithm>
#include <new>

#include "platform/wait.hpp"
#include "platform/worker_pool.hpp"

namespace vantorell::platform {

WorkerPool::WorkerPool(unsigned size) noexcept : size_(std::clamp(size, 1u, kMaxParts)) {
  (void)Grow(size_ - 1);
}

WorkerPool::~WorkerPool() {
  // Set before the counters below are raised, so that a woken worker sees it and returns instead
  // of running its old task again.
  stopping_.store(true, std::memory_order_seq_cst);
  const unsigned made = made_.load(std::memory_order_acquire);
  for (unsigned i = 0; i < made; ++i) {
    Worker &worker = *workers_[i];
    const bool idle = !worker.taken.exchange(true, std::memory_order_acq_rel);
    StoreAndWake(worker.assigned, worker.assigned.load(std::memory_order_relaxed) + 1);
    if (idle) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
}

// Makes workers until there are `workers`; the new ones are made taken when
// a crew asked for them. Returns the count made.
unsigned WorkerPool::Grow(unsigned workers) noexcept {
  std::lock_guard lock(grow_);
  workers = std::min(workers, kMaxParts - 1);
  unsigned made = made_.load(std::memory_order_relaxed);
  for (; made < workers; ++made) {
    auto worker = std::unique_ptr<Worker>(new (std::nothrow) Worker);
    if (!worker) {
      break;
    }
    try {
      worker->thread = std::thread([this, raw = worker.get()] { Serve(*raw); });
    } catch (...) {
      break;
    }
    // The slot is filled before made_ counts it: workers_ is read without the lock, up to that
    // count.
    workers_[made] = std::move(worker);
    made_.store(made + 1, std::memory_order_release);
  }
  return made;
}

unsigned WorkerPool::Reserve(unsigned wanted, Worker **out) noexcept {
  wanted = std::min(wanted, kMaxParts - 1);
  unsigned got = 0;
  for (unsigned i = 0, made = this->made(); i < made && got < wanted; ++i) {
    Worker &worker = *workers_[i];
    // The plain load passes over busy workers without writing to them; the exchange decides
    // between crews racing for the same one.
    if (!worker.taken.load(std::memory_order_relaxed) &&
        !worker.taken.exchange(true, std::memory_order_acq_rel)) {
      out[got++] = &worker;
    }
  }
  if (got < wanted && wanted > made()) {
    // A team larger than the pool: the workers it lacks are made for it and
    // kept. A worker made here may be taken by a racing crew first.
    const unsigned before = made();
    // With 4 workers made, 5 wanted and 2 got, this asks for min(4 + 3, 5) = 5: one more worker,
    // and the crew goes on with 3.
    const unsigned after = Grow(std::min(before + (wanted - got), wanted));
    for (unsigned i = before; i < after && got < wanted; ++i) {
      Worker &worker = *workers_[i];
      if (!worker.taken.exchange(true, std::memory_order_acq_rel)) {
        out[got++] = &worker;
      }
    }
  }
  return got;
}

void WorkerPool::Serve(Worker &worker) noexcept {
  std::uint32_t seen = 0;
  for (;;) {
    SpinThenWait(worker.assigned, seen);
    seen = worker.assigned.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) {
      return;
    }
    worker.task.run(worker.task.context, worker.member);
    StoreAndWake(worker.finished, seen);
  }
}

Crew::Crew() noexcept : pool_(ProcessPool()) {}

Crew::~Crew() {
  Release();
}

unsigned Crew::Hire(unsigned wanted) noexcept {
  Release();
  wanted = std::min(wanted, kMaxParts - 1);
  if (pool_ != nullptr) {
    hired_ = pool_->Reserve(wanted, workers_.data());
    return hired_;
  }
  go_.store(0, std::memory_order_relaxed);
  for (; hired_ < wanted; ++hired_) {
    try {
      // The number is captured by value, since hired_ goes on changing; member 0 is the caller.
      own_[hired_] = std::thread([this, member = hired_ + 1] {
        WaitWhile(go_, 0);
        if (go_.load(std::memory_order_acquire) == 1) {
          task_.run(task_.context, member);
        }
      });
    } catch (...) {
      break;
    }
  }
  return hired_;
}

void Crew::Launch(MemberTask task) noexcept {
  launched_ = true;
  task_ = task;
  if (pool_ == nullptr) {
    StoreAndWake(go_, 1);
    return;
  }
  for (unsigned k = 0; k < hired_; ++k) {
    Worker &worker = *workers_[k];
    worker.task = task;
    worker.member = k + 1;
    // The task and member are written first, because raising assigned is what lets the worker read
    // them.
    tickets_[k] = worker.assigned.load(std::memory_order_relaxed) + 1;
    StoreAndWake(worker.assigned, tickets_[k]);
  }
}

void Crew::Release() noexcept {
  if (hired_ == 0) {
    launched_ = false;
    return;
  }
  if (pool_ == nullptr) {
    if (!launched_) {
      // Any value but 0 ends the wait, and only 1 runs the task, so 2 lets unlaunched threads end
      // and be joined.
      StoreAndWake(go_, 2);
    }
    for (unsigned k = 0; k < hired_; ++k) {
      own_[k].join();
    }
  } else {
    for (unsigned k = 0; k < hired_; ++k) {
      Worker &worker = *workers_[k];
      if (launched_) {
        // If the ticket is 7, finished stays at an earlier number until Serve stores 7.
        for (std::uint32_t done = worker.finished.load(std::memory_order_acquire);
             done != tickets_[k]; done = worker.finished.load(std::memory_order_acquire)) {
          SpinThenWait(worker.finished, done);
        }
      }
      worker.taken.store(false, std::memory_order_release);
    }
  }
  hired_ = 0;
  launched_ = false;
}

} // namespace vantorell::platform
