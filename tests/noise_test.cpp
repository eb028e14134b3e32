// The decrypt check's measure: pictures pass, noise and cipher images do not,
// and images too small to tell are not judged.
#include <gtest/gtest.h>

#include "cipher/cipher.hpp"
#include "diagnostics/noise.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

// A smooth picture with an edge: two gradients and a bright square.
PixelBuffer Picture(std::uint32_t width, std::uint32_t height) {
  PixelBuffer pixels = PixelBuffer::Allocate(width, height).value();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t *p = pixels.data() + (std::size_t{y} * width + x) * 3;
      const bool square = x > width / 4 && x < width / 2 && y > height / 4 && y < height / 2;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = square ? 230 : 20;
    }
  }
  return pixels;
}

TEST(Noise, PicturesPassAndTheirCipherAndWrongKeyDecryptionsDoNot) {
  const CipherKey key{0x2545f491u, {1, 2, 3}};
  const CipherKey wrong{0x2545f490u, {1, 2, 3}};
  // The smallest size judged (64 x 32 gives 2016 and 1984 pairs: too few),
  // a middle one, and one large enough to be sampled.
  for (const auto &[w, h] : {std::pair{64u, 33u}, {320u, 240u}, {1000u, 700u}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    PixelBuffer pixels = Picture(w, h);
    ASSERT_TRUE(SampledNeighbourCorrelation(pixels).has_value());
    EXPECT_GT(*SampledNeighbourCorrelation(pixels), 0.5);
    EXPECT_FALSE(LooksLikeNoise(pixels));
    PixelEncrypt(pixels, key);
    EXPECT_TRUE(LooksLikeNoise(pixels));
    PixelDecrypt(pixels, wrong);
    EXPECT_TRUE(LooksLikeNoise(pixels));
  }
}

TEST(Noise, TooSmallOrConstantImagesAreNotJudged) {
  test::Rng rng(7);
  for (const auto &[w, h] : {std::pair{64u, 32u}, {2048u, 1u}, {1u, 2048u}, {1u, 1u}}) {
    PixelBuffer pixels = PixelBuffer::Allocate(w, h).value();
    for (std::size_t i = 0; i < pixels.size_bytes(); ++i) {
      pixels.data()[i] = rng.Byte();
    }
    EXPECT_FALSE(SampledNeighbourCorrelation(pixels).has_value()) << w << " x " << h;
    EXPECT_FALSE(LooksLikeNoise(pixels)) << w << " x " << h;
  }
  PixelBuffer grey = PixelBuffer::Allocate(200, 200).value();
  std::fill(grey.data(), grey.data() + grey.size_bytes(), std::uint8_t{128});
  EXPECT_FALSE(LooksLikeNoise(grey));
}

} // namespace
} // namespace vantorell
