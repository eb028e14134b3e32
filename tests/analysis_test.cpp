// The analysis measures on images small enough to work out by hand.
#include <cmath>
#include <gtest/gtest.h>

#include "diagnostics/analysis.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

TEST(Analysis, EntropyByHand) {
  // Red takes 0, 0, 1, 1 (1 bit); green is constant (0 bits); blue 0..3 (2 bits).
  const PixelBuffer pixels = test::PixelsFrom(2, 2, {0, 5, 0, 0, 5, 1, 1, 5, 2, 1, 5, 3});
  const auto entropy = ChannelEntropy(pixels);
  EXPECT_DOUBLE_EQ(entropy[0], 1.0);
  EXPECT_DOUBLE_EQ(entropy[1], 0.0);
  EXPECT_DOUBLE_EQ(entropy[2], 2.0);
}

TEST(Analysis, NeighbourCorrelationByHand) {
  // One row: red 0, 1, 2 rises with its neighbour (r = 1); blue 0, 2, 1 gives
  // the pairs (0, 2) and (2, 1), which fall (r = -1); green is constant.
  const PixelBuffer row = test::PixelsFrom(3, 1, {0, 9, 0, 1, 9, 2, 2, 9, 1});
  const auto h = NeighbourCorrelation(row, Neighbour::Horizontal);
  ASSERT_TRUE(h[0] && h[2]);
  EXPECT_DOUBLE_EQ(*h[0], 1.0);
  EXPECT_FALSE(h[1]) << "a constant channel has no correlation";
  EXPECT_DOUBLE_EQ(*h[2], -1.0);
  EXPECT_FALSE(NeighbourCorrelation(row, Neighbour::Vertical)[0]) << "no vertical pairs";

  // A 2 x 2 image, red rows 10 20 / 30 60: vertical pairs (10, 30) and
  // (20, 60); the one diagonal pair (10, 60) is too few to vary.
  const PixelBuffer square = test::PixelsFrom(2, 2, {10, 0, 0, 20, 0, 0, 30, 0, 0, 60, 0, 0});
  EXPECT_DOUBLE_EQ(*NeighbourCorrelation(square, Neighbour::Vertical)[0], 1.0);
  EXPECT_FALSE(NeighbourCorrelation(square, Neighbour::Diagonal)[0]);
}

TEST(Analysis, NpcrAndUaciByHand) {
  // Six channel bytes, one differs by 255 and one by 51: NPCR 2/6, UACI
  // (255 + 51) / 255 / 6.
  const PixelBuffer a = test::PixelsFrom(2, 1, {0, 1, 2, 3, 4, 5});
  const PixelBuffer b = test::PixelsFrom(2, 1, {0, 1, 2, 3, 55, 5});
  PixelBuffer c = b.Clone().value();
  c.data()[0] = 255;
  const Difference d = ImageDifference(a, c).value();
  EXPECT_DOUBLE_EQ(d.npcr, 100.0 * 2 / 6);
  EXPECT_DOUBLE_EQ(d.uaci, 100.0 * (255 + 51) / 255.0 / 6);
  EXPECT_EQ(d.first_changed_pixel, 0u);
  EXPECT_EQ(ImageDifference(a, b)->first_changed_pixel, 1u);
  EXPECT_EQ(ImageDifference(a, test::PixelsFrom(1, 2, {0, 1, 2, 3, 4, 5})).status(),
            Status::Argument);
}

} // namespace
} // namespace vantorell
