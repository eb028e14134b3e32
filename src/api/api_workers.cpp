// The pool's two calls for hosts: the default thread count, and a team of
// workers that runs a host's own work (a batch of files).
#include <cstdint>

#include "platform/parallel.hpp"
#include "platform/pool.hpp"
#include "vantorell/api.h"

extern "C" {

VANTORELL_API_FN std::uint32_t VANTORELL_CALL vantorell_default_threads(void) {
  return vantorell::platform::DefaultThreads();
}

VANTORELL_API_FN std::uint32_t VANTORELL_CALL vantorell_run_workers(
    std::uint32_t workers, void (*work)(void *context, std::uint32_t worker, std::uint32_t workers),
    void *context) {
  if (work == nullptr) {
    return 0;
  }
  const unsigned wanted = vantorell::platform::ThreadsOrAll(workers);
  return vantorell::platform::RunTeam(wanted,
                                      [&](unsigned worker, vantorell::platform::Team &team) {
                                        work(context, worker, team.members());
                                      });
}

} // extern "C"
