// Files in memory through the API: the memory calls give the file route's
// bytes, keep a BMP's bytes around the pixels, and refuse what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "image/png_codec.hpp"
#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// Runs the in-memory encrypt, decrypt and image save calls and compares their bytes with what the
// matching file calls write. Most checks go through Transform, which makes one call, copies the
// result into an Outcome and frees the library's buffer, so that a test only looks at the code,
// the bytes and whether the output pointer came back NULL. Refusals and cancellation are checked
// the same way, with the reason read from vantorell_last_error straight after the failing call.
constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};
constexpr vantorell_key kOtherKey{0x12345678u, {1, 2, 3}};

// Deleter for unique_ptr, so that a buffer the library allocated goes back through the library's
// own free call and not through delete.
struct MemoryFree {
  void operator()(void *data) const noexcept { vantorell_memory_free(data); }
};

// A memory call's outcome: its code, and its bytes on success.
struct Outcome {
  // On any code but VANTORELL_OK, bytes stays empty and output_null is the field to check.
  std::int32_t code;
  Bytes bytes;
  bool output_null; // the output pointer was left NULL
};

// Picks the direction, makes the call and copies the output before held frees it on return. The
// Outcome therefore owns its bytes and stays valid after later calls.
Outcome Transform(bool encrypt, const vantorell_key &key, const Bytes &source,
                  const vantorell_options *options = nullptr) {
  // Starting from NULL would let a call that never touches the pointer pass as if it had cleared
  // it.
  void *out = reinterpret_cast<void *>(1); // must be set to NULL on failure
  std::size_t size = 1;
  const auto run = encrypt ? vantorell_encrypt_memory : vantorell_decrypt_memory;
  const std::int32_t code = run(&key, source.data(), source.size(), options, &out, &size);
  // On failure out may still hold the marker value 1, which must not reach the free call, so held
  // takes it only on success.
  std::unique_ptr<void, MemoryFree> held(code == VANTORELL_OK ? out : nullptr);
  Outcome outcome{code, {}, out == nullptr};
  if (code == VANTORELL_OK) {
    const auto *begin = static_cast<const std::uint8_t *>(out);
    outcome.bytes.assign(begin, begin + size);
  }
  return outcome;
}

// Starts from the initializer so that the fields not set here, such as max_pixels and progress,
// keep their defaults.
vantorell_options WithFormat(std::uint32_t format, std::uint32_t flags = 0) {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.format = format;
  options.flags = flags;
  return options;
}

// Every valid BMP fixture (odd headers, gaps, padding, trailers) and a PNG:
// the memory call's bytes are the file call's, in each output format.
TEST(MemoryRoute, GivesTheFileRoutesBytes) {
  TempDir dir;
  std::vector<std::string> sources;
  for (const auto &entry :
       std::filesystem::directory_iterator(SourcePath("tests/fixtures/valid"))) {
    sources.push_back(entry.path());
  }
  sources.push_back(SourcePath("examples/sample.bmp"));
  // The sample is added whatever the directory holds, so two entries mean that at least one
  // fixture was found; an empty directory can't pass unnoticed.
  ASSERT_GE(sources.size(), 2u);
  struct Target {
    std::uint32_t format;
    const char *name;
  };
  for (const std::string &source : sources) {
    for (const Target target :
         {Target{VANTORELL_FORMAT_AUTO, "out.data"}, Target{VANTORELL_FORMAT_BMP, "out.bmp"},
          Target{VANTORELL_FORMAT_PNG, "out.png"}}) {
      SCOPED_TRACE(source + " -> " + target.name);
      if (target.format == VANTORELL_FORMAT_PNG && !PngSupported()) {
        continue;
      }
      const std::string written = dir / target.name;
      // With no options given, only the destination name can ask this call for a format. The
      // memory call has no name and takes the format from options.format.
      ASSERT_EQ(vantorell_encrypt_file(&kKey, source.c_str(), written.c_str(), nullptr),
                VANTORELL_OK)
          << vantorell_last_error();
      const vantorell_options options = WithFormat(target.format);
      const Outcome encrypted = Transform(true, kKey, ReadFile(source), &options);
      ASSERT_EQ(encrypted.code, VANTORELL_OK) << vantorell_last_error();
      EXPECT_EQ(encrypted.bytes, ReadFile(written));
      if (target.format != VANTORELL_FORMAT_PNG) {
        // And back: the file route's bytes, header and trailer included.
        const Outcome decrypted = Transform(false, kKey, encrypted.bytes, &options);
        ASSERT_EQ(decrypted.code, VANTORELL_OK) << vantorell_last_error();
        // Source and destination are the same path, so the encrypted file is replaced by the
        // decrypted one. The comparison with the encrypted bytes has to come before this step.
        ASSERT_EQ(vantorell_decrypt_file(&kKey, written.c_str(), written.c_str(), nullptr),
                  VANTORELL_OK);
        EXPECT_EQ(decrypted.bytes, ReadFile(written));
      }
    }
  }
}

