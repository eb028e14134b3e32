// Tells a picture from noise by how much neighbouring pixels agree, so that a
// decryption with the wrong key does not pass for a success. The format has no
// check value; a picture's neighbours correlate strongly, cipher pixels do not.
#pragma once

#include <cstdint>
#include <optional>

#include "image/pixel_buffer.hpp"

namespace vantorell {

// At most this many neighbour pairs are read, half across and half down,
// whatever the image's size.
inline constexpr std::uint32_t kNoiseSamplePairs = 1u << 16;

// A direction is measured only with at least this many pairs: below it, the
// correlation of noise strays too far from 0 to tell it from a faint picture.
inline constexpr std::uint32_t kNoiseMinPairs = 2048;

// Below this, the sampled neighbour correlation is that of noise. Measured:
// cipher images and wrong-key decryptions 0.005-0.046 (the most at 64 x 48,
// near the smallest size judged, where 0.15 is about 7 standard deviations
// of noise); pictures 0.87-1.0, and 0.28 for a fine granite texture.
inline constexpr double kNoiseThreshold = 0.15;

// Returns the largest |Pearson coefficient| over the red, green and blue
// channels and the horizontal and vertical neighbours, from a fixed
// pseudo-random sample of pairs, or nothing when the image is too small to
// tell or every sampled channel is constant.
[[nodiscard]] std::optional<double> SampledNeighbourCorrelation(const PixelBuffer &pixels) noexcept;

// Returns true when the image looks like noise, false for a picture or an
// image too small to tell.
[[nodiscard]] bool LooksLikeNoise(const PixelBuffer &pixels) noexcept;

} // namespace vantorell
