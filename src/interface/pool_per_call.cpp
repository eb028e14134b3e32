// The exports' library keeps nothing from one call to the next, and no
// thread: every team starts its own threads and joins them before it ends.
// Linked into that library ahead of the core, in place of the core's
// platform/pool_process.cpp.
#include "platform/pool.hpp"

namespace vantorell::platform {

WorkerPool *ProcessPool() noexcept {
  return nullptr;
}

unsigned DefaultThreads() noexcept {
  return AvailableThreads();
}

unsigned PoolThreads() noexcept {
  return 0;
}

} // namespace vantorell::platform
