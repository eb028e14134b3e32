// The histogram picture written to a file: SVG, PNG or BMP by the name's end.
// Its layout, SVG and raster forms are in histogram_layout.hpp and beside it.
#include "histogram.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "histogram_layout.hpp"

namespace vantorell::cli {

namespace {

using picture::kHeight;
using picture::kWidth;

bool EndsWith(const std::string &path, std::string_view suffix) {
  if (path.size() < suffix.size()) {
    return false;
  }
  // Only the path's letters are lowered, so `suffix` must be given in lower case. The length test
  // above keeps the start iterator inside the string, and tolower needs the cast because a plain
  // char may be negative.
  return std::equal(
      suffix.begin(), suffix.end(), path.end() - std::ptrdiff_t(suffix.size()),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

} // namespace

std::string HistogramNameFault(const std::string &path) {
  // Tested before the general check, which would accept .png as a known ending even in a build
  // that can't write it.
  if (EndsWith(path, ".png") && vantorell_format_supported(VANTORELL_FORMAT_PNG) == 0) {
    return "PNG is not supported in this build; name the histogram .svg or .bmp";
  }
  if (!EndsWith(path, ".svg") && !EndsWith(path, ".png") && !EndsWith(path, ".bmp")) {
    return "names no histogram format: end it in .svg, .png or .bmp";
  }
  return "";
}

int WriteHistogram(const std::string &path, const std::string &image_name,
                   const vantorell_analysis &analysis) {
  // Past this check the name ends in .svg, .png or .bmp, so what is neither .svg nor .png below
  // must be BMP.
  if (const std::string fault = HistogramNameFault(path); !fault.empty()) {
    return Fail(path, fault);
  }
  const picture::Plot plot = picture::MakePlot(analysis);
  if (EndsWith(path, ".svg")) {
    const std::string text = picture::Svg(plot, image_name);
    return vantorell_write_file(path.c_str(), text.data(), text.size(), nullptr) == VANTORELL_OK
               ? 0
               : FailLastCall();
  }
  std::vector<std::uint8_t> pixels = picture::Raster(plot);
  vantorell_image image{};
  image.width = kWidth;
  image.height = kHeight;
  // Rows are packed without padding, as Raster lays them out: 1034 pixels of 3 bytes make 3102
  // bytes.
  image.stride = std::ptrdiff_t{kWidth} * 3;
  image.layout = VANTORELL_RGB | VANTORELL_TOP_DOWN;
  // `image` only points into `pixels`, so the vector must live until the save returns.
  image.pixels = pixels.data();
  const std::uint32_t format = EndsWith(path, ".png") ? VANTORELL_FORMAT_PNG : VANTORELL_FORMAT_BMP;
  return vantorell_image_save(&image, path.c_str(), format, nullptr) == VANTORELL_OK
             ? 0
             : FailLastCall();
}

} // namespace vantorell::cli
