// The histogram picture as SVG.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "histogram_layout.hpp"

namespace vantorell::cli::picture {

namespace {

struct CodePoint {
  std::uint32_t code;
  // Bytes the form takes up in the text, 1 to 4.
  std::size_t length;
};

// The code point whose UTF-8 form starts at text[at], or nothing for a byte
// that starts no well-formed form (an overlong one, a surrogate, a value
// above U+10FFFF, a form cut short).
std::optional<CodePoint> NextCodePoint(std::string_view text, std::size_t at) {
  // Bytes are read as unsigned, since a plain char may be signed and would spoil the range tests.
  // The caller must pass `at` below text.size(), as the lead byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  }
  // 0x80 to 0xbf continue a form and can't start one, hence length 0. The test for a form cut
  // short comes before any further byte is read.
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) {
    return std::nullopt;
  }
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For C3 A9
  // that gives 3, and the loop makes 3 << 6 | 0x29 = 0xe9.
  std::uint32_t code = lead & (0x7fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return std::nullopt;
    }
    code = code << 6 | (byte(i) & 0x3fu);
  }
  // Indexed by length: a smaller code would have fitted a shorter form, so C1 BF, which comes to
  // 0x7f, is refused.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return std::nullopt;
  }
  return CodePoint{code, length};
}

// Returns `text` as valid UTF-8 with bytes that are not part of a well-formed
// sequence (and the control characters XML forbids) replaced by U+FFFD, and
// the XML specials escaped.
std::string XmlText(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = NextCodePoint(text, i);
    const std::uint32_t code = c ? c->code : 0;
    const bool valid = c && !(code < 0x20 && code != '\t' && code != '\n' && code != '\r') &&
                       code != 0xfffe && code != 0xffff;
    if (!valid) {
      out += "\uFFFD";
      // Only one byte is skipped, so reading resumes at the next one and a good character after a
      // broken lead byte survives. A surrogate's three bytes thus become three U+FFFD.
      i += 1;
      continue;
    }
    switch (code) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out.append(text.substr(i, c->length));
    }
    i += c->length;
  }
  return out;
}

// Appends printf-formatted text to `out`.
[[gnu::format(printf, 2, 3)]] void Append(std::string &out, const char *format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text would have had, or a negative number on failure.
  // The clamp appends at most the 511 characters that were written, or none; longer pieces are
  // cut, so text of unbounded length is added with += instead.
  const int length = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  out.append(piece, static_cast<std::size_t>(std::clamp(length, 0, int(sizeof piece) - 1)));
}

void SvgText(std::string &s, double x, double y, const char *anchor, const char *style,
             const std::string &body) {
  Append(s, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" class=\"%s\"", x, y, anchor, style);
  // `body` goes in as it is, so it must already be escaped. Of what Svg passes, only the image
  // name needs XmlText; the rest is fixed text and numbers.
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

} // namespace

std::string Svg(const Plot &plot, const std::string &image_name) {
  std::string s;
  Append(s,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
         "viewBox=\"0 0 %d %d\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n",
         kWidth, kHeight, kWidth, kHeight);
  // The name is escaped once here, for both the document's title and the visible heading.
  const std::string title = XmlText(image_name) + " \u2014 " + Number(double(plot.width)) +
                            " \u00d7 " + Number(double(plot.height)) + " pixels";
  s += "<title>Channel histograms of " + title + "</title>\n";
  s += "<style>.title{font-size:18px;font-weight:bold}.note{font-size:12px;fill:#444}"
       ".tick{font-size:11px;fill:#444}.axis{font-size:12px}.row{font-size:15px;font-weight:bold}"
       "</style>\n";
  // SVG paints in document order, so the white ground comes first, and each panel's bars, flat
  // line and axes follow in that order.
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
        // The horizontal axis already marks zero.
        if (tick != 0) {
          SvgLine(s, left, y, left + kPanelW, y, kGrid);
        }
        SvgLine(s, left - 4, y, left, y, kInk);
        SvgText(s, left - 6, y + 4, "end", "tick", Number(double(tick)));
      }
      // The bars as one filled outline of steps, a value a pixel wide.
      Append(s, "<path d=\"M%d %d", left, bottom);
      // Each value adds a move to its count's height and one pixel to the right. In the first
      // plain panel, with a scale top of 500, a count of 250 for value 0 gives V204.0H131 after
      // M130 284. Heights keep one decimal, and small counts are not raised to a whole pixel as in
      // the raster.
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
        // Value v fills the step from left + v to left + v + 1, so the half pixel puts the tick at
        // its middle.
        SvgLine(s, left + tick + 0.5, bottom, left + tick + 0.5, bottom + 4, kInk);
        SvgText(s, left + tick + 0.5, bottom + 16, "middle", "tick", std::to_string(tick));
      }
      SvgText(s, left + kPanelW / 2.0, bottom + 31, "middle", "axis", "value");
    }
  }
  s += "</svg>\n";
  return s;
}

} // namespace vantorell::cli::picture
