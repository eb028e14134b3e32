// Making a plan. The permutation comes from the cipher's own unshuffle, run
// on a picture whose pixel j holds the number j (24 bits of it at a time):
// afterwards pixel j holds P[j], the place that plain pixel j goes to. Many
// threads unshuffle a picture only after unchaining it, so the numbers are
// chained first and the unchain gives them back.
#include <algorithm>
#include <memory>
#include <new>

#include "cipher/cipher_parallel.hpp"
#include "cipher/plan.hpp"
#include "cipher/plan_steps.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell {

namespace {

template <class T> std::unique_ptr<T[]> TryAllocate(std::size_t count) noexcept {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

std::uint32_t BlockEnd(std::uint32_t block, std::uint32_t count) noexcept {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{block} + 1) << detail::kPlanBlockShift, count));
}

// 0 ^ 1 ^ ... ^ n, which repeats with n mod 4.
std::uint32_t XorUpTo(std::uint32_t n) noexcept {
  const std::uint32_t by_rest[4] = {n, 1, n + 1, 0};
  return by_rest[n % 4];
}

} // namespace

struct PlanBuilder {
  CipherPlan &plan;
  unsigned threads;
  // The numbered pictures: low 24 bits of each index, then the bits above.
  std::unique_ptr<std::uint8_t[]> numbers[2];

  [[nodiscard]] bool Allocate() noexcept;
  [[nodiscard]] bool Number(std::size_t part, bool chained) noexcept;
  [[nodiscard]] bool Unshuffle(std::size_t part) noexcept;
  [[nodiscard]] bool Tabulate() noexcept;

  [[nodiscard]] std::uint32_t Index(std::uint32_t j) const noexcept {
    std::uint32_t index = detail::LoadPixel(numbers[0].get() + std::size_t{j} * 3);
    if (numbers[1]) {
      index |= detail::LoadPixel(numbers[1].get() + std::size_t{j} * 3) << 24;
    }
    return index;
  }
};

bool PlanBuilder::Allocate() noexcept {
  CipherPlan &p = plan;
  p.blocks_ = static_cast<std::uint32_t>((std::uint64_t{p.count_} + detail::kPlanBlockPixels - 1) >>
                                         detail::kPlanBlockShift);
  // At most 256 chunks keep the chunks x blocks table small (8 MiB at the
  // largest size) and still give every thread many chunks to take.
  constexpr std::uint32_t kMaxChunks = 256;
  p.chunk_pixels_ = ((p.blocks_ + kMaxChunks - 1) / kMaxChunks) << detail::kPlanBlockShift;
  p.chunks_ =
      static_cast<std::uint32_t>((std::uint64_t{p.count_} + p.chunk_pixels_ - 1) / p.chunk_pixels_);
  p.block_of_ = TryAllocate<std::uint16_t>(p.count_);
  p.offset_in_block_ = TryAllocate<std::uint16_t>(p.count_);
  p.staging_start_.reset(new (std::nothrow) std::uint32_t[std::size_t{p.chunks_} * p.blocks_]());
  p.block_word_ = TryAllocate<std::uint32_t>(p.blocks_);
  p.block_lanes_ = TryAllocate<std::uint32_t>(p.blocks_);
  const std::size_t parts = p.count_ > (1u << 24) ? 2 : 1;
  for (std::size_t part = 0; part < parts; ++part) {
    numbers[part] = TryAllocate<std::uint8_t>(std::size_t{p.count_} * 3);
  }
  return p.block_of_ && p.offset_in_block_ && p.staging_start_ && p.block_word_ && p.block_lanes_ &&
         numbers[0] && (parts == 1 || numbers[1]);
}

// Writes the numbers of `part` into their picture, chained when `chained`,
// and (for part 0) finds each block's keystream word and lanes. False
// without the memory for the chain's carries.
bool PlanBuilder::Number(std::size_t part, bool chained) noexcept {
  CipherPlan &p = plan;
  std::uint8_t *pixels = numbers[part].get();
  const unsigned shift = part == 0 ? 0 : 24;
  auto carry = TryAllocate<std::uint32_t>(p.blocks_);
  if (!carry) {
    return false;
  }
  auto value = [&](std::uint32_t j) { return (j >> shift) & 0xffffffu; };
  // The block's keystream word and lanes (part 0 finds them), and the XOR of
  // its numbers and lanes, without writing anything yet.
  auto sum = [&](unsigned, std::uint32_t b) {
    const std::uint32_t first = b << detail::kPlanBlockShift;
    const std::uint32_t end = BlockEnd(b, p.count_);
    if (part == 0) {
      std::uint32_t word = XorShift32Jump(p.key_.keystream_seed, std::uint64_t{p.count_} + first);
      p.block_word_[b] = word;
      std::uint32_t lanes = 0;
      for (std::uint32_t j = first; j < end; ++j) {
        lanes ^= detail::Lanes(word);
        word = XorShift32Next(word);
      }
      p.block_lanes_[b] = lanes;
    }
    // A block never straddles a multiple of 2^24: its low 24 bits run on by
    // one, and the bits above are one value throughout.
    const std::uint32_t numbers_xor =
        part == 0 ? XorUpTo(value(end - 1)) ^ (value(first) == 0 ? 0 : XorUpTo(value(first) - 1))
                  : ((end - first) % 2 != 0 ? value(first) : 0u);
    carry[b] = numbers_xor ^ p.block_lanes_[b];
  };
  auto prefix = [&](unsigned, std::uint32_t) {
    std::uint32_t running = detail::InitialChainPixel(p.key_);
    for (std::uint32_t b = 0; b < p.blocks_; ++b) {
      const std::uint32_t block = carry[b];
      carry[b] = running;
      running ^= block;
    }
  };
  auto write = [&](unsigned, std::uint32_t b) {
    std::uint32_t previous = carry[b];
    std::uint32_t word = p.block_word_[b];
    for (std::uint32_t j = b << detail::kPlanBlockShift; j < BlockEnd(b, p.count_); ++j) {
      if (chained) {
        previous ^= value(j) ^ detail::Lanes(word);
        word = XorShift32Next(word);
      } else {
        previous = value(j);
      }
      detail::StorePixel(pixels + std::size_t{j} * 3, previous);
    }
  };
  const detail::ChunkStep steps[] = {detail::MakeChunkStep(p.blocks_, sum),
                                     detail::MakeChunkStep(1, prefix),
                                     detail::MakeChunkStep(p.blocks_, write)};
  detail::RunChunkSteps(threads, steps, 3);
  return true;
}

