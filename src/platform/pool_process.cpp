// The pool that libvantorell-api and the hosts keep for the process. The
// exports' library links interface/pool_per_call.cpp in place of this file.
#include <atomic>
#include <mutex>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/pool.hpp"
#include "platform/wait.hpp"
#include "platform/worker_pool.hpp"

namespace vantorell::platform {

namespace {

std::atomic<WorkerPool *> g_pool{nullptr};
std::mutex g_making;

#if !defined(_WIN32)
// Made with the first pool: its destructor stops the workers at exit and
// when the library is unloaded, while the library's code is still there.
struct PoolKeeper {
  PoolKeeper() = default;
  PoolKeeper(const PoolKeeper &) = delete;
  PoolKeeper &operator=(const PoolKeeper &) = delete;
  ~PoolKeeper() { delete g_pool.exchange(nullptr, std::memory_order_acq_rel); }
};
#endif

#if !defined(_WIN32)
// A child of fork() has none of its parent's threads: it forgets the pool
// (whose memory it leaves alone) and makes its own on first use.
void LockMaking() noexcept {
  g_making.lock();
}
void UnlockMaking() noexcept {
  g_making.unlock();
}
void ForgetPool() noexcept {
  g_pool.store(nullptr, std::memory_order_release);
  g_making.unlock();
}
#endif

// The CPUs the process may use, read once: the pool's size when it is made.
unsigned ProcessThreads() noexcept {
  static const unsigned threads = AvailableThreads();
  return threads;
}

WorkerPool *MakePool() noexcept {
#if defined(_WIN32)
  // Windows cannot wait for a thread while it unloads a library (the
  // loader's lock is held), and at exit it has ended the other threads
  // before the library's destructors run, some holding the locks of their
  // waits. So a library with a pool stays loaded, and the workers end with
  // the process.
  HMODULE self = nullptr;
  (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&g_pool), &self);
#else
  static const bool registered = ::pthread_atfork(LockMaking, UnlockMaking, ForgetPool) == 0;
  (void)registered;
  static PoolKeeper keeper;
#endif
  return new (std::nothrow) WorkerPool(ProcessThreads());
}

} // namespace

WorkerPool *ProcessPool() noexcept {
  if (WorkerPool *pool = g_pool.load(std::memory_order_acquire)) {
    return pool;
  }
  std::lock_guard lock(g_making);
  WorkerPool *pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = MakePool();
    g_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

unsigned DefaultThreads() noexcept {
  if (const WorkerPool *pool = g_pool.load(std::memory_order_acquire)) {
    return pool->size();
  }
  return ProcessThreads();
}

unsigned PoolThreads() noexcept {
  const WorkerPool *pool = g_pool.load(std::memory_order_acquire);
  return pool != nullptr ? pool->made() : 0;
}

} // namespace vantorell::platform
