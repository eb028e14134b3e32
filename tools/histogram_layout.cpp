/*
 * Reduces an analysis to the numbers that both picture forms draw, and turns counts into tick
 * values, pixel heights and labels. MakePlot has to run first: it copies the histograms and fixes
 * one scale for each row, which callers hand to CountTicks and which CountY divides by, while a
 * default Plot has a scale of zero. Number only formats and shares no state with the others.
 */
#include "histogram_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace vantorell::cli::picture {

namespace {

// Returns the smallest of 1, 2, 2.5, 5 x 10^k (whole numbers) that is at
// least `value`.
std::uint64_t NiceCeiling(double value) {
  for (std::uint64_t decade = 1;; decade *= 10) {
    for (const std::uint64_t tenths : {10u, 20u, 25u, 50u}) {
      const std::uint64_t step = decade * tenths;
      // Steps that aren't whole numbers are passed over: 2.5 is skipped, so 2.1 gives 5, while 21
      // gives 25.
      if (step % 10 == 0 && static_cast<double>(step / 10) >= value) {
        return step / 10;
      }
    }
  }
}

} // namespace

Plot MakePlot(const vantorell_analysis &analysis) {
  Plot plot;
  const vantorell_measures *rows[2] = {&analysis.plain, &analysis.cipher};
  plot.width = analysis.width;
  plot.height = analysis.height;
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::copy(std::begin(rows[row]->histogram[c]), std::end(rows[row]->histogram[c]),
                plot.counts[row][c].begin());
    }
  }
  const double pixels = double(plot.width) * double(plot.height);
  for (std::size_t row = 0; row < 2; ++row) {
    std::uint32_t peak = 0;
    for (const auto &channel : plot.counts[row]) {
      peak = std::max(peak, *std::max_element(channel.begin(), channel.end()));
    }
    plot.flat[row] = pixels / 256.0;
    // The floor of 1 keeps an empty image from giving a zero scale, which CountY would divide by.
    plot.scale_top[row] = NiceCeiling(std::max({1.0, double(peak), plot.flat[row]}));
  }
  return plot;
}

std::vector<std::uint64_t> CountTicks(std::uint64_t top) {
  if (top % 2 != 0) {
    return {0, top};
  }
  return {0, top / 2, top};
}

double CountY(const Plot &plot, int row, double count) {
  return PanelY(row) + kPanelH -
         count * kPanelH / static_cast<double>(plot.scale_top[std::size_t(row)]);
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text,
                value == std::floor(value) ? "%.0f"
                : value < 1                ? "%.3g"
                                           : "%.2f",
                value);
  const std::string formatted = text;
  const std::size_t whole = std::min(formatted.find('.'), formatted.size());
  std::string out;
  for (std::size_t i = 0; i < whole; ++i) {
    // Groups are counted back from the point: 1234.5 is printed as 1234.50, and its four whole
    // digits get a space before the 2.
    if (i != 0 && (whole - i) % 3 == 0) {
      out += "\u2009";
    }
    out += formatted[i];
  }
  return out + formatted.substr(whole);
}

} // namespace vantorell::cli::picture
