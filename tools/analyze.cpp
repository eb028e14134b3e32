// chi2 and analyze: the library's measures of a picture, printed as a table
// or as JSON, for BMP and PNG images alike.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.hpp"
#include "histogram.hpp"

namespace vantorell::cli {

namespace {

using Json = nlohmann::ordered_json;

// The changes of vantorell_analysis::changes, as JSON names and table rows.
constexpr const char *kChangeName[VANTORELL_CHANGES] = {"pixel_first", "pixel_middle", "pixel_last",
                                                        "key_bit"};
// Runs parallel to kChangeName: both are indexed by the same k as the analysis's changes, so their
// order must change together.
constexpr const char *kChangeLabel[VANTORELL_CHANGES] = {
    "red of pixel 0 + 1", "red of pixel N/2 + 1", "red of pixel N-1 + 1",
    "lowest seed bit flipped"};
// Indexed like the first dimension of the correlation measures; PrintTable spells out the same
// order in its rows.
constexpr const char *kDirectionName[3] = {"horizontal", "vertical", "diagonal"};

// JSON has no NaN, so an undefined measure becomes an explicit null and the array keeps its three
// places for red, green and blue.
Json Triple(const double (&values)[3]) {
  Json out = Json::array();
  for (const double value : values) {
    out.push_back(std::isnan(value) ? Json(nullptr) : Json(value)); // NaN: undefined
  }
  return out;
}

// A null passes leaves the chi_square_pass key out altogether, as for the plain picture. The JSON
// type keeps insertion order, so the order of these statements is the order of the output.
Json MeasuresJson(const vantorell_measures &m, const std::int32_t *passes) {
  Json out;
  out["chi_square"] = Triple(m.chi_square);
  if (passes != nullptr) {
    out["chi_square_pass"] = Json::array({passes[0] != 0, passes[1] != 0, passes[2] != 0});
  }
  out["entropy"] = Triple(m.entropy);
  out["correlation"] = Json::object();
  for (std::size_t d = 0; d < 3; ++d) {
    out["correlation"][kDirectionName[d]] = Triple(m.correlation[d]);
  }
  return out;
}

void PrintJson(const std::string &image, const vantorell_analysis &a) {
  Json out;
  // Stored as raw bytes and checked for UTF-8 only by dump, whose default handler would throw on a
  // name that is not valid.
  out["image"] = image;
  out["width"] = a.width;
  out["height"] = a.height;
  out["plain"] = MeasuresJson(a.plain, nullptr);
  out["cipher"] = MeasuresJson(a.cipher, a.chi_square_pass);
  for (std::size_t k = 0; k < VANTORELL_CHANGES; ++k) {
    // Indexing the absent key creates the inner object on the first pass, so npcr and uaci become
    // two objects with the same change names as keys.
    out["npcr"][kChangeName[k]] = a.changes[k].npcr;
  }
  for (std::size_t k = 0; k < VANTORELL_CHANGES; ++k) {
    out["uaci"][kChangeName[k]] = a.changes[k].uaci;
  }
  // File names are bytes: whatever is not UTF-8 in them becomes U+FFFD.
  const std::string text = out.dump(1, ' ', false, Json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

// The format must take exactly one double: 253.5 with "%.2f" gives "253.50". NaN is caught first,
// since its printed form varies between C libraries; text beyond 31 characters is cut.
std::string Cell(double value, const char *format) {
  if (std::isnan(value)) {
    return "n/a";
  }
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The temporary strings from Cell live until the end of the printf call, which is what keeps their
// c_str pointers valid. The column widths match the heading in PrintTable and must change with it.
void Row(const char *name, const double (&a)[3], const double (&b)[3], const char *format) {
  std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", name, Cell(a[0], format).c_str(),
              Cell(a[1], format).c_str(), Cell(a[2], format).c_str(), Cell(b[0], format).c_str(),
              Cell(b[1], format).c_str(), Cell(b[2], format).c_str());
}

void PrintTable(const std::string &image, const vantorell_analysis &a) {
  std::printf("Image %s: %u x %u pixels\n\n", image.c_str(), a.width, a.height);
  std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", "", "plain R", "G", "B", "cipher R", "G",
              "B");
  Row("chi-square", a.plain.chi_square, a.cipher.chi_square, "%.2f");
  char below[32];
  std::snprintf(below, sizeof below, "  below %.2f (5%%)", a.chi_square_critical);
  // Row cannot print this line, as it holds words instead of numbers; the plain columns stay blank
  // because the verdict is on the cipher picture only.
  std::printf("%-24s %10s %10s %10s   %10s %10s %10s\n", below, "", "", "",
              a.chi_square_pass[0] != 0 ? "pass" : "fail",
              a.chi_square_pass[1] != 0 ? "pass" : "fail",
              a.chi_square_pass[2] != 0 ? "pass" : "fail");
  Row("entropy (bits, ideal 8)", a.plain.entropy, a.cipher.entropy, "%.4f");
  Row("correlation horizontal", a.plain.correlation[0], a.cipher.correlation[0], "%.4f");
  Row("correlation vertical", a.plain.correlation[1], a.cipher.correlation[1], "%.4f");
  Row("correlation diagonal", a.plain.correlation[2], a.cipher.correlation[2], "%.4f");
  std::printf("\nSensitivity (ideal NPCR 99.6094%%, UACI 33.4635%%):\n");
  std::printf("%-34s %10s %10s   %s\n", "change", "NPCR %", "UACI %", "first changed cipher pixel");
  // The pixel count, shown beside each first changed pixel to tell how far into the picture the
  // change begins.
  const std::uint32_t n = a.width * a.height;
  for (std::size_t k = 0; k < VANTORELL_CHANGES; ++k) {
    std::printf("%-34s %10.4f %10.4f   %u of %u\n", kChangeLabel[k], a.changes[k].npcr,
                a.changes[k].uaci, a.changes[k].first_changed_pixel, n);
  }
  std::printf("\nThe chain runs forward only: a changed plain pixel alters just the cipher\n"
              "pixels from its new position on, so NPCR and UACI depend on where it lands.\n");
}

} // namespace

// A file that fails does not stop the others: its error is reported, the loop goes on, and the
// status of the last failure is returned, or 0 if there was none.
int RunChi2(const std::vector<std::string> &files) {
  int status = 0;
  for (const std::string &file : files) {
    const Image image = LoadImage(file);
    vantorell_measures measures;
    // The test for a loaded image comes first, so its fields are never read after a failed load,
    // and measures is used only once the call has returned VANTORELL_OK.
    if (!image ||
        vantorell_measure_pixels(image->pixels, image->width, image->height, image->stride,
                                 image->layout, &measures) != VANTORELL_OK) {
      status = FailLastCall();
      continue;
    }
    // With a single file the output is the three numbers alone; names appear only to tell several
    // files apart.
    if (files.size() > 1) {
      std::printf("%s:\n", file.c_str());
    }
    // The diagnostic's own form: three lines, red, green, blue.
    std::printf("%.2f \n%.2f \n%.2f \n", measures.chi_square[0], measures.chi_square[1],
                measures.chi_square[2]);
  }
  return status;
}

// Prints nothing to standard output itself until loading, analysis and the optional histogram have
// all succeeded, so a failure does not leave a partial table or JSON text.
int RunAnalyze(const AnalyzeArgs &args, const vantorell_key &key) {
  const Image image = LoadImage(args.image);
  if (!image) {
    return FailLastCall();
  }
  vantorell_analysis analysis;
  if (vantorell_analyze_pixels(&key, image->pixels, image->width, image->height, image->stride,
                               image->layout, nullptr, &analysis) != VANTORELL_OK) {
    return FailLastCall();
  }
  // An empty path means that no histogram was asked for, and the short-circuit then skips the
  // write.
  if (!args.histogram.empty() && WriteHistogram(args.histogram, args.image, analysis) != 0) {
    return kExitFailure;
  }
  if (args.json) {
    PrintJson(args.image, analysis);
  } else {
    PrintTable(args.image, analysis);
  }
  return 0;
}

} // namespace vantorell::cli
