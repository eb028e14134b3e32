// The histogram picture as pixels, for BMP and PNG.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "histogram_layout.hpp"

namespace vantorell::cli::picture {

namespace {

// A 5 x 7 pixel font for the raster's words, with an eighth row for the tails
// of g, p and y: a row of 5 bits each, top first.
// Characters without a glyph are left blank.
struct Glyph {
  char c;
  // Bit 4 is the leftmost of the five columns and bit 0 the rightmost.
  std::array<std::uint8_t, 8> rows;
};
// Matched by exact byte, so case counts: the only capitals are B, G, N and R, and there is no j, q
// or z. New wording that uses another letter needs a glyph here first.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e, 0x00}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e, 0x00}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f, 0x00}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e, 0x00}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02, 0x00}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e, 0x00}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e, 0x00}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e, 0x00}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c, 0x00}},
    {'a', {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f, 0x00}},
    {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1e, 0x00}},
    {'c', {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e, 0x00}},
    {'d', {0x01, 0x01, 0x0d, 0x13, 0x11, 0x11, 0x0f, 0x00}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e, 0x00}},
    {'f', {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08, 0x00}},
    {'g', {0x00, 0x00, 0x0f, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
    {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00}},
    {'i', {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e, 0x00}},
    {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12, 0x00}},
    {'l', {0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e, 0x00}},
    {'m', {0x00, 0x00, 0x1a, 0x15, 0x15, 0x11, 0x11, 0x00}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00}},
    {'o', {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e, 0x00}},
    {'p', {0x00, 0x00, 0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10}},
    {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10, 0x00}},
    {'s', {0x00, 0x00, 0x0e, 0x10, 0x0e, 0x01, 0x1e, 0x00}},
    {'t', {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06, 0x00}},
    {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0d, 0x00}},
    {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0a, 0x04, 0x00}},
    {'w', {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0a, 0x00}},
    {'x', {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x00}},
    {'y', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
    {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e, 0x00}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f, 0x00}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x00}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02, 0x00}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08, 0x00}},
};

enum class Align { Left, Middle, Right };

// Draws into a borrowed buffer of kWidth x kHeight RGB pixels, three bytes each and top row first.
// Dashed and Text both paint through Fill, so its clipping covers them too, and later calls paint
// over earlier ones.
class Canvas {
public:
  explicit Canvas(std::uint8_t *pixels) : pixels_(pixels) {}

  void Fill(int x0, int y0, int x1, int y1, Rgb c) { // [x0, x1) x [y0, y1), clipped
    // Clipping the bounds first keeps the byte offset inside the buffer; an empty or reversed
    // range draws nothing. Pixel (10, 2) lies at (2 * 1034 + 10) * 3 = 6234.
    for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x) {
        std::uint8_t *p = pixels_ + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    }
  }
  void Dashed(int x0, int x1, int y, Rgb c) { // 6 on, 4 off, 2 pixels thick
    for (int x = x0; x < x1; x += 10) {
      Fill(x, y, std::min(x + 6, x1), y + 2, c);
    }
  }
  // Writes `text` with each font pixel `scale` wide; `y` is the top of the
  // letters and `x` the left edge, middle or right edge.
  void Text(int x, int y, std::string_view text, int scale, Align align, Rgb c = kInk) {
    // A letter takes 6 * scale pixels, five of glyph and one of gap, less the gap after the last:
    // "255" at scale 1 is 18 - 1 = 17 wide, so Middle starts it 8 pixels left of x. Each byte
    // counts as a letter, so the text has to be ASCII to line up.
    const int width = 6 * scale * int(text.size()) - scale;
    x -= align == Align::Middle ? width / 2 : align == Align::Right ? width : 0;
    for (const char ch : text) {
      const auto glyph = std::find_if(std::begin(kGlyphs), std::end(kGlyphs),
                                      [&](const Glyph &g) { return g.c == ch; });
      // A missing glyph skips the drawing but not the advance below, which keeps the width
      // computed above right.
      for (int row = 0; glyph != std::end(kGlyphs) && row < 8; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (glyph->rows[std::size_t(row)] >> (4 - col) & 1) {
            Fill(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale, c);
          }
        }
      }
      x += 6 * scale;
    }
  }

private:
  std::uint8_t *pixels_;
};

} // namespace

