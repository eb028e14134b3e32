// Running a plan on a frame. Encrypting reads the frame in order and stages
// each pixel in the block it is going to, then fills each block in a core's
// cache, chains it and writes it back in order. Decrypting runs the same
// passes backwards. The frame is read by one pass and written by the next,
// so it is never read after it has been written. Pixels stay in the frame's
// byte order throughout; only the chain's lanes follow it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "cipher/cipher_parallel.hpp"
#include "cipher/plan.hpp"
#include "cipher/plan_steps.hpp"
#include "platform/parallel.hpp"

namespace vantorell {

namespace {

using detail::kPlanBlockPixels;
using detail::kPlanBlockShift;

// 4 bytes whose low 3 are a pixel: only where a byte after it may be read
// (or, storing, overwritten before its owner writes it).
inline std::uint32_t LoadWide(const std::uint8_t *p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v & 0xffffffu;
  } else {
    return detail::LoadPixel(p);
  }
}

inline void StoreWide(std::uint8_t *p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    detail::StorePixel(p, v);
  }
}

// Red and blue trade places: a B G R pixel read as a little-endian word.
inline std::uint32_t SwapOuter(std::uint32_t v) noexcept {
  return ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
}

// A keystream word's lanes in the frame's byte order: for B G R that is the
// word's own low three bytes.
template <bool Bgr> inline std::uint32_t FrameLanes(std::uint32_t word) noexcept {
  if constexpr (Bgr) {
    return word & 0xffffffu;
  } else {
    return detail::Lanes(word);
  }
}

// The thread's scratch for running plans, kept from call to call.
struct Scratch {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

thread_local Scratch t_scratch;

constexpr std::size_t kAlign = 64;
constexpr std::size_t kBlockBytes = std::size_t{kPlanBlockPixels} * 3 + kAlign;

// Staging is written (encrypting) or read (decrypting) in one stream per
// block, too many for the hardware to follow: each stream is fetched this
// many bytes ahead.
constexpr std::size_t kStreamAhead = 192;

std::size_t Round(std::size_t n) noexcept {
  return (n + kAlign - 1) / kAlign * kAlign;
}

} // namespace

// The pieces of one call, carved from the calling thread's scratch.
struct PlanRunner {
  const CipherPlan &plan;
  FrameLayout frame;
  unsigned workers = 1;
  std::uint8_t *staging = nullptr;     // 3N bytes and a spare, in staging order
  std::uint32_t *sums = nullptr;       // chunks x blocks XORs of staged pixels
  std::uint32_t *carry = nullptr;      // per block: the cipher pixel before it
  std::uint8_t *block_bytes = nullptr; // per worker: one block of pixels
  std::uint32_t *cursors = nullptr;    // per worker: a row of staging starts

  static std::size_t Bytes(const CipherPlan &plan, unsigned workers) noexcept {
    const std::size_t blocks = plan.blocks_;
    return Round(std::size_t{plan.count_} * 3 + 4) +
           Round((std::size_t{plan.chunks_} + 1) * blocks * 4) +
           std::size_t{workers} * (Round(kBlockBytes) + Round(blocks * 4));
  }

  [[nodiscard]] bool Carve() noexcept;
  [[nodiscard]] std::uint8_t *Block(unsigned worker) const noexcept {
    return block_bytes + std::size_t{worker} * Round(kBlockBytes);
  }
  [[nodiscard]] std::uint32_t *Cursors(unsigned worker, std::uint32_t chunk) const noexcept {
    std::uint32_t *row = cursors + std::size_t{worker} * Round(std::size_t{plan.blocks_} * 4) / 4;
    std::memcpy(row, plan.staging_start_.get() + std::size_t{chunk} * plan.blocks_,
                std::size_t{plan.blocks_} * 4);
    return row;
  }
  [[nodiscard]] std::uint32_t BlockEnd(std::uint32_t block) const noexcept {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>((std::uint64_t{block} + 1) << kPlanBlockShift, plan.count_));
  }
  [[nodiscard]] std::uint32_t ChunkEnd(std::uint32_t chunk) const noexcept {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>((std::uint64_t{chunk} + 1) * plan.chunk_pixels_, plan.count_));
  }
  [[nodiscard]] std::uint8_t *Row(std::uint32_t y) const noexcept {
    return frame.pixels + std::size_t{frame.top_down ? y : plan.height_ - 1 - y} * frame.stride;
  }

  // run(row, j, n): pixels j to j + n - 1, which lie together in one row
  // starting at `row`, for the pixels [first, end) in picture order.
  template <class Run> void ForRuns(std::uint32_t first, std::uint32_t end, Run &&run) const {
    const std::uint32_t width = plan.width_;
    std::uint32_t y = first / width;
    std::uint32_t x = first % width;
    for (std::uint32_t j = first; j < end; x = 0, ++y) {
      const std::uint32_t n = std::min(width - x, end - j);
      run(Row(y) + std::size_t{x} * frame.pixel_bytes, j, n);
      j += n;
    }
  }

  template <bool Bgr, unsigned Bytes> void Encrypt() noexcept;
  template <bool Bgr, unsigned Bytes> void Decrypt() noexcept;
};

