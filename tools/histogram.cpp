// The histogram picture: two rows of panels (plain above, cipher below) and a
// column per channel (R, G, B). Each panel shows how often every value 0-255
// occurs, with the dashed line N/256 that a perfectly flat channel gives. The
// SVG and the raster forms share one geometry, in pixels; the raster carries
// the same axes, colours and flat line, with a few words in a small pixel font.
#include "histogram.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "diagnostics/analysis.hpp"
#include "image/bmp.hpp"
#include "platform/file.hpp"
#include "png.hpp"
#include "replace.hpp"

namespace vantorell::cli {

namespace {

// Geometry in pixels, shared by both forms.
constexpr int kPanelW = 256; // one pixel column a value
constexpr int kPanelH = 160;
constexpr int kLeft = 130;  // row name and tick labels
constexpr int kGapX = 56;   // between panels: the next panel's tick labels
constexpr int kTop = 124;   // title, subtitle, legend and the first captions
constexpr int kGapY = 64;   // the plain row's value axis and the cipher row's header
constexpr int kBottom = 52; // the cipher row's value axis
constexpr int kRight = 24;
constexpr int kWidth = kLeft + 3 * kPanelW + 2 * kGapX + kRight;
constexpr int kHeight = kTop + 2 * kPanelH + kGapY + kBottom;
constexpr int kLegendY = 80; // middle of the legend's swatches

constexpr int PanelX(int channel) {
  return kLeft + channel * (kPanelW + kGapX);
}
constexpr int PanelY(int row) {
  return kTop + row * (kPanelH + kGapY);
} // top edge

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr std::array<Rgb, 3> kChannelColour = {{{214, 39, 40}, {44, 160, 44}, {31, 119, 180}}};
constexpr std::array<const char *, 3> kChannelName = {"R", "G", "B"};
constexpr std::array<const char *, 3> kChannelWord = {"red", "green", "blue"};
constexpr std::array<const char *, 2> kRowName = {"plain", "cipher"};
constexpr Rgb kInk = {34, 34, 34};
constexpr Rgb kGrid = {220, 220, 220};
constexpr Rgb kPanelBack = {248, 248, 248};
constexpr Rgb kFlat = {0, 0, 0};
constexpr int kTicks[] = {0, 64, 128, 192, 255};

// What is drawn: the counts, each row's top of scale, and each row's N/256.
struct Plot {
  std::array<ChannelHistograms, 2> counts;
  std::array<std::uint64_t, 2> scale_top{};
  std::array<double, 2> flat{};
  std::uint32_t width = 0, height = 0;
};

// Returns the smallest of 1, 2, 2.5, 5 x 10^k (whole numbers) that is at
// least `value`.
std::uint64_t NiceCeiling(double value) {
  for (std::uint64_t decade = 1;; decade *= 10) {
    for (const std::uint64_t tenths : {10u, 20u, 25u, 50u}) {
      const std::uint64_t step = decade * tenths;
      if (step % 10 == 0 && static_cast<double>(step / 10) >= value) {
        return step / 10;
      }
    }
  }
}

// The three panels of a row share a scale, from 0 to a round number above
// both the row's highest count and N/256, so that the channels of one image
// compare directly. The two rows are scaled apart: a photo's peaks would
// flatten the cipher row into a line along its axis; the picture says so.
Plot MakePlot(const PixelBuffer &plain, const PixelBuffer &cipher) {
  Plot plot;
  plot.counts = {ChannelHistogram(plain), ChannelHistogram(cipher)};
  plot.width = plain.width();
  plot.height = plain.height();
  const PixelBuffer *images[2] = {&plain, &cipher};
  for (std::size_t row = 0; row < 2; ++row) {
    std::uint32_t peak = 0;
    for (const auto &channel : plot.counts[row]) {
      peak = std::max(peak, *std::max_element(channel.begin(), channel.end()));
    }
    plot.flat[row] = images[row]->pixel_count() / 256.0;
    plot.scale_top[row] = NiceCeiling(std::max({1.0, double(peak), plot.flat[row]}));
  }
  return plot;
}

// The labelled counts of a row's scale: 0, the middle (when whole) and the top.
std::vector<std::uint64_t> CountTicks(std::uint64_t top) {
  if (top % 2 != 0) {
    return {0, top};
  }
  return {0, top / 2, top};
}

// The pixel row of a count in a row's panels: 0 at the panel's bottom edge.
double CountY(const Plot &plot, int row, double count) {
  return PanelY(row) + kPanelH -
         count * kPanelH / static_cast<double>(plot.scale_top[std::size_t(row)]);
}

// Returns `value` with two decimals (three digits below 1) unless it is
// whole, the thousands of its whole part set apart by thin spaces.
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
    if (i != 0 && (whole - i) % 3 == 0) {
      out += "\u2009";
    }
    out += formatted[i];
  }
  return out + formatted.substr(whole);
}

