// Images by content through the API: what each format reads as, what is
// refused and why, what is written, and the routes between formats.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "image/jpeg_codec.hpp"
#include "image/picture.hpp"
#include "image/png_codec.hpp"
#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// Exercises image loading, saving and the file cipher calls through the C API, comparing results
// as tightly packed pixel rows or as whole files. Load turns a path into an owned image, and Rows
// strips its stride so that pictures loaded by different routes can be compared byte for byte.
// Tests that need JPEG or PNG skip themselves, or skip the cases concerned, when the build lacks
// that codec. Output goes into a TempDir made by each test, while fixtures and the sample picture
// are read through SourcePath.
const std::string kJpeg = "tests/fixtures/jpeg/";
// Encrypting and decrypting share this key, so a test can undo or repeat what another call made
// with it.
constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};

// unique_ptr does not call its deleter on null, so an Image from a failed load frees nothing.
struct ImageFree {
  void operator()(vantorell_image *image) const noexcept { vantorell_image_free(image); }
};
using Image = std::unique_ptr<vantorell_image, ImageFree>;

// The image pointer must be set exactly when the code is VANTORELL_OK; a mismatch is recorded but
// does not stop the test. A refused load therefore comes back as a null Image, which the caller
// must test before using it. The error text stays readable through vantorell_last_error.
Image Load(const std::string &path, std::uint32_t flags = 0) {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.flags = flags;
  vantorell_image *image = nullptr;
  const std::int32_t code = vantorell_image_load(path.c_str(), &options, &image);
  EXPECT_EQ(code == VANTORELL_OK, image != nullptr) << vantorell_last_error();
  return Image(image);
}

// Copies only the pixel bytes of each row, so bytes between the end of a row and the stride never
// enter a comparison. The pixel size comes from alpha alone, 4 bytes when it is set and 3
// otherwise; layout is not consulted, so a four-byte picture without alpha would be cut wrongly.
Bytes Rows(const vantorell_image &image) {
  const std::size_t row = std::size_t{image.width} * (image.alpha != 0 ? 4 : 3);
  Bytes out;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t *at = image.pixels + static_cast<std::size_t>(image.stride) * y;
    out.insert(out.end(), at, at + row);
  }
  return out;
}

TEST(Sniff, EachSignatureNamesItsFormat) {
  // A std::string built from a bare literal ends at the first zero byte, so leads with zeros that
  // matter pass their length too; the BMP lead is really the three bytes B, M, 0x36. The literals
  // around ftyp are split because \x18 would otherwise take the f after it as another hex digit.
  const struct {
    std::string lead;
    ImageKind kind;
  } cases[] = {
      {"BM\x36\x00", ImageKind::Bmp},
      {"\x89PNG\r\n\x1a\n", ImageKind::Png},
      {"\xff\xd8\xff\xe0", ImageKind::Jpeg},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageKind::WebP},
      {"GIF87a", ImageKind::Gif},
      {"GIF89a", ImageKind::Gif},
      {std::string("II*\0", 4), ImageKind::Tiff},
      {std::string("MM\0*", 4), ImageKind::Tiff},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       ImageKind::Heic},
      {std::string("\0\0\0\x18"
                   "ftypmif1",
                   12),
       ImageKind::Heic},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       ImageKind::Unknown}, // an MP4
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ImageKind::Unknown},
      {"\x89PNG\r\n\x1a", ImageKind::Unknown}, // one byte short
      {"B", ImageKind::Unknown},
      {"hello", ImageKind::Unknown},
      {"", ImageKind::Empty},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lead);
    // The iterators carry over the whole string, inner zeros included, and the empty lead becomes
    // an empty buffer, which must read as Empty rather than Unknown.
    const Bytes head(c.lead.begin(), c.lead.end());
    EXPECT_EQ(SniffImage(head), c.kind);
  }
}

