// The histogram picture of `analyze --histogram`: the SVG is well-formed XML
// with its title, legend, axes and flat lines; the rasters decode to the
// same picture in BMP and PNG; failures name the file.
#include <filesystem>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cipher/cipher.hpp"
#include "cli.hpp"
#include "histogram.hpp"
#include "image/bmp.hpp"
#include "image/png_codec.hpp"
#include "support.hpp"

namespace vantorell::test {
namespace {

// The analysis that the histogram draws, with `plain` and `cipher` measured.
vantorell_analysis Measured(const PixelBuffer &plain, const PixelBuffer &cipher) {
  vantorell_analysis analysis{};
  analysis.width = plain.width();
  analysis.height = plain.height();
  const auto measure = [](const PixelBuffer &pixels, vantorell_measures &out) {
    EXPECT_EQ(vantorell_measure_pixels(pixels.data(), pixels.width(), pixels.height(),
                                       static_cast<std::ptrdiff_t>(pixels.width()) * 3,
                                       VANTORELL_RGB | VANTORELL_TOP_DOWN, &out),
              VANTORELL_OK);
  };
  measure(plain, analysis.plain);
  measure(cipher, analysis.cipher);
  return analysis;
}

// Writes the histogram of `plain` and `cipher`; returns the exit status and
// what was printed on stderr.
std::pair<int, std::string> WriteHistogram(const std::string &path, const std::string &name,
                                           const PixelBuffer &plain, const PixelBuffer &cipher) {
  const vantorell_analysis analysis = Measured(plain, cipher);
  testing::internal::CaptureStderr();
  const int status = cli::WriteHistogram(path, name, analysis);
  return {status, testing::internal::GetCapturedStderr()};
}

// Every value occurs 16 times in each channel: N/256 = 16 exactly.
PixelBuffer FlatPixels() {
  auto pixels = PixelBuffer::Allocate(64, 64).value();
  for (std::uint32_t j = 0; j < pixels.pixel_count(); ++j) {
    pixels.data()[j * 3] = static_cast<std::uint8_t>(j);
    pixels.data()[j * 3 + 1] = static_cast<std::uint8_t>(j * 7);
    pixels.data()[j * 3 + 2] = static_cast<std::uint8_t>(j * 13);
  }
  return pixels;
}

bool HavePython() {
  return std::system("python3 -c '' >/dev/null 2>&1") == 0;
}

// Runs the SVG checker; returns its exit status. The title goes through the
// environment, past the shell's quoting.
int CheckSvg(const std::string &svg, const std::string &title, bool flat) {
  setenv("VANTORELL_TEST_TITLE", title.c_str(), 1);
  const std::string command = "python3 '" + SourcePath("tests/histogram_svg_check.py") + "' '" +
                              svg + "'" + (flat ? " flat" : "");
  const int status = std::system(command.c_str());
  unsetenv("VANTORELL_TEST_TITLE");
  return status;
}

TEST(Histogram, SvgIsXmlWithTitleLegendAxesAndFlatLines) {
  if (!HavePython()) {
    GTEST_SKIP() << "python3 is needed to parse the SVG";
  }
  TempDir dir;
  Rng rng(11);
  const PixelBuffer plain = RandomPixels(rng, 33, 20);
  PixelBuffer cipher = plain.Clone().value();
  PixelEncrypt(cipher, TestKey());
  // XML specials and a byte that is not UTF-8 in the name: escaped and
  // replaced, so the file still parses.
  const std::string name = "a<b>&\"c'\xff\xc3(.bmp";
  const auto [status, printed] = WriteHistogram(dir / "h.svg", name, plain, cipher);
  ASSERT_EQ(status, 0) << printed;
  EXPECT_EQ(CheckSvg(dir / "h.svg", "a<b>&\"c'\uFFFD\uFFFD(.bmp \u2014 33 \u00d7 20 pixels", false),
            0);

  const PixelBuffer flat = FlatPixels();
  ASSERT_EQ(WriteHistogram(dir / "flat.SVG", "flat", flat, flat).first, 0);
  EXPECT_EQ(CheckSvg(dir / "flat.SVG", "flat \u2014 64 \u00d7 64 pixels", true), 0);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"flat.SVG", "h.svg"})); // no temporaries
}

// The raster is one picture whichever format carries it; its legend colours
// and flat lines are drawn.
TEST(Histogram, RastersDecodeToOnePictureInEachFormat) {
  TempDir dir;
  const PixelBuffer flat = FlatPixels();
  ASSERT_EQ(WriteHistogram(dir / "h.bmp", "flat", flat, flat).first, 0);
  // Another name is refused rather than written as a BMP under a name that hides it.
  for (const char *name : {"h.txt", "h.picture", "h"}) {
    SCOPED_TRACE(name);
    const auto [status, printed] = WriteHistogram(dir / name, "flat", flat, flat);
    EXPECT_EQ(status, cli::kExitFailure);
    EXPECT_NE(printed.find("names no histogram format"), std::string::npos) << printed;
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  }
  auto bmp = BMPReadPixels((dir / "h.bmp").c_str());
  ASSERT_TRUE(bmp.ok());
  const PixelBuffer &picture = bmp->pixels;
  EXPECT_GT(picture.width(), 3u * 256);
  EXPECT_GT(picture.height(), 2u * 128);
  auto count = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < picture.size_bytes(); i += 3) {
      n += picture.data()[i] == r && picture.data()[i + 1] == g && picture.data()[i + 2] == b;
    }
    return n;
  };
  // Six panels of 256 bars, each at least a pixel high, and the legend.
  EXPECT_GT(count(214, 39, 40), 2u * 256);
  EXPECT_GT(count(44, 160, 44), 2u * 256);
  EXPECT_GT(count(31, 119, 180), 2u * 256);
  EXPECT_GT(count(0, 0, 0), 6u * 150); // six dashed lines, 2 pixels thick, 60% drawn

  if (!PngSupported()) {
    const auto [status, printed] = WriteHistogram(dir / "h.png", "flat", flat, flat);
    EXPECT_EQ(status, cli::kExitFailure);
    EXPECT_NE(printed.find("PNG is not supported"), std::string::npos) << printed;
    return;
  }
  ASSERT_EQ(WriteHistogram(dir / "h.PNG", "flat", flat, flat).first, 0);
  Failure failure;
  auto png = PngDecode(ReadFile(dir / "h.PNG"), PictureOptions{}, &failure);
  ASSERT_TRUE(png.ok()) << failure.reason;
  EXPECT_EQ(png->pixels.width(), picture.width());
  EXPECT_EQ(png->pixels.height(), picture.height());
  EXPECT_EQ(ToBytes(png->pixels), ToBytes(picture));
}

TEST(Histogram, AFolderThatDoesNotExistIsADestinationFailure) {
  TempDir dir;
  const PixelBuffer flat = FlatPixels();
  for (const char *name : {"h.svg", "h.bmp", "h.png"}) {
    if (std::string(name) == "h.png" && !PngSupported()) {
      continue;
    }
    SCOPED_TRACE(name);
    const std::string path = dir / (std::string("missing/") + name);
    const auto [status, printed] = WriteHistogram(path, "flat", flat, flat);
    EXPECT_EQ(status, cli::kExitFailure);
    // The destination is named, with the system's reason.
    EXPECT_EQ(printed, "vantorell: " + path +
                           ": cannot write the destination: " + std::strerror(ENOENT) + "\n");
  }
}

} // namespace
} // namespace vantorell::test
