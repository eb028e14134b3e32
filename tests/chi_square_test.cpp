// The chi-square statistic to the last printed digit. This suite also runs in
// a -march=native build, which must print the same digits.
#include <cstring>
#include <gtest/gtest.h>

#include "diagnostics/chi_square.hpp"
#include "image/bmp.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

// Fills a 16 x 16 image; each channel is either one value or 0..255 once.
PixelBuffer SixteenSquare(int red, int green, int blue) {
  PixelBuffer pixels = PixelBuffer::Allocate(16, 16).value();
  const int fixed[3] = {red, green, blue};
  for (int j = 0; j < 256; ++j) {
    for (int ch = 0; ch < 3; ++ch) {
      pixels.data()[3 * j + ch] = static_cast<std::uint8_t>(fixed[ch] < 0 ? j : fixed[ch]);
    }
  }
  return pixels;
}

std::string Printed(const PixelBuffer &pixels) {
  test::TempDir dir;
  const std::string path = dir / "image.bmp";
  test::WriteFile(path, test::MakeBmp(pixels));
  testing::internal::CaptureStdout();
  const Status status = BMPChannelChiSquare(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, Status::Ok);
  return out;
}

TEST(ChiSquare, PrintsRedGreenBlueWithATrailingSpace) {
  constexpr int kEvery = -1; // the channel takes every value once
  struct Case {
    const char *name;
    PixelBuffer pixels;
    const char *expected;
  };
  Case cases[] = {
      {"one colour", SixteenSquare(9, 200, 31), "65280.00 \n65280.00 \n65280.00 \n"},
      {"every value once", SixteenSquare(kEvery, kEvery, kEvery), "0.00 \n0.00 \n0.00 \n"},
      {"red first", SixteenSquare(0, kEvery, kEvery), "65280.00 \n0.00 \n0.00 \n"},
      {"blue last", SixteenSquare(kEvery, kEvery, 77), "0.00 \n0.00 \n65280.00 \n"},
      {"one pixel", test::PixelsFrom(1, 1, {1, 2, 3}), "255.00 \n255.00 \n255.00 \n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Printed(c.pixels), c.expected) << c.name;
  }
}

TEST(ChiSquare, RefusedFilesPrintNothing) {
  for (const char *name : {"empty.bmp", "bits-8.bmp", "claims-2^30-pixels.bmp"}) {
    const std::string path = test::SourcePath(std::string("tests/fixtures/malformed/") + name);
    testing::internal::CaptureStdout();
    const Status status = BMPChannelChiSquare(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
    EXPECT_NE(status, Status::Ok) << name;
  }
}

// 4097 x 4097 = 16785409 pixels has no single-precision form: it rounds to
// 16785408, so E = 65568 exactly. A one-colour channel then sums 255 terms of
// 65568^2 / 65568 and one of (16785409 - 65568)^2 / 65568, added from value 0
// up in double precision: 4280279550.00 to the printed digit, where the exact
// count would give 255 x N = 4280279295.
TEST(ChiSquare, LargeImagesUseTheSinglePrecisionCount) {
  PixelBuffer pixels = PixelBuffer::Allocate(4097, 4097).value();
  std::memset(pixels.data(), 7, pixels.size_bytes());
  const auto rgb = ChannelChiSquare(pixels);
  for (const double statistic : rgb) {
    EXPECT_NEAR(statistic, 4280279550.00, 0.005);
  }
}

} // namespace
} // namespace vantorell
