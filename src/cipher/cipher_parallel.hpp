// Pieces the one-thread and the many-thread cipher share, and the many-thread
// cipher itself. Internal: the tests use the tuning to reach every path on
// small images.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "cipher/cipher.hpp"

namespace vantorell::detail {

inline std::uint32_t LoadPixel(const std::uint8_t *p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

inline void StorePixel(std::uint8_t *p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

// Both pixels are loaded before either is stored, so a == b is fine, and the
// compiler keeps it in registers (a 3-byte memmove became a library call).
inline void SwapPixels(std::uint8_t *pixels, std::uint32_t a, std::uint32_t b) noexcept {
  std::uint8_t *pa = pixels + std::size_t{a} * 3;
  std::uint8_t *pb = pixels + std::size_t{b} * 3;
  const std::uint32_t va = LoadPixel(pa);
  const std::uint32_t vb = LoadPixel(pb);
  StorePixel(pa, vb);
  StorePixel(pb, va);
}

inline void Prefetch(const std::uint8_t *pixels, std::uint32_t index) noexcept {
  __builtin_prefetch(pixels + std::size_t{index} * 3, 1);
}

// Exchanges are prefetched this many steps ahead: each one touches a random
// pixel, and enough of them in flight hide the memory latency.
inline constexpr std::uint32_t kLookahead = 128;
inline constexpr std::uint32_t kRing = 256; // a power of two above kLookahead

// One exchange: the pixels at `position` and `partner` trade places.
struct Pair {
  std::uint32_t position;
  std::uint32_t partner;
};

// Runs `steps` exchanges given by `next` (called once per exchange, in order),
// prefetching both pixels kLookahead exchanges ahead of the swaps.
template <class NextPair>
void ExchangePairs(std::uint8_t *pixels, std::size_t steps, NextPair next) noexcept {
  Pair ring[kRing];
  auto plan = [&](std::size_t k) {
    const Pair pair = next();
    ring[k & (kRing - 1)] = pair;
    Prefetch(pixels, pair.partner);
    Prefetch(pixels, pair.position);
  };
  const std::size_t primed = steps < kLookahead ? steps : kLookahead;
  for (std::size_t k = 0; k < primed; ++k) {
    plan(k);
  }
  for (std::size_t k = 0; k < steps; ++k) {
    if (k + kLookahead < steps) {
      plan(k + kLookahead);
    }
    const Pair pair = ring[k & (kRing - 1)];
    SwapPixels(pixels, pair.position, pair.partner);
  }
}

// Channel masks of one keystream word, as a little-endian red|green<<8|blue<<16.
inline std::uint32_t Lanes(std::uint32_t word) noexcept {
  return ((word >> 16) & 0xffu) | (word & 0xff00u) | ((word & 0xffu) << 16);
}

inline std::uint32_t InitialChainPixel(const CipherKey &key) noexcept {
  return std::uint32_t{key.initial_chain[0]} | std::uint32_t{key.initial_chain[1]} << 8 |
         std::uint32_t{key.initial_chain[2]} << 16;
}

// Where the many-thread cipher starts to pay, and how it cuts the shuffle
// into windows of consecutive exchanges.
struct ParallelTuning {
  std::uint32_t min_pixels;     // smaller images run on one thread
  std::uint32_t first_window;   // exchanges at positions below this run on one thread
  std::uint32_t window_divisor; // a window starting at position s holds s / divisor exchanges
  std::uint32_t max_window;     // and at most this many
  std::uint32_t regions_per_thread = 1;  // the finished part is cut into threads * this
  std::uint32_t report_every = 1u << 20; // pixels between progress reports
  // Every pace_phases barriers the team shrinks to at most half (to one
  // below four threads) when waiting there took wait_share percent or more
  // of its time: 0 shrinks it each time, above 100 never.
  std::uint32_t pace_phases = 4;
  std::uint32_t wait_share = 50;
  // Windows start where each thread has this many exchanges or more; the
  // positions below run on one thread. A smaller window costs the team more
  // in waking and waiting at its barrier than it shares out.
  std::uint32_t min_window_per_thread = 0;
};

// Below a megapixel the image sits in the caches and starting the threads
// costs more than they save; windows of s / 8 were fastest at 12 MP. They are
// capped at 1 Mi exchanges (28 MiB of lists): each window ends at a barrier
// that waits for the slowest thread, and on a shared machine 536 MP in half
// as many windows loses less to threads the host holds back.
// Many small regions keep each run of exchanges within a few megabytes, in
// the core's cache and TLB reach: 64 a thread took 0.70x the time of one a
// thread at 12 MP and 536 MP alike.
// Windows of fewer than 8192 exchanges a thread cost more at their barriers
// than they share, and a team judged by them shrank on a quiet machine. The
// team is judged over 8 barriers, so that one thread the host holds back for
// a few milliseconds does not halve it: a 4K frame's first call took 0.27x
// the one-thread time, or 0.55x after such a shrink.
inline constexpr ParallelTuning kParallelTuning{.min_pixels = 1u << 20,
                                                .first_window = 1u << 16,
                                                .window_divisor = 8,
                                                .max_window = 1u << 20,
                                                .regions_per_thread = 64,
                                                .pace_phases = 8,
                                                .min_window_per_thread = 8192};

// Planning the windows costs about as much as the exchanges themselves, so
// fewer than four threads gain nothing (measured at 12 MP: 1.7x the one-thread
// time on two, 1.0x on three, 0.7x on four).
inline constexpr unsigned kMinParallelThreads = 4;

// Plan parts and chain blocks a thread.
inline constexpr unsigned kPartsPerThread = 4;

// The most threads one call uses, and the most regions.
inline constexpr unsigned kMaxThreads = 256;
inline constexpr unsigned kMaxRegions = 4096;

// Encrypts or decrypts `count` pixels in place with up to `threads` threads,
// giving the bytes of the one-thread cipher. Returns false, with the pixels
// untouched, when the image is below tuning.min_pixels, fewer than two threads
// are asked for or can be started, or the working memory cannot be had.
// `progress` (when given) hears of the work about every million pixels, on
// the calling thread; when it asks to stop, the threads leave at the next
// window and *stopped says so.
[[nodiscard]] bool PixelEncryptParallel(std::uint8_t *pixels, std::uint32_t count,
                                        const CipherKey &key, unsigned threads,
                                        const ParallelTuning &tuning,
                                        const CipherProgress *progress = nullptr,
                                        bool *stopped = nullptr) noexcept;
[[nodiscard]] bool PixelDecryptParallel(std::uint8_t *pixels, std::uint32_t count,
                                        const CipherKey &key, unsigned threads,
                                        const ParallelTuning &tuning,
                                        const CipherProgress *progress = nullptr,
                                        bool *stopped = nullptr) noexcept;

} // namespace vantorell::detail
