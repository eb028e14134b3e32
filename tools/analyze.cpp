// chi2 and analyze: the diagnostics, reached through the core library.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.hpp"
#include "cipher/key.hpp"
#include "cli.hpp"
#include "diagnostics/analysis.hpp"
#include "diagnostics/chi_square.hpp"
#include "image/bmp.hpp"

namespace vantorell::cli {

namespace {

// The 5% critical value of chi-square with 255 degrees of freedom.
constexpr double kChiSquareCritical = 293.25;

struct Measures {
  std::array<double, 3> chi_square{};
  std::array<double, 3> entropy{};
  std::array<std::array<std::optional<double>, 3>, 3> correlation{}; // h, v, d
};

Measures Measure(const PixelBuffer &pixels) {
  Measures m;
  m.chi_square = ChannelChiSquare(pixels);
  m.entropy = ChannelEntropy(pixels);
  m.correlation = {NeighbourCorrelation(pixels, Neighbour::Horizontal),
                   NeighbourCorrelation(pixels, Neighbour::Vertical),
                   NeighbourCorrelation(pixels, Neighbour::Diagonal)};
  return m;
}

struct Sensitivity {
  const char *name;
  const char *label;
  Difference difference;
};

std::string Json(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string Json(const std::optional<double> &value) {
  return value ? Json(*value) : "null";
}

template <class T> std::string JsonTriple(const std::array<T, 3> &values) {
  std::string out("[");
  out.append(Json(values[0])).append(", ").append(Json(values[1])).append(", ");
  return out.append(Json(values[2])).append("]");
}

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonMeasures(const Measures &m, bool with_pass) {
  std::string out = "{\"chi_square\": " + JsonTriple(m.chi_square);
  if (with_pass) {
    out += ", \"chi_square_pass\": [";
    for (std::size_t ch = 0; ch < 3; ++ch) {
      out +=
          std::string(ch ? ", " : "") + (m.chi_square[ch] < kChiSquareCritical ? "true" : "false");
    }
    out += "]";
  }
  out += ", \"entropy\": " + JsonTriple(m.entropy) +
         ", \"correlation\": {\"horizontal\": " + JsonTriple(m.correlation[0]) +
         ", \"vertical\": " + JsonTriple(m.correlation[1]) +
         ", \"diagonal\": " + JsonTriple(m.correlation[2]) + "}}";
  return out;
}

std::string Cell(const std::optional<double> &value, const char *format) {
  if (!value) {
    return "n/a";
  }
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

void PrintTable(const std::string &image, const PixelBuffer &pixels, const Measures &plain,
                const Measures &cipher, const std::vector<Sensitivity> &sensitivity) {
  std::printf("Image %s: %u x %u pixels\n\n", image.c_str(), pixels.width(), pixels.height());
  std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", "", "plain R", "G", "B", "cipher R", "G",
              "B");
  auto row = [](const char *name, const std::array<std::optional<double>, 3> &a,
                const std::array<std::optional<double>, 3> &b, const char *format) {
    std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", name, Cell(a[0], format).c_str(),
                Cell(a[1], format).c_str(), Cell(a[2], format).c_str(), Cell(b[0], format).c_str(),
                Cell(b[1], format).c_str(), Cell(b[2], format).c_str());
  };
  auto wrap = [](const std::array<double, 3> &v) {
    return std::array<std::optional<double>, 3>{v[0], v[1], v[2]};
  };
  row("chi-square", wrap(plain.chi_square), wrap(cipher.chi_square), "%.2f");
  std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", "  below 293.25 (5%)", "", "", "",
              cipher.chi_square[0] < kChiSquareCritical ? "pass" : "fail",
              cipher.chi_square[1] < kChiSquareCritical ? "pass" : "fail",
              cipher.chi_square[2] < kChiSquareCritical ? "pass" : "fail");
  row("entropy (bits, ideal 8)", wrap(plain.entropy), wrap(cipher.entropy), "%.4f");
  row("correlation horizontal", plain.correlation[0], cipher.correlation[0], "%.4f");
  row("correlation vertical", plain.correlation[1], cipher.correlation[1], "%.4f");
  row("correlation diagonal", plain.correlation[2], cipher.correlation[2], "%.4f");
  std::printf("\nSensitivity (ideal NPCR 99.6094%%, UACI 33.4635%%):\n");
  std::printf("%-34s %10s %10s   %s\n", "change", "NPCR %", "UACI %", "first changed cipher pixel");
  for (const Sensitivity &s : sensitivity) {
    std::printf("%-34s %10.4f %10.4f   %u of %u\n", s.label, s.difference.npcr, s.difference.uaci,
                s.difference.first_changed_pixel, pixels.pixel_count());
  }
  std::printf("\nThe chain runs forward only: a changed plain pixel alters just the cipher\n"
              "pixels from its new position on, so NPCR and UACI depend on where it lands.\n");
}

} // namespace