std::vector<std::uint8_t> Raster(const Plot &plot) {
  // Filling with 0xff makes the background white. The canvas keeps a raw pointer into this vector,
  // so it must not be resized while drawing goes on.
  std::vector<std::uint8_t> picture(std::size_t{kWidth} * kHeight * 3, 0xff);
  Canvas canvas(picture.data());
  // The title's size (names are not drawn: the font has no glyphs for them),
  // the note on the scales, and the legend, where the SVG has them.
  canvas.Text(kLeft, 12,
              std::to_string(plot.width) + " x " + std::to_string(plot.height) + " pixels", 2,
              Align::Left);
  canvas.Text(kLeft, 38,
              "how often each value 0-255 occurs in each channel: plain above, "
              "cipher below.",
              1, Align::Left);
  canvas.Text(kLeft, 54,
              "each row has its own count scale, shared by its three channels: read "
              "the count axis.",
              1, Align::Left);
  // `x` walks along the legend, 84 pixels an entry, and after the three channels marks where the
  // flat line's key begins: 130 + 3 * 84 = 382.
  int x = kLeft;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    canvas.Fill(x, kLegendY - 6, x + 14, kLegendY + 6, kChannelColour[ch]);
    canvas.Text(x + 20, kLegendY - 3, std::string(kChannelName[ch]) + " " + kChannelWord[ch], 1,
                Align::Left);
    x += 84;
  }
  canvas.Dashed(x, x + 28, kLegendY - 1, kFlat);
  canvas.Text(x + 34, kLegendY - 3, "flat: N/256, the count of every value in a perfect cipher", 1,
              Align::Left);
  for (int row = 0; row < 2; ++row) {
    const auto r = std::size_t(row);
    const int top = PanelY(row);
    const int bottom = top + kPanelH;
    canvas.Text(12, top + kPanelH / 2 - 7, kRowName[r], 2, Align::Left);
    for (int ch = 0; ch < 3; ++ch) {
      const auto c = std::size_t(ch);
      const int left = PanelX(ch);
      canvas.Text(left + kPanelW / 2, top - 14, std::string(kRowName[r]) + " " + kChannelName[c], 1,
                  Align::Middle);
      canvas.Text(left - 6, top - 14, "count", 1, Align::Right);
      // The painting order matters from here: background, gridlines, bars, flat line, then axes,
      // each covering what came before where they meet.
      canvas.Fill(left, top, left + kPanelW, bottom, kPanelBack);
      for (const std::uint64_t tick : CountTicks(plot.scale_top[r])) {
        const int y = int(std::lround(CountY(plot, row, double(tick))));
        if (tick != 0) {
          canvas.Fill(left, y, left + kPanelW, y + 1, kGrid);
        }
        canvas.Fill(left - 5, y, left - 1, y + 1, kInk);
        // Plain digits rather than Number, whose thin spaces have no glyph here: each of their
        // bytes would take up a blank cell.
        canvas.Text(left - 8, y - 3, std::to_string(tick), 1, Align::Right);
      }
      for (int v = 0; v < 256; ++v) {
        // With a scale top of 1000, a count of 2 is 0.32 pixels high and rounds to the bottom
        // edge, 284 in the plain row; std::min then picks 283, a bar of one pixel. A zero count
        // leaves y at the bottom, and Fill draws nothing.
        const double count = plot.counts[r][c][std::size_t(v)];
        // A count above zero shows as one pixel at least.
        const int y =
            std::min(int(std::lround(CountY(plot, row, count))), bottom - (count > 0 ? 1 : 0));
        canvas.Fill(left + v, y, left + v + 1, bottom, kChannelColour[c]);
      }
      // The line is 2 pixels thick, so starting one row up lets it straddle the count's height: a
      // flat count of 1200 on a scale to 2000 lies at 188 in the plain row and fills rows 187 and
      // 188.
      canvas.Dashed(left, left + kPanelW, int(std::lround(CountY(plot, row, plot.flat[r]))) - 1,
                    kFlat);
      // The axis stands one column left of the panel so that it doesn't cover the bar of value 0,
      // and runs to bottom + 1 to close the corner with the horizontal axis.
      canvas.Fill(left - 1, top, left, bottom + 1, kInk);
      canvas.Fill(left - 1, bottom, left + kPanelW, bottom + 1, kInk);
      for (const int tick : kTicks) {
        canvas.Fill(left + tick, bottom, left + tick + 1, bottom + 5, kInk);
        canvas.Text(left + tick + 1, bottom + 9, std::to_string(tick), 1, Align::Middle);
      }
      canvas.Text(left + kPanelW / 2, bottom + 24, "value", 1, Align::Middle);
    }
  }
  return picture;
}

} // namespace vantorell::cli::picture
