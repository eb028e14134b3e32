// Pearson's chi-square statistic of each colour channel's histogram against
// the flat distribution over 256 values.
#pragma once

#include <array>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell {

// Returns the statistic of the red, green and blue channels. The expected
// count is N / 256 formed in single precision; each term is (d * d) * (1 / E),
// summed from value 0 up, every operation rounded to double on its own.
[[nodiscard]] std::array<double, 3> ChannelChiSquare(const PixelBuffer &pixels) noexcept;

// Prints the three statistics of a BMP file as "%.2f \n%.2f \n%.2f \n" (red,
// green, blue) on standard output in one call. Returns Status::Ok, or the
// reader's failure with nothing printed.
[[nodiscard]] Status BMPChannelChiSquare(const char *path);

} // namespace vantorell
