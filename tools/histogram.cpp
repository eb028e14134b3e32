// The histogram picture written to a file: SVG, PNG or BMP by the name's end.
// Its layout, SVG and raster forms are in histogram_layout.hpp and beside it.
#include "histogram.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string_view>

#include "histogram_layout.hpp"
#include "image/bmp.hpp"
#include "image/png_codec.hpp"
#include "platform/file.hpp"
#include "replace.hpp"

namespace vantorell::cli {

namespace {

using picture::kHeight;
using picture::kWidth;
using picture::MakePlot;
using picture::Plot;
using picture::Raster;
using picture::Svg;

bool EndsWith(const std::string &path, std::string_view suffix) {
  if (path.size() < suffix.size()) {
    return false;
  }
  return std::equal(
      suffix.begin(), suffix.end(), path.end() - std::ptrdiff_t(suffix.size()),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A failure about the histogram's file that keeps what the step below said.
Status Fail(Failure *failure, const std::string &path, Status status, std::string reason,
            int system_error = 0) {
  return CompleteFailure(failure, status, path, std::move(reason), system_error);
}

// Writes `bytes` over `path` through a temporary file beside it.
Status WriteWhole(const std::string &path, std::span<const std::uint8_t> bytes,
                  platform::TemporaryNames *temporaries, Failure *failure) {
  platform::ReplaceOptions options;
  options.temporaries = temporaries;
  const Status status = ReplaceWhole(path, bytes, options);
  return status == Status::Ok ? status : Fail(failure, path, status, "", platform::SystemError());
}

} // namespace

std::string HistogramNameFault(const std::string &path) {
  if (EndsWith(path, ".png") && !PngSupported()) {
    return "PNG is not supported in this build; name the histogram .svg or .bmp";
  }
  if (!EndsWith(path, ".svg") && !EndsWith(path, ".png") && !EndsWith(path, ".bmp")) {
    return "names no histogram format: end it in .svg, .png or .bmp";
  }
  return "";
}

Status WriteHistogram(const std::string &path, const std::string &image_name,
                      const PixelBuffer &plain, const PixelBuffer &cipher, Failure *failure,
                      platform::TemporaryNames *temporaries) {
  const bool svg = EndsWith(path, ".svg");
  const bool png = EndsWith(path, ".png");
  if (const std::string fault = HistogramNameFault(path); !fault.empty()) {
    return Fail(failure, path, Status::Argument, fault);
  }
  const Plot plot = MakePlot(plain, cipher);
  if (svg) {
    std::string text;
    try {
      text = Svg(plot, image_name);
    } catch (const std::bad_alloc &) {
      return Fail(failure, path, Status::Memory, "");
    }
    return WriteWhole(path,
                      std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()),
                      temporaries, failure);
  }
  auto picture = Raster(plot);
  if (!picture.ok()) {
    return Fail(failure, path, picture.status(), "");
  }
  if (png) {
    auto encoded = PngEncode(Picture{ImageKind::Png, std::move(picture.value())}, failure);
    if (!encoded.ok()) {
      return Fail(failure, path, encoded.status(), "");
    }
    return WriteWhole(path, encoded.value(), temporaries, failure);
  }
  const auto header = BmpMakeHeader(kWidth, kHeight);
  FileOptions options;
  options.temporaries = temporaries;
  const Status written = BMPWritePixels(header, path.c_str(), picture.value(), options, failure);
  return written == Status::Ok ? written
                               : Fail(failure, path, written, "", platform::SystemError());
}

} // namespace vantorell::cli
