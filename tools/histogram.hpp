// The picture of an image's channel histograms, plain above cipher, for
// `analyze --histogram`.
#pragma once

#include <string>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell::platform {
class TemporaryNames;
}

namespace vantorell::cli {

// Draws the red, green and blue histograms of the plain and the cipher image
// and writes them to `path`, replacing it atomically: SVG for a name ending in
// .svg, PNG for .png, and BMP for .bmp (case does not matter). Any other name,
// and a .png name in a build without PNG, is refused (Status::Argument).
// The title names `image_name` and the size in pixels. Returns Status::Ok, or
// the failure with `failure` filled. `temporaries`, when given, records the
// temporary file while it exists.
// Returns why `path` names no histogram format this build writes, or "".
[[nodiscard]] std::string HistogramNameFault(const std::string &path);

[[nodiscard]] Status WriteHistogram(const std::string &path, const std::string &image_name,
                                    const PixelBuffer &plain, const PixelBuffer &cipher,
                                    Failure *failure,
                                    platform::TemporaryNames *temporaries = nullptr);

} // namespace vantorell::cli