int RunChi2(const std::vector<std::string> &args) {
  if (args.size() != 1) {
    return UsageError("chi2 takes one FILE");
  }
  const Status status = BMPChannelChiSquare(args[0].c_str());
  return status == Status::Ok ? 0 : Fail(args[0], StatusMessage(status));
}

int RunAnalyze(const std::vector<std::string> &args) {
  bool json = false;
  std::optional<std::string> histogram;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--histogram") {
      if (i + 1 == args.size()) {
        return UsageError("--histogram needs OUT.bmp");
      }
      histogram = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return UsageError("unknown option '" + args[i] + "'");
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1) {
    return UsageError("analyze takes one IMAGE");
  }
  const std::string &path = files.front();
  auto key = KeyLoad();
  if (!key.ok()) {
    return Fail(KeyFileName(), StatusMessage(key.status()));
  }
  auto image = BMPReadPixels(path.c_str());
  if (!image.ok()) {
    return Fail(path, StatusMessage(image.status()));
  }
  const PixelBuffer &plain = image->pixels;
  auto encrypt = [&](const PixelBuffer &source, const CipherKey &with) -> Result<PixelBuffer> {
    auto copy = source.Clone();
    if (copy.ok()) {
      PixelEncrypt(copy.value(), with);
    }
    return copy;
  };
  auto cipher = encrypt(plain, key.value());
  if (!cipher.ok()) {
    return Fail(path, StatusMessage(cipher.status()));
  }
  const Measures plain_measures = Measure(plain);
  const Measures cipher_measures = Measure(cipher.value());

  std::vector<Sensitivity> sensitivity;
  const std::uint32_t n = plain.pixel_count();
  const struct {
    const char *name;
    const char *label;
    std::uint32_t pixel;
  } changes[] = {{"pixel_first", "red of pixel 0 + 1", 0},
                 {"pixel_middle", "red of pixel N/2 + 1", n / 2},
                 {"pixel_last", "red of pixel N-1 + 1", n - 1}};
  for (const auto &change : changes) {
    auto changed = plain.Clone();
    if (!changed.ok()) {
      return Fail(path, StatusMessage(changed.status()));
    }
    std::uint8_t &red = changed->data()[std::size_t{change.pixel} * 3];
    red = static_cast<std::uint8_t>(red + 1);
    auto other = encrypt(changed.value(), key.value());
    if (!other.ok()) {
      return Fail(path, StatusMessage(other.status()));
    }
    sensitivity.push_back(
        {change.name, change.label, ImageDifference(cipher.value(), other.value()).value()});
  }
  CipherKey flipped = key.value();
  flipped.keystream_seed ^= flipped.keystream_seed == 1 ? 2u : 1u;
  auto other = encrypt(plain, flipped);
  if (!other.ok()) {
    return Fail(path, StatusMessage(other.status()));
  }
  sensitivity.push_back({"key_bit", "lowest seed bit flipped",
                         ImageDifference(cipher.value(), other.value()).value()});

  if (histogram) {
    auto picture = HistogramPicture(ChannelHistogram(plain), ChannelHistogram(cipher.value()));
    if (!picture.ok()) {
      return Fail(*histogram, StatusMessage(picture.status()));
    }
    const auto header = BmpMakeHeader(picture->width(), picture->height());
    const Status written = BMPWritePixels(header, histogram->c_str(), picture.value());
    if (written != Status::Ok) {
      return Fail(*histogram, StatusMessage(written));
    }
  }

  if (json) {
    std::string out = "{\"image\": " + JsonString(path) +
                      ", \"width\": " + std::to_string(plain.width()) +
                      ", \"height\": " + std::to_string(plain.height()) +
                      ",\n \"plain\": " + JsonMeasures(plain_measures, false) +
                      ",\n \"cipher\": " + JsonMeasures(cipher_measures, true) + ",\n \"npcr\": {";
    for (std::size_t i = 0; i < sensitivity.size(); ++i) {
      out += std::string(i ? ", " : "") + "\"" + sensitivity[i].name +
             "\": " + Json(sensitivity[i].difference.npcr);
    }
    out += "},\n \"uaci\": {";
    for (std::size_t i = 0; i < sensitivity.size(); ++i) {
      out += std::string(i ? ", " : "") + "\"" + sensitivity[i].name +
             "\": " + Json(sensitivity[i].difference.uaci);
    }
    out += "}}\n";
    std::fputs(out.c_str(), stdout);
  } else {
    PrintTable(path, plain, plain_measures, cipher_measures, sensitivity);
  }
  return 0;
}

} // namespace vantorell::cli