TEST(MemoryRoute, TheKeyCheckGivesNothingForNoise) {
  const Bytes sample = ReadFile(SourcePath("examples/sample.bmp"));
  const Outcome cipher = Transform(true, kKey, sample);
  ASSERT_EQ(cipher.code, VANTORELL_OK);
  // The same checked options serve both keys: the wrong one must be refused and the right one must
  // still give the sample back byte for byte.
  const vantorell_options checked = WithFormat(VANTORELL_FORMAT_AUTO, VANTORELL_CHECK_KEY);
  const Outcome wrong = Transform(false, kOtherKey, cipher.bytes, &checked);
  EXPECT_EQ(wrong.code, VANTORELL_E_WRONG_KEY);
  EXPECT_TRUE(wrong.output_null);
  EXPECT_NE(std::string(vantorell_last_error()).find("looks like noise"), std::string::npos);
  const Outcome right = Transform(false, kKey, cipher.bytes, &checked);
  ASSERT_EQ(right.code, VANTORELL_OK);
  EXPECT_EQ(right.bytes, sample);
  // Without the flag the noise is handed out.
  const Outcome unchecked = Transform(false, kOtherKey, cipher.bytes);
  EXPECT_EQ(unchecked.code, VANTORELL_OK);
  // Only the length can be compared: a wrong key changes the pixel values, not the picture's size.
  EXPECT_EQ(unchecked.bytes.size(), sample.size());
}

