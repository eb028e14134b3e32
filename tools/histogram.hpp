// The picture of an image's channel histograms, plain above cipher, for
// `analyze --histogram`.
#pragma once

#include <string>

#include "vantorell/api.h"

namespace vantorell::cli {

// Returns why `path` names no histogram format this build writes, or "".
[[nodiscard]] std::string HistogramNameFault(const std::string &path);

// Draws the red, green and blue histograms of the analysis's plain and
// cipher image and writes them to `path`, replacing it atomically: SVG for a
// name ending in .svg, PNG for .png, and BMP for .bmp (case does not
// matter). The title names `image_name` and the size in pixels. Returns 0,
// or prints why not and returns the exit status.
[[nodiscard]] int WriteHistogram(const std::string &path, const std::string &image_name,
                                 const vantorell_analysis &analysis);

} // namespace vantorell::cli
