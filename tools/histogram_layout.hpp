// The histogram picture's layout, which its SVG and raster forms share: two
// rows of panels (plain above, cipher below) and a column per channel (R, G,
// B), in pixels. Each panel shows how often every value 0-255 occurs, with
// the dashed line N/256 that a perfectly flat channel gives. Internal to the
// CLI's images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vantorell/api.h"

namespace vantorell::cli::picture {

// Geometry in pixels, shared by both forms.
inline constexpr int kPanelW = 256; // one pixel column a value
inline constexpr int kPanelH = 160;
inline constexpr int kLeft = 130;  // row name and tick labels
inline constexpr int kGapX = 56;   // between panels: the next panel's tick labels
inline constexpr int kTop = 124;   // title, subtitle, legend and the first captions
inline constexpr int kGapY = 64;   // the plain row's value axis and the cipher row's header
inline constexpr int kBottom = 52; // the cipher row's value axis
inline constexpr int kRight = 24;
inline constexpr int kWidth = kLeft + 3 * kPanelW + 2 * kGapX + kRight;
inline constexpr int kHeight = kTop + 2 * kPanelH + kGapY + kBottom;
inline constexpr int kLegendY = 80; // middle of the legend's swatches

constexpr int PanelX(int channel) {
  return kLeft + channel * (kPanelW + kGapX);
}
constexpr int PanelY(int row) {
  return kTop + row * (kPanelH + kGapY);
} // top edge

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr std::array<Rgb, 3> kChannelColour = {
    {{214, 39, 40}, {44, 160, 44}, {31, 119, 180}}};
inline constexpr std::array<const char *, 3> kChannelName = {"R", "G", "B"};
inline constexpr std::array<const char *, 3> kChannelWord = {"red", "green", "blue"};
inline constexpr std::array<const char *, 2> kRowName = {"plain", "cipher"};
inline constexpr Rgb kInk = {34, 34, 34};
inline constexpr Rgb kGrid = {220, 220, 220};
inline constexpr Rgb kPanelBack = {248, 248, 248};
inline constexpr Rgb kFlat = {0, 0, 0};
inline constexpr int kTicks[] = {0, 64, 128, 192, 255};

// What is drawn: the counts, each row's top of scale, and each row's N/256.
using ChannelHistograms = std::array<std::array<std::uint32_t, 256>, 3>; // red, green, blue

struct Plot {
  std::array<ChannelHistograms, 2> counts;
  std::array<std::uint64_t, 2> scale_top{};
  std::array<double, 2> flat{};
  std::uint32_t width = 0, height = 0;
};

// The three panels of a row share a scale, from 0 to a round number above
// both the row's highest count and N/256, so that the channels of one image
// compare directly. The two rows are scaled apart: a photo's peaks would
// flatten the cipher row into a line along its axis; the picture says so.
[[nodiscard]] Plot MakePlot(const vantorell_analysis &analysis);

// The labelled counts of a row's scale: 0, the middle (when whole) and the top.
[[nodiscard]] std::vector<std::uint64_t> CountTicks(std::uint64_t top);

// The pixel row of a count in a row's panels: 0 at the panel's bottom edge.
[[nodiscard]] double CountY(const Plot &plot, int row, double count);

// Returns `value` with two decimals (three digits below 1) unless it is
// whole, the thousands of its whole part set apart by thin spaces.
[[nodiscard]] std::string Number(double value);

// The picture as SVG text, titled with `image_name` and the size.
[[nodiscard]] std::string Svg(const Plot &plot, const std::string &image_name);

// The picture as kWidth x kHeight RGB pixels, top row first, with a few
// words in a small pixel font.
[[nodiscard]] std::vector<std::uint8_t> Raster(const Plot &plot);

} // namespace vantorell::cli::picture
