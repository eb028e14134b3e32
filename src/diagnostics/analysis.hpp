// The measures by which image ciphers are judged: channel entropy, the
// correlation of neighbouring pixels, and NPCR / UACI between two images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell {

using ChannelHistograms = std::array<std::array<std::uint32_t, 256>, 3>; // red, green, blue

// Returns the histogram of each channel (red, green, blue).
[[nodiscard]] ChannelHistograms ChannelHistogram(const PixelBuffer &pixels) noexcept;

// Returns the Shannon entropy in bits of each channel, -sum p log2 p.
[[nodiscard]] std::array<double, 3> ChannelEntropy(const PixelBuffer &pixels) noexcept;

enum class Neighbour { Horizontal, Vertical, Diagonal };

// Returns Pearson's coefficient per channel over every pair of a pixel and its
// neighbour (right, below, below-right; row 0 at the top), or nothing for a
// channel where it is undefined (no pairs, or a constant side).
[[nodiscard]] std::array<std::optional<double>, 3>
NeighbourCorrelation(const PixelBuffer &pixels, Neighbour direction) noexcept;

struct Difference {
  double npcr = 0;                       // percentage of channel bytes that differ
  double uaci = 0;                       // mean |a - b| / 255 over channel bytes, in percent
  std::uint32_t first_changed_pixel = 0; // pixel index of the first difference (count if none)
};

// Returns the NPCR and UACI of two images of one size, or Status::Argument.
[[nodiscard]] Result<Difference> ImageDifference(const PixelBuffer &a,
                                                 const PixelBuffer &b) noexcept;

} // namespace vantorell