// ---------------------------------------------------------------- SVG

// Returns `text` as valid UTF-8 with bytes that are not part of a well-formed
// sequence (and the control characters XML forbids) replaced by U+FFFD, and
// the XML specials escaped.
std::string XmlText(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80                    ? 1
                         : byte >= 0xc2 && byte <= 0xdf ? 2
                         : byte >= 0xe0 && byte <= 0xef ? 3
                         : byte >= 0xf0 && byte <= 0xf4 ? 4
                                                        : 0;
    std::uint32_t code = length <= 1 ? byte : byte & (0x3fu >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
      if ((next & 0xc0) != 0x80) {
        length = 0;
        break;
      }
      code = code << 6 | (next & 0x3fu);
    }
    const bool valid = length != 0 && !(length == 3 && code < 0x800) &&
                       !(length == 4 && (code < 0x10000 || code > 0x10ffff)) &&
                       !(code >= 0xd800 && code <= 0xdfff) &&
                       !(code < 0x20 && code != '\t' && code != '\n' && code != '\r') &&
                       code != 0xfffe && code != 0xffff;
    if (!valid) {
      out += "\uFFFD";
      i += 1;
      continue;
    }
    switch (code) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Appends printf-formatted text to `out`.
[[gnu::format(printf, 2, 3)]] void Append(std::string &out, const char *format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  out.append(piece, static_cast<std::size_t>(std::clamp(length, 0, int(sizeof piece) - 1)));
}

void SvgText(std::string &s, double x, double y, const char *anchor, const char *style,
             const std::string &body) {
  Append(s, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" class=\"%s\"", x, y, anchor, style);
  s += ">" + body + "</text>\n";
}

void SvgLine(std::string &s, double x1, double y1, double x2, double y2, Rgb c,
             bool dashed = false) {
  Append(s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#%02x%02x%02x\"%s/>\n",
         x1, y1, x2, y2, c.r, c.g, c.b,
         dashed ? " stroke-width=\"1.5\" stroke-dasharray=\"6 4\"" : "");
}

void SvgRect(std::string &s, int x, int y, int w, int h, Rgb c) {
  Append(s,
         "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#%02x%02x%02x\" "
         "stroke=\"none\"/>\n",
         x, y, w, h, c.r, c.g, c.b);
}

std::string Svg(const Plot &plot, const std::string &image_name) {
  std::string s;
  Append(s,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
         "viewBox=\"0 0 %d %d\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n",
         kWidth, kHeight, kWidth, kHeight);
  const std::string title = XmlText(image_name) + " \u2014 " + Number(double(plot.width)) +
                            " \u00d7 " + Number(double(plot.height)) + " pixels";
  s += "<title>Channel histograms of " + title + "</title>\n";
  s += "<style>.title{font-size:18px;font-weight:bold}.note{font-size:12px;fill:#444}"
       ".tick{font-size:11px;fill:#444}.axis{font-size:12px}.row{font-size:15px;font-weight:bold}"
       "</style>\n";
  SvgRect(s, 0, 0, kWidth, kHeight, {255, 255, 255});
  SvgText(s, kLeft, 26, "start", "title", title);
  SvgText(s, kLeft, 46, "start", "note",
          "How often each value 0\u2013255 occurs in each channel: the plain image above, its "
          "cipher below.");
  SvgText(s, kLeft, 62, "start", "note",
          "Each row has its own count scale, shared by its three channels: read the count axis.");
  // Legend: the channels' colours and the flat line.
  int x = kLeft;
  for (int ch = 0; ch < 3; ++ch) {
    SvgRect(s, x, kLegendY - 6, 14, 12, kChannelColour[std::size_t(ch)]);
    SvgText(s, x + 20, kLegendY + 5, "start", "axis",
            std::string(kChannelName[std::size_t(ch)]) + " (" + kChannelWord[std::size_t(ch)] +
                ")");
    x += 84;
  }
  SvgLine(s, x, kLegendY, x + 28, kLegendY, kFlat, true);
  SvgText(s, x + 34, kLegendY + 5, "start", "axis",
          "flat: N/256, the count of every value in a perfect cipher (plain " +
              Number(plot.flat[0]) + ", cipher " + Number(plot.flat[1]) + ")");

  for (int row = 0; row < 2; ++row) {
    const auto r = std::size_t(row);
    const int top = PanelY(row);
    const int bottom = top + kPanelH;
    // The row's name in the left margin, upright: every renderer draws that.
    SvgText(s, 12, top + kPanelH / 2.0 + 5, "start", "row", kRowName[r]);
    for (int ch = 0; ch < 3; ++ch) {
      const auto c = std::size_t(ch);
      const int left = PanelX(ch);
      SvgText(s, left + kPanelW / 2.0, top - 8, "middle", "axis",
              std::string(kRowName[r]) + " \u00b7 " + kChannelName[c]);
      SvgText(s, left - 6, top - 8, "end", "tick", "count");
      SvgRect(s, left, top, kPanelW, kPanelH, kPanelBack);
      for (const std::uint64_t tick : CountTicks(plot.scale_top[r])) {
        const double y = CountY(plot, row, static_cast<double>(tick));
        if (tick != 0) {
          SvgLine(s, left, y, left + kPanelW, y, kGrid);
        }
        SvgLine(s, left - 4, y, left, y, kInk);
        SvgText(s, left - 6, y + 4, "end", "tick", Number(double(tick)));
      }
      // The bars as one filled outline of steps, a value a pixel wide.
      Append(s, "<path d=\"M%d %d", left, bottom);
      for (int v = 0; v < 256; ++v) {
        Append(s, "V%.1fH%d", CountY(plot, row, plot.counts[r][c][std::size_t(v)]), left + v + 1);
      }
      Append(s, "V%dZ\" fill=\"#%02x%02x%02x\" stroke=\"none\"/>\n", bottom, kChannelColour[c].r,
             kChannelColour[c].g, kChannelColour[c].b);
      const double flat = CountY(plot, row, plot.flat[r]);
      SvgLine(s, left, flat, left + kPanelW, flat, kFlat, true);
      // Axes, with the value ticks below.
      SvgLine(s, left, top, left, bottom, kInk);
      SvgLine(s, left, bottom, left + kPanelW, bottom, kInk);
      for (const int tick : kTicks) {
        SvgLine(s, left + tick + 0.5, bottom, left + tick + 0.5, bottom + 4, kInk);
        SvgText(s, left + tick + 0.5, bottom + 16, "middle", "tick", std::to_string(tick));
      }
      SvgText(s, left + kPanelW / 2.0, bottom + 31, "middle", "axis", "value");
    }
  }
  s += "</svg>\n";
  return s;
}

// ---------------------------------------------------------------- raster

// A 5 x 7 pixel font for the raster's words, with an eighth row for the tails
// of g, p and y: a row of 5 bits each, top first.
// Characters without a glyph are left blank.
struct Glyph {
  char c;
  std::array<std::uint8_t, 8> rows;
};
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

class Canvas {
public:
  explicit Canvas(PixelBuffer &pixels) : pixels_(pixels) {}

  void Fill(int x0, int y0, int x1, int y1, Rgb c) { // [x0, x1) x [y0, y1), clipped
    for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x) {
        std::uint8_t *p = pixels_.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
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
    const int width = 6 * scale * int(text.size()) - scale;
    x -= align == Align::Middle ? width / 2 : align == Align::Right ? width : 0;
    for (const char ch : text) {
      const auto glyph = std::find_if(std::begin(kGlyphs), std::end(kGlyphs),
                                      [&](const Glyph &g) { return g.c == ch; });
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
  PixelBuffer &pixels_;
};

Result<PixelBuffer> Raster(const Plot &plot) {
  auto picture = PixelBuffer::Allocate(kWidth, kHeight);
  if (!picture.ok()) {
    return picture.status();
  }
  std::memset(picture->data(), 0xff, picture->size_bytes());
  Canvas canvas(picture.value());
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
      canvas.Fill(left, top, left + kPanelW, bottom, kPanelBack);
      for (const std::uint64_t tick : CountTicks(plot.scale_top[r])) {
        const int y = int(std::lround(CountY(plot, row, double(tick))));
        if (tick != 0) {
          canvas.Fill(left, y, left + kPanelW, y + 1, kGrid);
        }
        canvas.Fill(left - 5, y, left - 1, y + 1, kInk);
        canvas.Text(left - 8, y - 3, std::to_string(tick), 1, Align::Right);
      }
      for (int v = 0; v < 256; ++v) {
        const double count = plot.counts[r][c][std::size_t(v)];
        // A count above zero shows as one pixel at least.
        const int y =
            std::min(int(std::lround(CountY(plot, row, count))), bottom - (count > 0 ? 1 : 0));
        canvas.Fill(left + v, y, left + v + 1, bottom, kChannelColour[c]);
      }
      canvas.Dashed(left, left + kPanelW, int(std::lround(CountY(plot, row, plot.flat[r]))) - 1,
                    kFlat);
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

bool EndsWith(const std::string &path, std::string_view suffix) {
  if (path.size() < suffix.size()) {
    return false;
  }
  return std::equal(
      suffix.begin(), suffix.end(), path.end() - std::ptrdiff_t(suffix.size()),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Status Fail(Failure *failure, const std::string &path, Status status, std::string reason,
            int system_error = 0) {
  if (failure != nullptr) {
    failure->status = status;
    failure->subject = path;
    if (failure->reason.empty()) {
      failure->reason = std::move(reason);
    }
    if (failure->system_error == 0) {
      failure->system_error = system_error;
    }
  }
  return status;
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
    auto encoded = PngEncode(PngImage{std::move(picture.value()), {}}, failure);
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