// Every JPEG fixture gives what its manifest says: Pillow's pixels, or the
// status and the beginning of the reason.
TEST(Jpeg, EveryFixtureGivesWhatItsManifestSays) {
  if (!JpegSupported()) {
    GTEST_SKIP() << "this build has no JPEG";
  }
  std::ifstream manifest(SourcePath(kJpeg + "MANIFEST"));
  // Without this stop a missing manifest would give a loop of no rounds and a test that passes
  // having checked nothing.
  ASSERT_TRUE(manifest);
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string name, result;
    fields >> name >> result;
    SCOPED_TRACE(name);
    Image image = Load(SourcePath(kJpeg + name));
    if (result == "ok") {
      std::uint32_t width = 0, height = 0;
      fields >> width >> height;
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, width);
      EXPECT_EQ(image->height, height);
      EXPECT_EQ(image->format, VANTORELL_FORMAT_JPEG);
      EXPECT_EQ(image->layout, VANTORELL_RGB | VANTORELL_TOP_DOWN);
      // The four characters of the extension are cut off, so baseline-420.jpg is compared with
      // baseline-420.rgb, which holds bare rows with no header or padding.
      EXPECT_EQ(Rows(*image),
                ReadFile(SourcePath(kJpeg + name.substr(0, name.size() - 4) + ".rgb")));
      continue;
    }
    std::string reason;
    // ws skips the gap after the status, then the rest of the line is taken whole, since a reason
    // may contain spaces.
    std::getline(fields >> std::ws, reason);
    ASSERT_FALSE(image);
    // A search rather than an equality: the message may have a directory before the name and more
    // text after the reason.
    EXPECT_NE(std::string(vantorell_last_error()).find(name + ": " + reason), std::string::npos)
        << vantorell_last_error();
  }
}

TEST(Jpeg, MaxPixelsRefusesFromTheHeader) {
  if (!JpegSupported()) {
    GTEST_SKIP() << "this build has no JPEG";
  }
  const Bytes jpeg = ReadFile(SourcePath(kJpeg + "baseline-420.jpg"));
  // The picture has 37 * 29 = 1073 pixels, so the second limit, 1072, is one too few and pins the
  // exact boundary.
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{37 * 29 - 1}}) {
    vantorell_options options = VANTORELL_OPTIONS_INIT;
    options.max_pixels = limit;
    vantorell_image *image = nullptr;
    EXPECT_EQ(vantorell_image_load_memory(jpeg.data(), jpeg.size(), &options, &image),
              VANTORELL_E_TOO_LARGE);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(std::string(vantorell_last_error()),
              "37 x 29 pixels; at most " + std::to_string(limit) + " are allowed");
  }
}

// Saved as BMP and PNG and loaded again, a picture is the same in every
// layout the caller may hand over.
TEST(ImageSave, EveryLayoutRoundTripsThroughBothFormats) {
  TempDir dir;
  Rng rng(11);
  const std::uint32_t width = 7, height = 5;
  const PixelBuffer rgb = RandomPixels(rng, width, height);
  for (const std::uint32_t bytes : {VANTORELL_RGB, VANTORELL_BGR, VANTORELL_RGBX, VANTORELL_BGRX}) {
    for (const std::uint32_t rows : {VANTORELL_TOP_DOWN, VANTORELL_BOTTOM_UP}) {
      // This relies on the order of the constants: both four-byte layouts must be at or above
      // VANTORELL_BGRX, and both three-byte ones below it.
      const std::size_t size = bytes >= VANTORELL_BGRX ? 4 : 3;
      // With 7 pixels a row this gives 7 * 3 + 5 = 26 or 7 * 4 + 5 = 33 bytes, so code that took
      // rows as packed would drift from the second row on.
      const std::size_t stride = width * size + 5; // a gap between rows
      // The 0xee filler stays in the row gaps and in the unused fourth byte of each pixel, where a
      // save that read them as colour would show up in the comparison.
      Bytes memory(stride * height, 0xee);
      for (std::uint32_t y = 0; y < height; ++y) {
        // For bottom-up memory the top row of the picture goes last: with height 5, y = 0 lands in
        // row 4 and y = 4 in row 0.
        const std::uint32_t row = rows == VANTORELL_TOP_DOWN ? y : height - 1 - y;
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint8_t *in = rgb.data() + (std::size_t{y} * width + x) * 3;
          std::uint8_t *out = memory.data() + row * stride + x * size;
          const bool red_first = bytes == VANTORELL_RGB || bytes == VANTORELL_RGBX;
          out[0] = in[red_first ? 0 : 2];
          out[1] = in[1];
          out[2] = in[red_first ? 2 : 0];
        }
      }
      // The pointer is the lowest address and the stride is positive for both row orders; only the
      // layout bits tell the save which way up the rows are. Alpha is 0, so a fourth byte must be
      // ignored, not written.
      vantorell_image image{width, height,       static_cast<ptrdiff_t>(stride), bytes | rows, 0,
                            0,     memory.data()};
      for (const char *name : {"p.bmp", "p.png"}) {
        SCOPED_TRACE(std::string(name) + " layout " + std::to_string(bytes | rows));
        if (std::string(name) == "p.png" && !PngSupported()) {
          continue;
        }
        ASSERT_EQ(
            vantorell_image_save(&image, (dir / name).c_str(), VANTORELL_FORMAT_AUTO, nullptr),
            VANTORELL_OK)
            << vantorell_last_error();
        Image back = Load(dir / name);
        ASSERT_TRUE(back);
        // The expected bytes are the same for every layout, because loading gives top-down RGB
        // however the picture was handed over.
        EXPECT_EQ(Rows(*back), ToBytes(rgb));
      }
    }
  }
}

