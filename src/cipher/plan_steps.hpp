// The plan's one way of running on many threads: steps in order, each cut
// into chunks that the threads take from a shared counter, so that a thread
// the machine holds back delays only the chunk it holds.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/parallel.hpp"
#include "platform/wait.hpp"

namespace vantorell::detail {

// run(context, worker, chunk) for every chunk in [0, chunks); worker is below
// the thread count that RunChunkSteps was given.
struct ChunkStep {
  std::uint32_t chunks = 0;
  void *context = nullptr;
  void (*run)(void *context, unsigned worker, std::uint32_t chunk) = nullptr;
};

template <class F> [[nodiscard]] ChunkStep MakeChunkStep(std::uint32_t chunks, F &f) noexcept {
  return {chunks, &f, [](void *context, unsigned worker, std::uint32_t chunk) {
            (*static_cast<F *>(context))(worker, chunk);
          }};
}

inline constexpr std::size_t kMaxChunkSteps = 4;

// Runs the steps one after another on up to `threads` threads, the caller's
// among them; a step starts once every chunk of the one before is done. A
// step of no chunks is not allowed.
inline void RunChunkSteps(unsigned threads, const ChunkStep *steps, std::size_t count) noexcept {
  count = std::min(count, kMaxChunkSteps);
  std::uint32_t widest = 0;
  for (std::size_t s = 0; s < count; ++s) {
    widest = std::max(widest, steps[s].chunks);
  }
  threads = std::clamp<unsigned>(std::min<std::uint32_t>(threads, widest), 1u, platform::kMaxParts);
  if (threads == 1) {
    for (std::size_t s = 0; s < count; ++s) {
      for (std::uint32_t chunk = 0; chunk < steps[s].chunks; ++chunk) {
        steps[s].run(steps[s].context, 0, chunk);
      }
    }
    return;
  }
  // A step starts once its predecessor's last chunk is done, not once every
  // thread has arrived: a thread that the machine keeps waiting holds up
  // only the chunk it took, if any.
  std::array<std::atomic<std::uint32_t>, kMaxChunkSteps> next{};
  std::array<std::atomic<std::uint32_t>, kMaxChunkSteps> done{};
  std::array<std::atomic<std::uint32_t>, kMaxChunkSteps> finished{};
  (void)platform::RunTeam(threads, [&](unsigned worker, platform::Team &) {
    for (std::size_t s = 0; s < count; ++s) {
      if (s > 0) {
        platform::SpinThenWait(finished[s - 1], 0u);
      }
      for (;;) {
        const std::uint32_t chunk = next[s].fetch_add(1, std::memory_order_relaxed);
        if (chunk >= steps[s].chunks) {
          break;
        }
        steps[s].run(steps[s].context, worker, chunk);
        if (done[s].fetch_add(1, std::memory_order_acq_rel) + 1 == steps[s].chunks) {
          platform::StoreAndWake(finished[s], 1u);
        }
      }
    }
  });
}

} // namespace vantorell::detail
