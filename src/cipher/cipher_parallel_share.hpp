// What the threads of one many-thread cipher call share, and the steps that
// cipher_parallel_team.cpp keeps: the barriers with their pacing, the chain,
// and the working memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "cipher/cipher_parallel.hpp"
#include "platform/memory.hpp"
#include "platform/parallel.hpp"

namespace vantorell::detail::parallel {

template <class T> std::unique_ptr<T[]> TryAllocate(std::size_t count) noexcept {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// A table of a window's size (megabytes), on huge pages where the system has
// them: a fresh table's 4 KiB pages, faulted in from every thread at once,
// queue on the page-table lock, and a holder that the machine takes off its
// core keeps them all waiting.
template <class T> class LargeTable {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>);

public:
  [[nodiscard]] bool Allocate(std::size_t count) noexcept {
    if (count > SIZE_MAX / sizeof(T)) {
      return false; // more than the address space holds (a 32-bit build)
    }
    block_ = platform::AllocateLarge(count * sizeof(T));
    return block_ != nullptr;
  }
  [[nodiscard]] T *get() const noexcept { return reinterpret_cast<T *>(block_.get()); }
  T &operator[](std::size_t i) const noexcept { return get()[i]; }

private:
  platform::LargeBlock block_;
};

// Everything the threads of one call share.
struct TeamShare {
  std::uint8_t *pixels = nullptr;
  std::uint32_t count = 0;
  CipherKey key;
  bool encrypt = true;
  unsigned threads = 1;
  // Plan parts and chain blocks: several a thread, taken in turn, so that a
  // thread that the machine holds back holds up little.
  unsigned parts = 1;
  // The finished part is cut into this many regions, which the threads take
  // in turn: a thread that the machine holds back takes fewer.
  unsigned regions = 1;
  platform::Team *team = nullptr;

  // Window w holds the exchanges at positions [bounds[w], bounds[w + 1]).
  std::unique_ptr<std::uint32_t[]> bounds;
  std::size_t windows = 0;
  // Partners of one window by position, while it is planned.
  LargeTable<std::uint32_t> partners;
  // Planned windows, by w % 3: exchanges sorted by the thread that planned
  // them, then by group (region 0..regions-1, or inner = regions), in
  // ascending position; [first, last) of each (planner, group).
  LargeTable<Pair> lists[3];
  std::unique_ptr<std::uint32_t[]> first[3];
  std::unique_ptr<std::uint32_t[]> last[3];
  // Per window: the next region to take; encrypting, whether the exchanges
  // before it (the previous window's inner ones) are done; decrypting, how
  // many of its late regions are still to finish.
  std::unique_ptr<std::atomic<std::uint32_t>[]> claims;
  std::unique_ptr<std::atomic<std::uint32_t>[]> before_done;
  std::unique_ptr<std::atomic<std::uint32_t>[]> late_left;
  // Per thread: the XOR of its chain block, or the cipher pixel before its
  // unchain block.
  std::unique_ptr<std::uint32_t[]> carry;
  // Reports, from thread 0 only, before a barrier. A report that asks to
  // stop names the check that follows that barrier: every thread numbers its
  // checks alike, so all leave at that one, and a thread still at the check
  // before (the store may come while it gets there) goes on as it must.
  const CipherProgress *progress = nullptr;
  std::uint64_t report_every = 1;
  std::uint64_t reported = 0;
  std::atomic<std::uint64_t> stop_at{UINT64_MAX};
  // Plan parts of each window (job.threads of them), and the blocks of the
  // two chain passes, taken in turn.
  std::unique_ptr<std::atomic<std::uint32_t>[]> plan_claims;
  std::atomic<std::uint32_t> chain_claims[2] = {};
  // Members still in the team: only the last to arrive at a barrier lowers it.
  std::atomic<unsigned> active{1};
  // The members' arrivals at the barrier under way (from `start`), and, the
  // last arrival's alone, the team's idle time and whole time since the last
  // decision.
  std::chrono::steady_clock::time_point start;
  std::atomic<std::uint64_t> arrivals_ns{0};
  std::chrono::steady_clock::time_point released;
  std::uint64_t idle_ns = 0;
  std::uint64_t span_ns = 0;
  std::uint32_t phases = 0;
  std::uint32_t pace_phases = 4;
  std::uint32_t wait_share = 50;

  [[nodiscard]] std::uint32_t Split(std::uint32_t from, std::uint32_t to, unsigned part) const {
    return from + static_cast<std::uint32_t>(std::uint64_t{to - from} * part / parts);
  }
  // Region of r < s in window w: r * regions / s, without a division. It
  // never decreases with r, and is below regions for every r < s.
  [[nodiscard]] std::uint64_t Scale(std::size_t w) const {
    return (std::uint64_t{regions} << 32) / bounds[w];
  }
  // The first region of window w that reaches into the previous window (or,
  // for window 0, the positions below it): it and those above wait for the
  // exchanges that lie inside the previous window when encrypting, and go
  // before them when decrypting.
  [[nodiscard]] unsigned FirstLate(std::size_t w) const {
    const std::uint64_t previous = w == 0 ? 0 : bounds[w - 1];
    return static_cast<unsigned>((previous * Scale(w)) >> 32);
  }
  [[nodiscard]] std::size_t Slot(unsigned planner, unsigned group) const {
    return std::size_t{planner} * (regions + 1) + group;
  }
};

inline std::uint32_t Claim(std::atomic<std::uint32_t> &counter) noexcept {
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Sizes the windows and takes the working memory; false when it cannot be had.
[[nodiscard]] bool Prepare(TeamShare &job, const ParallelTuning &tuning) noexcept;

// Whether the waiting at a barrier tells of a machine that holds threads back,
// or is what the work makes anyway (the helpers waking, one thread's serial step).
enum class Waiting { kCounts, kExpected };

// The team's barrier for thread t, with the waiting measured: when what counts
// has taken the tuning's share of the team's time, the last to arrive shrinks
// the team to at most half (below kMinParallelThreads, to one). Returns whether
// t is still in the team.
[[nodiscard]] bool Meet(TeamShare &job, unsigned t, Waiting waiting) noexcept;

void Chain(TeamShare &job, unsigned t) noexcept;
[[nodiscard]] bool Unchain(TeamShare &job, unsigned t) noexcept;

} // namespace vantorell::detail::parallel
