// The picture of an image's channel histograms, plain above cipher, for
// `analyze --histogram`.
#pragma once

#include <string>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell::cli {

// Draws the red, green and blue histograms of the plain and the cipher image
// and writes them to `path`: SVG for a name ending in .svg, PNG for .png
// (where PNG is supported), else BMP. The title names `image_name` and the
// size in pixels. Returns Status::Ok, or the failure with `failure` filled.
[[nodiscard]] Status WriteHistogram(const std::string &path, const std::string &image_name,
                                    const PixelBuffer &plain, const PixelBuffer &cipher,
                                    Failure *failure);

} // namespace vantorell::cli