bool PlanRunner::Carve() noexcept {
  Scratch &scratch = t_scratch;
  const std::size_t need = Bytes(plan, workers) + kAlign;
  if (scratch.size < need) {
    scratch.bytes.reset();
    scratch.size = 0;
    scratch.bytes.reset(new (std::nothrow) std::uint8_t[need]);
    if (!scratch.bytes) {
      return false;
    }
    scratch.size = need;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(scratch.bytes.get());
  std::uint8_t *at = scratch.bytes.get() + (Round(address) - address);
  const std::size_t blocks = plan.blocks_;
  staging = at;
  at += Round(std::size_t{plan.count_} * 3 + 4);
  sums = reinterpret_cast<std::uint32_t *>(at);
  carry = sums + std::size_t{plan.chunks_} * blocks;
  at += Round((std::size_t{plan.chunks_} + 1) * blocks * 4);
  block_bytes = at;
  at += std::size_t{workers} * Round(kBlockBytes);
  cursors = reinterpret_cast<std::uint32_t *>(at);
  return true;
}

template <bool Bgr, unsigned Bytes> void PlanRunner::Encrypt() noexcept {
  const std::size_t blocks = plan.blocks_;
  const std::uint16_t *block_of = plan.block_of_.get();
  auto stage = [&](unsigned worker, std::uint32_t c) {
    std::uint32_t *next = Cursors(worker, c);
    std::uint32_t *sum = sums + std::size_t{c} * blocks;
    std::fill(sum, sum + blocks, 0u);
    ForRuns(c * plan.chunk_pixels_, ChunkEnd(c),
            [&](const std::uint8_t *row, std::uint32_t j, std::uint32_t n) {
              for (std::uint32_t i = 0; i < n; ++i, row += Bytes) {
                const std::uint32_t v =
                    Bytes == 4 || i + 1 < n ? LoadWide(row) : detail::LoadPixel(row);
                const std::uint16_t b = block_of[j + i];
                std::uint8_t *to = staging + std::size_t{next[b]++} * 3;
                __builtin_prefetch(to + kStreamAhead, 1);
                detail::StorePixel(to, v);
                sum[b] ^= v;
              }
            });
  };
  auto link = [&](unsigned, std::uint32_t) {
    std::uint32_t running = detail::InitialChainPixel(plan.key_);
    running = Bgr ? SwapOuter(running) : running;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint32_t total = Bgr ? SwapOuter(plan.block_lanes_[b]) : plan.block_lanes_[b];
      for (std::size_t c = 0; c < plan.chunks_; ++c) {
        total ^= sums[c * blocks + b];
      }
      carry[b] = running;
      running ^= total;
    }
  };
  auto place = [&](unsigned worker, std::uint32_t b) {
    std::uint8_t *block = Block(worker);
    const std::uint32_t first = b << kPlanBlockShift;
    const std::uint32_t size = BlockEnd(b) - first;
    const std::uint16_t *offset = plan.offset_in_block_.get() + first;
    const std::uint8_t *from = staging + std::size_t{first} * 3;
    for (std::uint32_t e = 0; e < size; ++e) {
      detail::StorePixel(block + std::size_t{offset[e]} * 3, LoadWide(from + std::size_t{e} * 3));
    }
    std::uint32_t previous = carry[b];
    std::uint32_t word = plan.block_word_[b];
    ForRuns(first, first + size, [&](std::uint8_t *row, std::uint32_t j, std::uint32_t n) {
      const std::uint8_t *in = block + std::size_t{j - first} * 3;
      for (std::uint32_t i = 0; i < n; ++i, row += Bytes, in += 3) {
        previous ^= LoadWide(in) ^ FrameLanes<Bgr>(word);
        detail::StorePixel(row, previous);
        word = XorShift32Next(word);
      }
    });
  };
  const detail::ChunkStep steps[] = {detail::MakeChunkStep(plan.chunks_, stage),
                                     detail::MakeChunkStep(1, link),
                                     detail::MakeChunkStep(plan.blocks_, place)};
  detail::RunChunkSteps(workers, steps, 3);
}