// Leaves P's bits of `part` in its picture; false without the memory.
bool PlanBuilder::Unshuffle(std::size_t part) noexcept {
  std::uint8_t *pixels = numbers[part].get();
  const std::uint32_t count = plan.count_;
  const bool many =
      threads >= detail::kMinParallelThreads && count >= detail::kParallelTuning.min_pixels;
  if (!Number(part, many)) {
    return false;
  }
  if (many) {
    if (detail::PixelDecryptParallel(pixels, count, plan.key_, threads, detail::kParallelTuning)) {
      return true;
    }
    PixelUnchain(pixels, count, plan.key_);
  }
  PixelUnshuffle(pixels, count, plan.key_.keystream_seed);
  return true;
}

// From P to the plan's tables: each plain pixel's block, how many pixels
// each chunk sends to each block, and the offsets in staging order.
bool PlanBuilder::Tabulate() noexcept {
  CipherPlan &p = plan;
  const std::size_t blocks = p.blocks_;
  auto cursors = TryAllocate<std::uint32_t>(std::size_t{p.chunks_} * blocks);
  if (!cursors) {
    return false;
  }
  auto chunk_range = [&](std::uint32_t c, std::uint32_t &first, std::uint32_t &end) {
    first = c * p.chunk_pixels_;
    end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{first} + p.chunk_pixels_, p.count_));
  };
  auto count = [&](unsigned, std::uint32_t c) {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    chunk_range(c, first, end);
    std::uint32_t *counts = p.staging_start_.get() + c * blocks;
    for (std::uint32_t j = first; j < end; ++j) {
      const auto block = static_cast<std::uint16_t>(Index(j) >> detail::kPlanBlockShift);
      p.block_of_[j] = block;
      ++counts[block];
    }
  };
  auto prefix = [&](unsigned, std::uint32_t) {
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint32_t running = static_cast<std::uint32_t>(b << detail::kPlanBlockShift);
      for (std::size_t c = 0; c < p.chunks_; ++c) {
        const std::uint32_t here = p.staging_start_[c * blocks + b];
        p.staging_start_[c * blocks + b] = running;
        cursors[c * blocks + b] = running;
        running += here;
      }
    }
  };
  auto place = [&](unsigned, std::uint32_t c) {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    chunk_range(c, first, end);
    // Each chunk moves its own copy of its row of starts along.
    std::uint32_t *next = cursors.get() + c * blocks;
    for (std::uint32_t j = first; j < end; ++j) {
      const std::uint32_t to = Index(j);
      p.offset_in_block_[next[to >> detail::kPlanBlockShift]++] =
          static_cast<std::uint16_t>(to & (detail::kPlanBlockPixels - 1));
    }
  };
  const detail::ChunkStep steps[] = {detail::MakeChunkStep(p.chunks_, count),
                                     detail::MakeChunkStep(1, prefix),
                                     detail::MakeChunkStep(p.chunks_, place)};
  detail::RunChunkSteps(threads, steps, 3);
  return true;
}

std::unique_ptr<CipherPlan> CipherPlan::Create(const CipherKey &key, std::uint32_t width,
                                               std::uint32_t height, unsigned threads) noexcept {
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count == 0 || count > kMaxPixels || key.keystream_seed == 0) {
    return nullptr;
  }
  auto plan = std::unique_ptr<CipherPlan>(new (std::nothrow) CipherPlan);
  if (!plan) {
    return nullptr;
  }
  plan->key_ = key;
  plan->width_ = width;
  plan->height_ = height;
  plan->count_ = static_cast<std::uint32_t>(count);
  PlanBuilder builder{*plan, std::max(threads, 1u), {}};
  if (!builder.Allocate()) {
    return nullptr;
  }
  for (std::size_t part = 0; part < 2 && builder.numbers[part]; ++part) {
    if (!builder.Unshuffle(part)) {
      return nullptr;
    }
  }
  if (!builder.Tabulate()) {
    return nullptr;
  }
  return plan;
}

} // namespace vantorell
