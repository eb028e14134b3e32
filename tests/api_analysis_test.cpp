// The API's diagnostics: the measures of a picture in any layout are those of
// the diagnostics over its RGB pixels, and the analysis compares the cipher
// image with the ones that a changed pixel and a changed key give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cipher/cipher.hpp"
#include "diagnostics/analysis.hpp"
#include "diagnostics/chi_square.hpp"
#include "diagnostics/noise.hpp"
#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// `pixels` (top-down RGB) laid out as `layout` with `pad` bytes after each row.
std::vector<std::uint8_t> LaidOut(const PixelBuffer &pixels, std::uint32_t layout,
                                  std::size_t pad) {
  // The low two bits pick the channel order; the row direction is tested apart from them. The size
  // test below relies on both four-byte orders being numbered from VANTORELL_BGRX up.
  const std::uint32_t order = layout & 3u;
  const std::size_t bytes = order >= VANTORELL_BGRX ? 4 : 3;
  const bool bgr = order == VANTORELL_BGR || order == VANTORELL_BGRX;
  const std::size_t stride = pixels.width() * bytes + pad;
  // Padding and the fourth byte of a pixel keep this filler, so a measure that wrongly took them
  // in would differ from the one over the RGB pixels.
  std::vector<std::uint8_t> out(stride * pixels.height(), 0xee);
  for (std::uint32_t y = 0; y < pixels.height(); ++y) {
    // Bottom-up turns the rows over: with 21 rows, picture row 0 lands in memory row 20 and row 20
    // in memory row 0.
    const std::uint32_t row =
        (layout & VANTORELL_TOP_DOWN) != 0 ? y : pixels.height() - 1 - y; // row in memory
    for (std::uint32_t x = 0; x < pixels.width(); ++x) {
      // The source has no padding and three bytes a pixel, whatever the layout asked for. Widening
      // y first keeps the product out of 32-bit arithmetic.
      const std::uint8_t *in = pixels.data() + (std::size_t{y} * pixels.width() + x) * 3;
      std::uint8_t *p = out.data() + row * stride + x * bytes;
      // BGR orders swap the first and third bytes; green stays in the middle in all four.
      p[0] = in[bgr ? 2 : 0];
      p[1] = in[1];
      p[2] = in[bgr ? 0 : 2];
    }
  }
  return out;
}

// An empty optional in the C++ diagnostics corresponds to NaN in the C struct. NaN is unequal even
// to itself, so that case needs isnan() instead of a comparison.
void ExpectSame(double got, std::optional<double> want) {
  if (want) {
    EXPECT_EQ(got, *want);
  } else {
    EXPECT_TRUE(std::isnan(got));
  }
}

TEST(ApiMeasure, EveryLayoutGivesTheDiagnosticsOfTheRgbPixels) {
  Rng rng(3);
  const PixelBuffer pixels = RandomPixels(rng, 37, 21);
  const auto chi = ChannelChiSquare(pixels);
  const auto entropy = ChannelEntropy(pixels);
  const auto histograms = ChannelHistogram(pixels);
  // This order must match the first index of m.correlation, since the loop below pairs the two by
  // position.
  const Neighbour directions[] = {Neighbour::Horizontal, Neighbour::Vertical, Neighbour::Diagonal};
  const struct {
    std::uint32_t layout;
    std::size_t pad;
  } layouts[] = {{VANTORELL_RGB | VANTORELL_TOP_DOWN, 0},
                 {VANTORELL_BGR | VANTORELL_BOTTOM_UP, 1},
                 {VANTORELL_RGBX | VANTORELL_TOP_DOWN, 0},
                 {VANTORELL_BGRX | VANTORELL_BOTTOM_UP, 8}};
  for (const auto &l : layouts) {
    SCOPED_TRACE(l.layout);
    const auto bytes = LaidOut(pixels, l.layout, l.pad);
    // LaidOut returns exactly stride * height bytes, so the division gives the stride back: 37 * 3
    // + 1 = 112 for the BGR case. It stays positive for bottom-up too, as the layout flag carries
    // the direction.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(bytes.size() / pixels.height());
    vantorell_measures m;
    ASSERT_EQ(vantorell_measure_pixels(bytes.data(), pixels.width(), pixels.height(), stride,
                                       l.layout, &m),
              VANTORELL_OK)
        << vantorell_last_error();
    for (std::size_t c = 0; c < 3; ++c) {
      // Equality is exact, with no tolerance: the API has to arrive at the very same double for
      // each layout.
      EXPECT_EQ(m.chi_square[c], chi[c]);
      EXPECT_EQ(m.entropy[c], entropy[c]);
      // The raw bytes are compared, which holds only while the bins of both histograms have the
      // same integer width.
      EXPECT_EQ(std::memcmp(m.histogram[c], histograms[c].data(), sizeof m.histogram[c]), 0);
    }
    for (std::size_t d = 0; d < 3; ++d) {
      const auto want = NeighbourCorrelation(pixels, directions[d]);
      for (std::size_t c = 0; c < 3; ++c) {
        ExpectSame(m.correlation[d][c], want[c]);
      }
    }
    EXPECT_EQ(m.looks_like_noise != 0, LooksLikeNoise(pixels));
  }
}

