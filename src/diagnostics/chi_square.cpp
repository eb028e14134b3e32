// Built with -ffp-contract=off: no multiply and add may be fused, so the
// printed digits are the same on every machine and with every -march.
#include "diagnostics/chi_square.hpp"

#include <cstdint>
#include <cstdio>

#include "image/bmp.hpp"

namespace vantorell {

std::array<double, 3> ChannelChiSquare(const PixelBuffer &pixels) noexcept {
  // Tables in file byte order: 0 blue, 1 green, 2 red.
  std::array<std::array<std::uint32_t, 256>, 3> tables{};
  const std::uint8_t *p = pixels.data();
  for (std::uint32_t j = 0; j < pixels.pixel_count(); ++j, p += 3) {
    ++tables[0][p[2]];
    ++tables[1][p[1]];
    ++tables[2][p[0]];
  }
  // The expected count is formed in single precision because the statistic
  // is defined that way: every build must print the digits that figures taken
  // before printed, and for more than 2^24 pixels a double count would not
  // (in single precision it is a 256th of N rounded to 24 bits).
  const float expected_single = static_cast<float>(pixels.pixel_count()) * 0.00390625f;
  const double expected = static_cast<double>(expected_single);
  const double reciprocal = 1.0 / expected;
  std::array<double, 3> sums{};
  for (std::size_t k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (std::size_t v = 0; v < 256; ++v) {
      const double d = static_cast<double>(tables[k][v]) - expected;
      const double term = (d * d) * reciprocal;
      sum = term + sum;
    }
    sums[k] = sum;
  }
  return {sums[2], sums[1], sums[0]};
}

Status BMPChannelChiSquare(const char *path) {
  auto image = BMPReadPixels(path);
  if (!image.ok()) {
    return image.status();
  }
  const auto rgb = ChannelChiSquare(image->pixels);
  std::printf("%.2f \n%.2f \n%.2f \n", rgb[0], rgb[1], rgb[2]);
  return std::fflush(stdout) == 0 ? Status::Ok : Status::Destination;
}

} // namespace vantorell