// Each refusal's code and the words the reason must hold.
TEST(MemoryRoute, RefusesWhatTheFileRouteRefuses) {
  const Bytes sample = ReadFile(SourcePath("examples/sample.bmp"));
  const Bytes text{'n', 'o', 't', 'e', 's', '\n'};
  // The sample has 320 x 240 = 76800 pixels, so 3000 bytes keep its header but cut the rows short.
  // The refusal must be about the missing data and not about an unknown format.
  const Bytes truncated(sample.begin(), sample.begin() + 3000);
  const Bytes empty;
  vantorell_options small = VANTORELL_OPTIONS_INIT;
  // The limit of 100 is far below the sample's 76800 pixels, and the reason must quote it.
  small.max_pixels = 100;
  const vantorell_options jpeg = WithFormat(VANTORELL_FORMAT_JPEG);
  // A value that names no format is an argument error, while JPEG is a known format that can't be
  // the output and gives VANTORELL_E_FORMAT.
  const vantorell_options unknown = WithFormat(9);
  struct Case {
    const char *name;
    vantorell_key key;
    const Bytes *source;
    const vantorell_options *options;
    std::int32_t code;
    const char *reason;
  };
  const Case cases[] = {
      {"not an image", kKey, &text, nullptr, VANTORELL_E_FORMAT, "not an image"},
      {"a cut BMP", kKey, &truncated, nullptr, VANTORELL_E_FORMAT, "truncated"},
      {"an empty file", kKey, &empty, nullptr, VANTORELL_E_FORMAT, ""},
      {"beyond max_pixels", kKey, &sample, &small, VANTORELL_E_TOO_LARGE, "100"},
      {"a JPEG output", kKey, &sample, &jpeg, VANTORELL_E_FORMAT, "JPEG"},
      {"an unknown format", kKey, &sample, &unknown, VANTORELL_E_ARGUMENT, "format"},
      {"a zero seed", vantorell_key{0, {1, 2, 3}}, &sample, nullptr, VANTORELL_E_KEY, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Transform(true, c.key, *c.source, c.options);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_TRUE(outcome.output_null);
    EXPECT_NE(std::string(vantorell_last_error()).find(c.reason), std::string::npos)
        << vantorell_last_error();
  }
  // Transform takes references and passes its own output pointer, so the NULL arguments need
  // direct calls.
  void *out = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(vantorell_encrypt_memory(nullptr, sample.data(), sample.size(), nullptr, &out, &size),
            VANTORELL_E_ARGUMENT);
  // NULL data with a nonzero size is an argument error. The empty file above, whose data() may
  // also be NULL but whose size is 0, is a format error instead.
  EXPECT_EQ(vantorell_encrypt_memory(&kKey, nullptr, 5, nullptr, &out, &size),
            VANTORELL_E_ARGUMENT);
  EXPECT_EQ(vantorell_encrypt_memory(&kKey, sample.data(), sample.size(), nullptr, nullptr, &size),
            VANTORELL_E_ARGUMENT);
}

// Four passes are reported, and a nonzero return from any call gives no output.
TEST(MemoryRoute, ProgressCancelsAtEveryCall) {
  const Bytes sample = ReadFile(SourcePath("examples/sample.bmp"));
  struct Counter {
    // The fields are plain integers, so the callback must not run on two threads at once.
    int calls = 0;
    int stop_at = -1;
    std::uint64_t last_done = 0, last_total = 0;
  };
  const auto callback = [](void *context, std::uint64_t done, std::uint64_t total) -> int {
    auto *counter = static_cast<Counter *>(context);
    counter->last_done = done;
    counter->last_total = total;
    // The index is compared before it is counted: stop_at 0 cancels at the first call, and -1
    // matches no call.
    return counter->calls++ == counter->stop_at ? 1 : 0;
  };
  Counter all;
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.progress = callback;
  options.context = &all;
  ASSERT_EQ(Transform(true, kKey, sample, &options).code, VANTORELL_OK);
  // Progress counts each pixel once per pass: 320 x 240 x 4 = 307200.
  EXPECT_EQ(all.last_total, std::uint64_t{320} * 240 * 4);
  EXPECT_EQ(all.last_done, all.last_total);
  ASSERT_GE(all.calls, 3);
  // Replays the run once for each call counted above, which needs the number of calls to be the
  // same from run to run. The last round stops at the final report, when all the work is done, and
  // must still give no output.
  for (int stop = 0; stop < all.calls; ++stop) {
    SCOPED_TRACE(stop);
    Counter counter;
    counter.stop_at = stop;
    options.context = &counter;
    const Outcome outcome = Transform(true, kKey, sample, &options);
    EXPECT_EQ(outcome.code, VANTORELL_E_CANCELLED);
    EXPECT_TRUE(outcome.output_null);
  }
}

// An image saved into memory is the file that vantorell_image_save writes.
TEST(ImageSaveMemory, GivesTheSavedFilesBytes) {
  TempDir dir;
  Rng rng(5);
  const std::uint32_t width = 6, height = 3;
  const PixelBuffer rgb = RandomPixels(rng, width, height);
  // Holds 6 x 3 x 4 = 72 bytes. Only three of each four are overwritten below, so the fourth stays
  // 0x7f.
  Bytes rgbx(std::size_t{width} * height * 4, 0x7f);
  for (std::size_t i = 0; i < rgb.pixel_count(); ++i) {
    // Pixel 2, for example, moves from bytes 6 to 8 of the RGB data to bytes 8 to 10 here.
    std::copy_n(rgb.data() + i * 3, 3, rgbx.data() + i * 4);
  }
  // The image only points into rgbx, which must outlive each save call.
  vantorell_image image{width, height, width * 4,  VANTORELL_RGBX | VANTORELL_TOP_DOWN,
                        0,     0,      rgbx.data()};
  for (const std::uint32_t format : {VANTORELL_FORMAT_BMP, VANTORELL_FORMAT_PNG}) {
    SCOPED_TRACE(format);
    if (format == VANTORELL_FORMAT_PNG && !PngSupported()) {
      continue;
    }
    // The name has no extension, so the format has to come from the argument. Both formats write
    // to this path, and each is read back before the next replaces it.
    const std::string path = dir / "saved";
    ASSERT_EQ(vantorell_image_save(&image, path.c_str(), format, nullptr), VANTORELL_OK)
        << vantorell_last_error();
    void *data = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(vantorell_image_save_memory(&image, format, nullptr, &data, &size), VANTORELL_OK)
        << vantorell_last_error();
    std::unique_ptr<void, MemoryFree> held(data);
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    EXPECT_EQ(Bytes(bytes, bytes + size), ReadFile(path));
  }
  // Starts as NULL and is checked once after the three refusals, none of which may hand out a
  // buffer.
  void *data = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(vantorell_image_save_memory(&image, VANTORELL_FORMAT_JPEG, nullptr, &data, &size),
            VANTORELL_E_FORMAT);
  EXPECT_EQ(vantorell_image_save_memory(&image, VANTORELL_FORMAT_AUTO, nullptr, &data, &size),
            VANTORELL_E_ARGUMENT);
  // Changed last, so that the two refusals above have other causes. The same image was saved as
  // BMP with alpha 0, which leaves this field as the only reason for the refusal.
  image.alpha = 1;
  EXPECT_EQ(vantorell_image_save_memory(&image, VANTORELL_FORMAT_BMP, nullptr, &data, &size),
            VANTORELL_E_FORMAT);
  EXPECT_EQ(data, nullptr);
}

} // namespace
} // namespace vantorell::test
