#include "diagnostics/noise.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "diagnostics/pearson.hpp"

namespace vantorell {

namespace {

// splitmix64: a fixed sequence of sample positions, the same on every run.
std::uint64_t NextPosition(std::uint64_t &state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Returns the largest |r| over the channels for pairs of a pixel and the one
// (dx, dy) from it, or nothing when there are too few pairs or every sampled
// channel is constant. Sums stay below
// 2^16 * 255^2 < 2^32 each, so doubles hold them exactly.
std::optional<double> Direction(const PixelBuffer &pixels, std::uint32_t dx,
                                std::uint32_t dy) noexcept {
  const std::uint32_t w = pixels.width();
  const std::uint32_t h = pixels.height();
  if (w <= dx || h <= dy) {
    return std::nullopt;
  }
  const std::uint64_t columns = w - dx;
  const std::uint64_t pairs = columns * (h - dy);
  if (pairs < kNoiseMinPairs) {
    return std::nullopt;
  }
  const std::uint64_t samples = std::min<std::uint64_t>(pairs, kNoiseSamplePairs / 2);
  std::array<PearsonSums<double>, 3> sums{};
  std::uint64_t state = 0x5eed0000u + dx * 2 + dy;
  // The pairs are found a batch ahead and prefetched: each is a cache miss,
  // and one at a time they took ~6 ms at 12 MP.
  constexpr std::size_t kBatch = 64;
  std::array<const std::uint8_t *, kBatch> firsts{};
  std::array<const std::uint8_t *, kBatch> seconds{};
  for (std::uint64_t k = 0; k < samples; k += kBatch) {
    const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, samples - k));
    for (std::size_t i = 0; i < batch; ++i) {
      // Every pair once when they are few, else a pseudo-random sample.
      const std::uint64_t pair = samples == pairs ? k + i : NextPosition(state) % pairs;
      const std::uint64_t x = pair % columns;
      const std::uint64_t y = pair / columns;
      firsts[i] = pixels.data() + (y * w + x) * 3;
      seconds[i] = pixels.data() + ((y + dy) * w + x + dx) * 3;
      __builtin_prefetch(firsts[i]);
      __builtin_prefetch(seconds[i]);
    }
    for (std::size_t i = 0; i < batch; ++i) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        sums[ch].Add(firsts[i][ch], seconds[i][ch]);
      }
    }
  }
  const double n = static_cast<double>(samples);
  std::optional<double> largest;
  for (const PearsonSums<double> &s : sums) {
    if (const auto r = Correlation(s, n)) {
      largest = std::max(largest.value_or(0), std::fabs(*r));
    }
  }
  return largest;
}

} // namespace

std::optional<double> SampledNeighbourCorrelation(const PixelBuffer &pixels) noexcept {
  const auto across = Direction(pixels, 1, 0);
  const auto down = Direction(pixels, 0, 1);
  if (!across && !down) {
    return std::nullopt;
  }
  return std::max(across.value_or(0), down.value_or(0));
}

bool LooksLikeNoise(const PixelBuffer &pixels) noexcept {
  const auto measure = SampledNeighbourCorrelation(pixels);
  return measure && *measure < kNoiseThreshold;
}

} // namespace vantorell