TEST(ApiMeasure, ConstantChannelsHaveNoCorrelationAndBadArgumentsAreRefused) {
  const std::vector<std::uint8_t> grey(8 * 8 * 3, 90);
  vantorell_measures m;
  ASSERT_EQ(vantorell_measure_pixels(grey.data(), 8, 8, 24, VANTORELL_RGB, &m), VANTORELL_OK);
  for (const auto &direction : m.correlation) {
    for (const double value : direction) {
      EXPECT_TRUE(std::isnan(value));
    }
  }
  // Worked by hand: 64 pixels over 256 bins expect 0.25 in each. The one full bin adds (64 -
  // 0.25)^2 / 0.25 = 16256.25 and the 255 empty ones 0.25 each, 63.75 together: 16320 = 255 * 64.
  EXPECT_EQ(m.chi_square[0], 255.0 * 64);
  EXPECT_EQ(vantorell_measure_pixels(grey.data(), 8, 8, 24, VANTORELL_RGB, nullptr),
            VANTORELL_E_ARGUMENT);
  // A stride of 23 is one byte short of a row of 8 RGB pixels.
  EXPECT_EQ(vantorell_measure_pixels(grey.data(), 8, 8, 23, VANTORELL_RGB, &m),
            VANTORELL_E_ARGUMENT);
  EXPECT_EQ(vantorell_measure_pixels(nullptr, 8, 8, 24, VANTORELL_RGB, &m), VANTORELL_E_ARGUMENT);
}

TEST(ApiCompare, CountsTheBytesThatDifferAndTheFirstChangedPixel) {
  Rng rng(5);
  const PixelBuffer a = RandomPixels(rng, 10, 10);
  std::vector<std::uint8_t> b(a.data(), a.data() + a.size_bytes());
  vantorell_difference d;
  ASSERT_EQ(vantorell_compare_pixels(a.data(), b.data(), 10, 10, 30, VANTORELL_RGB, &d),
            VANTORELL_OK);
  EXPECT_EQ(d.npcr, 0.0);
  EXPECT_EQ(d.uaci, 0.0);
  // With no difference the index is the pixel count, 10 * 10, one past the last pixel.
  EXPECT_EQ(d.first_changed_pixel, 100u);
  // Byte 172 is the green of pixel 57, in memory row 5 and column 7. XOR with 0xff changes any
  // value, so exactly 1 of the 300 channel bytes differs whatever the random picture holds.
  b[3 * 57 + 1] = static_cast<std::uint8_t>(b[3 * 57 + 1] ^ 0xff);
  constexpr std::uint32_t kTopDown = VANTORELL_RGB | VANTORELL_TOP_DOWN;
  ASSERT_EQ(vantorell_compare_pixels(a.data(), b.data(), 10, 10, 30, kTopDown, &d), VANTORELL_OK);
  EXPECT_EQ(d.first_changed_pixel, 57u);
  EXPECT_DOUBLE_EQ(d.npcr, 100.0 / 300);
  // Pixels count from the picture's top row: bottom-up, memory row 5 is row 4.
  ASSERT_EQ(vantorell_compare_pixels(a.data(), b.data(), 10, 10, 30, VANTORELL_RGB, &d),
            VANTORELL_OK);
  // The column is unaffected by the row direction: 4 * 10 + 7 = 47.
  EXPECT_EQ(d.first_changed_pixel, 47u);
}