TEST(ImageSave, RefusesWhatItCannotWrite) {
  TempDir dir;
  // 64 zero bytes serve both pictures: 4 rows of 16 for the one with alpha, and the first 48 for
  // the one without.
  std::uint8_t pixels[4 * 4 * 4] = {};
  const vantorell_image rgba{4, 4, 16, VANTORELL_RGBX | VANTORELL_TOP_DOWN, 0, 1, pixels};
  const vantorell_image rgb{4, 4, 12, VANTORELL_RGB | VANTORELL_TOP_DOWN, 0, 0, pixels};
  // The .png name with a JPEG format shows that an explicit format wins over the extension, and
  // format 7 with a good .bmp name shows that an unknown value does not fall back to it.
  const struct {
    const vantorell_image *image;
    std::string name;
    std::uint32_t format;
    std::int32_t code;
    std::string reason;
  } cases[] = {
      {&rgb, "x.jpg", VANTORELL_FORMAT_AUTO, VANTORELL_E_FORMAT,
       "a JPEG would lose the pixels the cipher needs: name a .png or .bmp destination"},
      {&rgb, "x.png", VANTORELL_FORMAT_JPEG, VANTORELL_E_FORMAT,
       "a JPEG would lose the pixels the cipher needs: name a .png or .bmp destination"},
      {&rgb, "x.tiff", VANTORELL_FORMAT_AUTO, VANTORELL_E_ARGUMENT,
       "names no format: end it in .png or .bmp, or give the format"},
      {&rgba, "x.bmp", VANTORELL_FORMAT_AUTO, VANTORELL_E_FORMAT,
       "a BMP keeps no alpha: name a .png destination to keep it"},
      {&rgb, "x.bmp", 7, VANTORELL_E_ARGUMENT, "unknown format 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vantorell_image_save(c.image, (dir / c.name).c_str(), c.format, nullptr), c.code);
    EXPECT_NE(std::string(vantorell_last_error()).find(c.reason), std::string::npos)
        << vantorell_last_error();
  }
  // Each refusal must leave nothing behind, not even an empty file.
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ImageLoad, ABmpMadeFromAnotherFormatHasAPlainHeader) {
  TempDir dir;
  Rng rng(5);
  const PixelBuffer rgb = RandomPixels(rng, 5, 3);
  // The pixels field points to mutable bytes while rgb is const, hence the cast; it holds only as
  // long as saving does not write through the pointer. Rows of 5 * 3 = 15 bytes are not a multiple
  // of four, so the BMP must pad each to 16, and the whole-file comparison covers that padding.
  const vantorell_image image{
      5, 3, 15, VANTORELL_RGB | VANTORELL_TOP_DOWN, 0, 0, const_cast<std::uint8_t *>(rgb.data())};
  ASSERT_EQ(vantorell_image_save(&image, (dir / "p.bmp").c_str(), 0, nullptr), VANTORELL_OK);
  // The classic header of the same picture, as the tests make it.
  EXPECT_EQ(ReadFile(dir / "p.bmp"), MakeBmp(rgb));
}

TEST(ImageLoad, AlphaIsRefusedUnlessTheFlagsSay) {
  if (!PngSupported()) {
    GTEST_SKIP() << "this build has no PNG";
  }
  const std::string rgba = SourcePath("tests/fixtures/png/rgba-8.png");
  vantorell_image *image = nullptr;
  // Null options carry no flags, so a picture with alpha is refused instead of losing it silently.
  EXPECT_EQ(vantorell_image_load(rgba.c_str(), nullptr, &image), VANTORELL_E_FORMAT);
  EXPECT_NE(std::string(vantorell_last_error()).find("--alpha drop"), std::string::npos);
  Image dropped = Load(rgba, VANTORELL_ALPHA_DROP);
  Image kept = Load(rgba, VANTORELL_ALPHA_KEEP);
  ASSERT_TRUE(dropped && kept);
  EXPECT_EQ(dropped->alpha, 0u);
  EXPECT_EQ(kept->alpha, 1u);
  EXPECT_EQ(kept->layout, VANTORELL_RGBX | VANTORELL_TOP_DOWN);
  EXPECT_EQ(kept->stride, static_cast<ptrdiff_t>(kept->width) * 4);
  // The colour is the same either way.
  const Bytes colour = Rows(*dropped);
  const Bytes with_alpha = Rows(*kept);
  // Pixel i starts at byte 3i in one buffer and 4i in the other, so pixel 2 is compared at 6 and
  // 8; three bytes are compared, which leaves the alpha out.
  for (std::size_t i = 0; i < std::size_t{kept->width} * kept->height; ++i) {
    ASSERT_EQ(std::memcmp(&colour[i * 3], &with_alpha[i * 4], 3), 0) << i;
  }
  // The two flags contradict each other, and asking for both is an argument error rather than one
  // taking precedence.
  vantorell_options both = VANTORELL_OPTIONS_INIT;
  both.flags = VANTORELL_ALPHA_DROP | VANTORELL_ALPHA_KEEP;
  EXPECT_EQ(vantorell_image_load(rgba.c_str(), &both, &image), VANTORELL_E_ARGUMENT);
}

// A loaded image goes straight to the pixel calls, and a file call gives the
// same cipher pixels from a PNG as from the same picture as a BMP.
TEST(ImageLoad, LoadedPixelsCipherAsTheFileRouteDoes) {
  if (!PngSupported()) {
    GTEST_SKIP() << "this build has no PNG";
  }
  TempDir dir;
  const std::string sample = SourcePath("examples/sample.bmp");
  ASSERT_EQ(vantorell_encrypt_file(&kKey, sample.c_str(), (dir / "e.png").c_str(), nullptr),
            VANTORELL_OK)
      << vantorell_last_error();
  Image plain = Load(sample);
  Image cipher = Load(dir / "e.png");
  ASSERT_TRUE(plain && cipher);
  EXPECT_EQ(plain->format, VANTORELL_FORMAT_BMP);
  EXPECT_EQ(cipher->format, VANTORELL_FORMAT_PNG);
  // This encrypts in place: from here on plain holds cipher pixels, ready to compare with those
  // read back from the PNG. Stride and layout are passed on just as the load reported them.
  ASSERT_EQ(vantorell_encrypt_pixels(&kKey, plain->pixels, plain->width, plain->height,
                                     plain->stride, plain->layout, nullptr),
            VANTORELL_OK);
  EXPECT_EQ(Rows(*plain), Rows(*cipher));
}

TEST(FileRoute, TheKeyCheckWritesNothingForNoise) {
  TempDir dir;
  const std::string sample = SourcePath("examples/sample.bmp");
  ASSERT_EQ(vantorell_encrypt_file(&kKey, sample.c_str(), (dir / "e.bmp").c_str(), nullptr),
            VANTORELL_OK);
  const vantorell_key other{0x12345678u, {1, 2, 3}};
  vantorell_options checked = VANTORELL_OPTIONS_INIT;
  checked.flags = VANTORELL_CHECK_KEY;
  // The first two destinations do not exist yet, while e.bmp is also the source, so a refused
  // decryption onto itself must leave the encrypted file intact.
  for (const char *name : {"d.bmp", "d.png", "e.bmp"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "d.png" && !PngSupported()) {
      continue;
    }
    // A missing file stands as empty bytes, so one comparison after the call covers both a
    // destination that must not appear and one that must not change.
    const Bytes before = std::filesystem::exists(dir / name) ? ReadFile(dir / name) : Bytes{};
    EXPECT_EQ(
        vantorell_decrypt_file(&other, (dir / "e.bmp").c_str(), (dir / name).c_str(), &checked),
        VANTORELL_E_WRONG_KEY);
    EXPECT_NE(std::string(vantorell_last_error()).find("looks like noise"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(dir / name) ? ReadFile(dir / name) : Bytes{}, before);
  }
  // The right key passes the check, and gives the exports' bytes.
  ASSERT_EQ(
      vantorell_decrypt_file(&kKey, (dir / "e.bmp").c_str(), (dir / "d.bmp").c_str(), &checked),
      VANTORELL_OK);
  // Decrypting from BMP to BMP must restore the sample file byte for byte, header included, not
  // just its pixels.
  EXPECT_EQ(ReadFile(dir / "d.bmp"), ReadFile(sample));
  // Without the flag the noise is written.
  EXPECT_EQ(
      vantorell_decrypt_file(&other, (dir / "e.bmp").c_str(), (dir / "w.bmp").c_str(), nullptr),
      VANTORELL_OK);
}

// Every route reports four passes and can be stopped at any call, the last
// (done == total) included, with the destination untouched.
TEST(FileRoute, ProgressIsReportedAndCancelsBeforeTheWrite) {
  if (!PngSupported()) {
    GTEST_SKIP() << "this build has no PNG";
  }
  TempDir dir;
  const std::string sample = SourcePath("examples/sample.bmp");
  ASSERT_EQ(vantorell_encrypt_file(&kKey, sample.c_str(), (dir / "e.bmp").c_str(), nullptr),
            VANTORELL_OK);
  // The default stop_at is never reached, so a fresh Calls lets the run finish and simply counts
  // its calls.
  struct Calls {
    std::uint64_t last_done = 0, total = 0, count = 0, stop_at = UINT64_MAX;
  };
  // The lambda captures nothing so that it can convert to a plain function pointer; its state
  // arrives through context. EXPECT is used because ASSERT returns no value and would not compile
  // in a function returning int.
  const auto report = [](void *context, std::uint64_t done, std::uint64_t total) -> int {
    auto &calls = *static_cast<Calls *>(context);
    EXPECT_GE(done, calls.last_done);
    EXPECT_LE(done, total);
    calls.last_done = done;
    calls.total = total;
    // The count goes up before the comparison, so stop_at = 1 cancels on the very first call, and
    // stop_at = 3 lets two calls return 0 before the third returns 1.
    return ++calls.count >= calls.stop_at ? 1 : 0;
  };
  const struct {
    bool encrypt;
    std::string source;
    std::uint32_t flags;
  } routes[] = {
      {true, sample, 0},                           // BMP to PNG
      {false, dir / "e.bmp", VANTORELL_CHECK_KEY}, // BMP to BMP, checked
  };
  for (const auto &route : routes) {
    for (const char *name : {"c.png", "c.bmp"}) {
      SCOPED_TRACE(route.source + " to " + name);
      // The options hold a pointer to the caller's Calls, which therefore has to outlive the file
      // call.
      const auto run = [&](Calls &calls) {
        vantorell_options options = VANTORELL_OPTIONS_INIT;
        options.flags = route.flags;
        options.progress = report;
        options.context = &calls;
        return route.encrypt ? vantorell_encrypt_file(&kKey, route.source.c_str(),
                                                      (dir / name).c_str(), &options)
                             : vantorell_decrypt_file(&kKey, route.source.c_str(),
                                                      (dir / name).c_str(), &options);
      };
      Calls calls;
      ASSERT_EQ(run(calls), VANTORELL_OK) << vantorell_last_error();
      // The sample is 320 x 240, so four passes over its 76800 pixels make 307200.
      EXPECT_EQ(calls.total, 320u * 240 * 4);
      EXPECT_EQ(calls.last_done, calls.total);
      // The finished run left its output here; unless it is removed, the checks below could not
      // tell whether a cancelled run wrote the file.
      std::filesystem::remove(dir / name);
      // Counting from the full run gives every point at which a stop is possible. It needs each
      // run to make the same number of calls: one that made fewer would never reach the stop and
      // would return VANTORELL_OK.
      for (std::uint64_t stop = 1; stop <= calls.count; ++stop) {
        SCOPED_TRACE(stop);
        // Each run needs new counters, since a last_done left over from the previous one would
        // fail the check that progress never goes back.
        Calls cancelling;
        cancelling.stop_at = stop;
        EXPECT_EQ(run(cancelling), VANTORELL_E_CANCELLED);
        EXPECT_FALSE(std::filesystem::exists(dir / name));
      }
    }
  }
}

} // namespace
} // namespace vantorell::test