template <bool Bgr, unsigned Bytes> void PlanRunner::Decrypt() noexcept {
  const std::uint16_t *block_of = plan.block_of_.get();
  auto gather = [&](unsigned worker, std::uint32_t b) {
    std::uint8_t *block = Block(worker);
    const std::uint32_t first = b << kPlanBlockShift;
    const std::uint32_t size = BlockEnd(b) - first;
    std::uint32_t previous = detail::InitialChainPixel(plan.key_);
    previous = Bgr ? SwapOuter(previous) : previous;
    if (first != 0) {
      const std::uint32_t before = first - 1;
      previous =
          detail::LoadPixel(Row(before / plan.width_) + std::size_t{before % plan.width_} * Bytes);
    }
    std::uint32_t word = plan.block_word_[b];
    ForRuns(first, first + size, [&](const std::uint8_t *row, std::uint32_t j, std::uint32_t n) {
      std::uint8_t *out = block + std::size_t{j - first} * 3;
      for (std::uint32_t i = 0; i < n; ++i, row += Bytes, out += 3) {
        const std::uint32_t cipher =
            Bytes == 4 || i + 1 < n ? LoadWide(row) : detail::LoadPixel(row);
        StoreWide(out, cipher ^ previous ^ FrameLanes<Bgr>(word));
        previous = cipher;
        word = XorShift32Next(word);
      }
    });
    const std::uint16_t *offset = plan.offset_in_block_.get() + first;
    std::uint8_t *to = staging + std::size_t{first} * 3;
    for (std::uint32_t e = 0; e + 1 < size; ++e) {
      StoreWide(to + std::size_t{e} * 3, LoadWide(block + std::size_t{offset[e]} * 3));
    }
    // The last one stops short of the next block's first pixel.
    detail::StorePixel(to + std::size_t{size - 1} * 3,
                       LoadWide(block + std::size_t{offset[size - 1]} * 3));
  };
  auto unstage = [&](unsigned worker, std::uint32_t c) {
    std::uint32_t *next = Cursors(worker, c);
    ForRuns(c * plan.chunk_pixels_, ChunkEnd(c),
            [&](std::uint8_t *row, std::uint32_t j, std::uint32_t n) {
              for (std::uint32_t i = 0; i < n; ++i, row += Bytes) {
                const std::uint16_t b = block_of[j + i];
                const std::uint8_t *from = staging + std::size_t{next[b]++} * 3;
                __builtin_prefetch(from + kStreamAhead, 0);
                detail::StorePixel(row, LoadWide(from));
              }
            });
  };
  const detail::ChunkStep steps[] = {detail::MakeChunkStep(plan.blocks_, gather),
                                     detail::MakeChunkStep(plan.chunks_, unstage)};
  detail::RunChunkSteps(workers, steps, 2);
}

namespace {

using RunMember = void (PlanRunner::*)();

RunMember Pick(const FrameLayout &frame, bool encrypt) noexcept {
  const bool four = frame.pixel_bytes == 4;
  if (encrypt) {
    return frame.bgr ? (four ? &PlanRunner::Encrypt<true, 4> : &PlanRunner::Encrypt<true, 3>)
                     : (four ? &PlanRunner::Encrypt<false, 4> : &PlanRunner::Encrypt<false, 3>);
  }
  return frame.bgr ? (four ? &PlanRunner::Decrypt<true, 4> : &PlanRunner::Decrypt<true, 3>)
                   : (four ? &PlanRunner::Decrypt<false, 4> : &PlanRunner::Decrypt<false, 3>);
}

unsigned Workers(const CipherPlan &plan, unsigned threads) noexcept {
  // No step has more chunks than blocks, so more threads would only wait.
  const std::uint32_t blocks = static_cast<std::uint32_t>(
      (std::uint64_t{plan.count()} + kPlanBlockPixels - 1) >> kPlanBlockShift);
  return std::clamp<unsigned>(std::min<std::uint32_t>(threads, blocks), 1u, platform::kMaxParts);
}

Status Run(const CipherPlan &plan, const FrameLayout &frame, unsigned threads,
           bool encrypt) noexcept {
  PlanRunner runner{plan, frame, Workers(plan, threads)};
  if (!runner.Carve()) {
    return Status::Memory;
  }
  (runner.*Pick(frame, encrypt))();
  return Status::Ok;
}

} // namespace

Status CipherPlan::Encrypt(const FrameLayout &frame, unsigned threads) const noexcept {
  return Run(*this, frame, threads, true);
}

Status CipherPlan::Decrypt(const FrameLayout &frame, unsigned threads) const noexcept {
  return Run(*this, frame, threads, false);
}

std::size_t CipherPlan::ScratchBytes(unsigned threads) const noexcept {
  return PlanRunner::Bytes(*this, Workers(*this, threads));
}

} // namespace vantorell
