/*
 * Computes per-channel statistics over interleaved 8-bit RGB pixels. ChannelEntropy works from the
 * counts of ChannelHistogram, NeighbourCorrelation gathers sums and leaves the final formula to
 * Correlation, and ImageDifference compares two buffers byte by byte. Pixels are accumulated in
 * integers and doubles come in only afterwards, so long runs of additions over the image lose
 * nothing to rounding.
 */
#include "diagnostics/analysis.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/pearson.hpp"

namespace vantorell {

ChannelHistograms ChannelHistogram(const PixelBuffer &pixels) noexcept {
  ChannelHistograms histograms{};
  const std::uint8_t *p = pixels.data();
  for (std::uint32_t j = 0; j < pixels.pixel_count(); ++j, p += 3) {
    ++histograms[0][p[0]];
    ++histograms[1][p[1]];
    ++histograms[2][p[2]];
  }
  return histograms;
}

std::array<double, 3> ChannelEntropy(const PixelBuffer &pixels) noexcept {
  const ChannelHistograms histograms = ChannelHistogram(pixels);
  const double n = pixels.pixel_count();
  std::array<double, 3> entropy{};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    for (const std::uint32_t count : histograms[ch]) {
      // Empty bins must be skipped, since 0 * log2(0) is NaN. Four equally frequent values have p
      // = 0.25 and add 0.5 each, giving 2 bits.
      if (count != 0) {
        const double p = count / n;
        entropy[ch] -= p * std::log2(p);
      }
    }
  }
  return entropy;
}

std::array<std::optional<double>, 3> NeighbourCorrelation(const PixelBuffer &pixels,
                                                          Neighbour direction) noexcept {
  const std::uint32_t dx = direction == Neighbour::Vertical ? 0 : 1;
  const std::uint32_t dy = direction == Neighbour::Horizontal ? 0 : 1;
  const std::uint32_t w = pixels.width();
  const std::uint32_t h = pixels.height();
  std::array<std::optional<double>, 3> result{};
  // Without a pair in this direction all three results stay empty. The test also keeps w - dx and
  // h - dy from wrapping.
  if (w <= dx || h <= dy) {
    return result;
  }
  std::array<PearsonSums<std::uint64_t>, 3> sums{};
  for (std::uint32_t y = 0; y + dy < h; ++y) {
    const std::uint8_t *row = pixels.data() + std::size_t{y} * w * 3;
    const std::uint8_t *next = pixels.data() + std::size_t{y + dy} * w * 3;
    for (std::uint32_t x = 0; x + dx < w; ++x) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        sums[ch].Add(row[std::size_t{x} * 3 + ch], next[std::size_t{x + dx} * 3 + ch]);
      }
    }
  }
  // Matches the loops above: a 4 x 3 image has 3 * 2 = 6 diagonal pairs.
  const std::uint64_t n = std::uint64_t{w - dx} * (h - dy);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    result[ch] = Correlation(sums[ch], n);
  }
  return result;
}

Result<Difference> ImageDifference(const PixelBuffer &a, const PixelBuffer &b) noexcept {
  if (a.width() != b.width() || a.height() != b.height()) {
    return Status::Argument;
  }
  std::uint64_t differing = 0;
  std::uint64_t distance = 0;
  // Starting at the size makes first / 3 the pixel count when nothing differs.
  std::size_t first = a.size_bytes();
  for (std::size_t i = 0; i < a.size_bytes(); ++i) {
    // The bytes are promoted to int, so the difference can go negative: 10 - 250 is -240 and adds
    // 240 to the distance.
    const int d = a.data()[i] - b.data()[i];
    if (d != 0) {
      ++differing;
      distance += static_cast<std::uint64_t>(d < 0 ? -d : d);
      first = std::min(first, i);
    }
  }
  const double bytes = static_cast<double>(a.size_bytes());
  Difference out;
  out.npcr = 100.0 * static_cast<double>(differing) / bytes;
  out.uaci = 100.0 * static_cast<double>(distance) / (255.0 * bytes);
  out.first_changed_pixel = static_cast<std::uint32_t>(first / 3);
  return out;
}

} // namespace vantorell
