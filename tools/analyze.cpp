// chi2 and analyze: the diagnostics, reached through the core library, on
// BMP and PNG images alike.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.hpp"
#include "cipher/key.hpp"
#include "cli.hpp"
#include "diagnostics/analysis.hpp"
#include "diagnostics/chi_square.hpp"
#include "histogram.hpp"
#include "platform/parallel.hpp"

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

using Json = nlohmann::ordered_json;

Json Triple(const std::array<double, 3> &values) {
  return Json::array({values[0], values[1], values[2]});
}

Json Triple(const std::array<std::optional<double>, 3> &values) {
  Json out = Json::array();
  for (const auto &value : values) {
    out.push_back(value ? Json(*value) : Json(nullptr));
  }
  return out;
}

Json MeasuresJson(const Measures &m, bool with_pass) {
  Json out;
  out["chi_square"] = Triple(m.chi_square);
  if (with_pass) {
    out["chi_square_pass"] = Json::array();
    for (const double value : m.chi_square) {
      out["chi_square_pass"].push_back(value < kChiSquareCritical);
    }
  }
  out["entropy"] = Triple(m.entropy);
  out["correlation"] = {{"horizontal", Triple(m.correlation[0])},
                        {"vertical", Triple(m.correlation[1])},
                        {"diagonal", Triple(m.correlation[2])}};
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

int RunChi2(const std::vector<std::string> &files) {
  int status = 0;
  for (const std::string &file : files) {
    Failure failure;
    auto pixels = ReadImagePixels(file, &failure);
    if (!pixels.ok()) {
      PrintFailure(failure);
      status = kExitFailure;
      continue;
    }
    const auto chi = ChannelChiSquare(pixels.value());
    if (files.size() > 1) {
      std::printf("%s:\n", file.c_str());
    }
    // The diagnostic's own form: three lines, red, green, blue.
    std::printf("%.2f \n%.2f \n%.2f \n", chi[0], chi[1], chi[2]);
  }
  return status;
}

int RunAnalyze(const AnalyzeArgs &args, const CipherKey &key) {
  const std::string &path = args.image;
  Failure failure;
  auto image = ReadImagePixels(path, &failure);
  if (!image.ok()) {
    PrintFailure(failure);
    return kExitFailure;
  }
  const PixelBuffer &plain = image.value();
  auto encrypt = [&](const PixelBuffer &source, const CipherKey &with) -> Result<PixelBuffer> {
    auto copy = source.Clone();
    if (copy.ok()) {
      PixelEncrypt(copy.value(), with, platform::DefaultThreads());
    }
    return copy;
  };
  auto cipher = encrypt(plain, key);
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
    auto other = encrypt(changed.value(), key);
    if (!other.ok()) {
      return Fail(path, StatusMessage(other.status()));
    }
    sensitivity.push_back(
        {change.name, change.label, ImageDifference(cipher.value(), other.value()).value()});
  }
  CipherKey flipped = key;
  flipped.keystream_seed ^= flipped.keystream_seed == 1 ? 2u : 1u;
  auto other = encrypt(plain, flipped);
  if (!other.ok()) {
    return Fail(path, StatusMessage(other.status()));
  }
  sensitivity.push_back({"key_bit", "lowest seed bit flipped",
                         ImageDifference(cipher.value(), other.value()).value()});

  if (!args.histogram.empty()) {
    Failure drawn;
    if (WriteHistogram(args.histogram, path, plain, cipher.value(), &drawn, &Temporaries()) !=
        Status::Ok) {
      if (drawn.subject.empty()) {
        drawn.subject = args.histogram;
      }
      PrintFailure(drawn);
      return kExitFailure;
    }
  }

  if (args.json) {
    Json out;
    out["image"] = path;
    out["width"] = plain.width();
    out["height"] = plain.height();
    out["plain"] = MeasuresJson(plain_measures, false);
    out["cipher"] = MeasuresJson(cipher_measures, true);
    for (const Sensitivity &s : sensitivity) {
      out["npcr"][s.name] = s.difference.npcr;
    }
    for (const Sensitivity &s : sensitivity) {
      out["uaci"][s.name] = s.difference.uaci;
    }
    // File names are bytes: whatever is not UTF-8 in them becomes U+FFFD.
    const std::string text = out.dump(1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    PrintTable(path, plain, plain_measures, cipher_measures, sensitivity);
  }
  return 0;
}

} // namespace vantorell::cli