// Rebuilds each expected figure with the C++ cipher: encrypt a clone of the plain picture, encrypt
// another clone with one change in picture or key, and compare the two. The API's numbers must
// equal these exactly.
TEST(ApiAnalyze, ComparesTheCipherImageWithThoseOfEachChange) {
  Rng rng(9);
  const PixelBuffer plain = RandomPixels(rng, 41, 17);
  const vantorell_key key{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};
  const CipherKey cipher_key{key.seed, {key.chain[0], key.chain[1], key.chain[2]}};
  vantorell_analysis a;
  ASSERT_EQ(vantorell_analyze_pixels(&key, plain.data(), 41, 17, 41 * 3,
                                     VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr, &a),
            VANTORELL_OK)
      << vantorell_last_error();
  EXPECT_EQ(a.width, 41u);
  EXPECT_EQ(a.height, 17u);
  EXPECT_EQ(a.chi_square_critical, 293.25);
  PixelBuffer cipher = plain.Clone().value();
  PixelEncrypt(cipher, cipher_key);
  const auto chi = ChannelChiSquare(cipher);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(a.plain.chi_square[c], ChannelChiSquare(plain)[c]);
    EXPECT_EQ(a.cipher.chi_square[c], chi[c]);
    // The pass flag is strict: a channel passes only below the critical value, not at it.
    EXPECT_EQ(a.chi_square_pass[c], chi[c] < 293.25 ? 1 : 0);
  }
  const std::uint32_t n = plain.pixel_count();
  // The first, middle and last pixels: with 41 * 17 = 697 these are 0, 348 and 696, in the order
  // of a.changes.
  const std::uint32_t changed[] = {0, n / 2, n - 1};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    PixelBuffer other = plain.Clone().value();
    // Adds 1 to the red byte; the cast wraps 255 to 0, so the byte changes in every case.
    other.data()[std::size_t{changed[k]} * 3] =
        static_cast<std::uint8_t>(other.data()[std::size_t{changed[k]} * 3] + 1);
    // Encryption works in place, which is why each round starts from a fresh clone of the plain
    // picture.
    PixelEncrypt(other, cipher_key);
    const Difference want = ImageDifference(cipher, other).value();
    EXPECT_EQ(a.changes[k].npcr, want.npcr);
    EXPECT_EQ(a.changes[k].uaci, want.uaci);
    EXPECT_EQ(a.changes[k].first_changed_pixel, want.first_changed_pixel);
  }
  CipherKey flipped = cipher_key;
  // Flips the seed's lowest bit: 0x9e3779b9 becomes 0x9e3779b8, with the chain bytes unchanged.
  flipped.keystream_seed ^= 1u;
  PixelBuffer other = plain.Clone().value();
  PixelEncrypt(other, flipped);
  EXPECT_EQ(a.changes[VANTORELL_CHANGE_KEY_BIT].npcr, ImageDifference(cipher, other)->npcr);

  // Seed 1 flips bit 1, so that the changed key is never the zero seed.
  const vantorell_key one{1, {0, 0, 0}};
  EXPECT_EQ(
      vantorell_analyze_pixels(&one, plain.data(), 41, 17, 41 * 3, VANTORELL_RGB, nullptr, &a),
      VANTORELL_OK);
  // The chain bytes are zero here as in the accepted key above, so the zero seed alone causes the
  // refusal.
  const vantorell_key zero{0, {0, 0, 0}};
  EXPECT_EQ(
      vantorell_analyze_pixels(&zero, plain.data(), 41, 17, 41 * 3, VANTORELL_RGB, nullptr, &a),
      VANTORELL_E_KEY);
}

} // namespace
} // namespace vantorell::test
