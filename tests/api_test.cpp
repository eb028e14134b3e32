// The full C API (api.h) through the shared library, as a host calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/utf.hpp"
#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// Checks the pixel calls against the file calls, and both against their promises on refusals,
// progress, errno and the last error text. The file route serves as the reference: a random
// picture is encrypted as a BMP, its pixels are read back by hand, and Lay puts them into the
// memory layout that the pixel call should have produced. Progress tests pass a Calls object as
// the callback's context, and Record fills it and decides when to cancel. Errno tests set EDOM
// first, so a value left alone can be told from one the call set. The last error text belongs to
// the latest call, so it is read before the next one.
constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};

// Hands out a fresh copy of the initialiser's values, so a test changes just the fields it is
// about. Assigning it again also drops a callback and context set earlier.
vantorell_options Options() {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  return options;
}

// A picture as the test holds it: top row first, red, green, blue.
struct Rgb {
  std::uint32_t width;
  std::uint32_t height;
  Bytes bytes;
  // Rows are tightly packed with no padding: in a picture 7 wide, pixel (2, 1) starts at byte (7 +
  // 2) * 3 = 27. The coordinates are not checked, so x and y must lie inside the picture.
  const std::uint8_t *at(std::uint32_t x, std::uint32_t y) const {
    return bytes.data() + (std::size_t{y} * width + x) * 3;
  }
};

// The encrypted BMP's pixels, read straight from its rows (bottom row first,
// blue-green-red, each padded to 4 bytes) rather than through our reader.
Rgb PixelsOfBmp(const Bytes &file, std::uint32_t width, std::uint32_t height) {
  Rgb out{width, height, Bytes(std::size_t{width} * height * 3)};
  // Rounds the row up to a multiple of 4 bytes: width 7 gives 21 and so 24, width 2001 gives 6003
  // and so 6004.
  const std::size_t stride = (std::size_t{width} * 3 + 3) / 4 * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    // The pixels start at byte 54, behind the 14-byte file header and the 40-byte information
    // header, so this fits only files with that plain header. With 5 rows of 24 bytes, the top row
    // (y = 0) is the last one stored, at 54 + 4 * 24 = 150. The file must be complete, as its size
    // is not checked.
    const std::uint8_t *row = file.data() + 54 + std::size_t{height - 1 - y} * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t *p = out.bytes.data() + (std::size_t{y} * width + x) * 3;
      p[0] = row[x * 3 + 2];
      p[1] = row[x * 3 + 1];
      p[2] = row[x * 3 + 0];
    }
  }
  return out;
}

// Lays `picture` out in memory in `layout` with `stride`; gaps hold a pattern.
Bytes Lay(const Rgb &picture, std::uint32_t layout, std::size_t stride) {
  // The low two bits choose the channel order; the row order is a separate flag, tested further
  // down.
  const std::uint32_t order = layout & 3u;
  // Relies on both 4-byte orders having higher numbers than the 3-byte ones. A new order has to
  // keep to that, or this size and the tight stride in the layout test go wrong.
  const std::size_t size = order >= VANTORELL_BGRX ? 4 : 3;
  const bool bgr = order == VANTORELL_BGR || order == VANTORELL_BGRX;
  Bytes memory(stride * picture.height);
  for (std::size_t i = 0; i < memory.size(); ++i) {
    // The pattern depends on the byte's position alone, for example 0xa5 ^ 31 = 0xba at i = 1. Two
    // pictures laid out with the same layout and stride therefore have identical gaps, and one
    // comparison of the whole memory checks both the pixels and the gaps.
    memory[i] = static_cast<std::uint8_t>(0xa5 ^ i * 31);
  }
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Without the top-down flag the picture's top row goes last in memory: with 5 rows, y = 0
    // lands in row 4.
    const std::uint32_t row = (layout & VANTORELL_TOP_DOWN) != 0 ? y : picture.height - 1 - y;
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      std::uint8_t *p = memory.data() + row * stride + x * size;
      const std::uint8_t *c = picture.at(x, y);
      // In the 4-byte orders p[3] is not written and keeps the pattern, so the fourth byte of a
      // pixel counts as a gap that the library must leave alone.
      p[0] = bgr ? c[2] : c[0];
      p[1] = c[1];
      p[2] = bgr ? c[0] : c[2];
    }
  }
  return memory;
}

// Holds the same picture before and after encryption through the file call, both as Rgb, so that
// Lay can put either one into any memory layout.
struct FileRoute {
  TempDir dir;
  Rgb plain;
  Rgb encrypted;
};

// Encrypts a random picture as a BMP file through the file route.
void EncryptAsFile(FileRoute &route, std::uint32_t width, std::uint32_t height) {
  // The seed comes from the size, 7 * 7919 + 5 = 55438 for 7 x 5, so a failing size can be run
  // again with the same picture.
  Rng rng(width * 7919u + height);
  const PixelBuffer pixels = RandomPixels(rng, width, height);
  route.plain = Rgb{width, height, ToBytes(pixels)};
  const std::string plain = route.dir / "plain.bmp";
  const std::string encrypted = route.dir / "enc.bmp";
  WriteFile(plain, MakeBmp(pixels));
  // A failed ASSERT leaves only this helper, not the test that called it. The caller wraps the
  // call in ASSERT_NO_FATAL_FAILURE, without which it would go on with an empty encrypted picture.
  ASSERT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), encrypted.c_str(), nullptr), VANTORELL_OK)
      << vantorell_last_error();
  route.encrypted = PixelsOfBmp(ReadFile(encrypted), width, height);
}

// Every layout, row order and stride gives the file route's picture, leaves
// the gaps as they were, and decrypts back.
TEST(ApiPixels, EveryLayoutGivesTheFileRoutesPicture) {
  struct Size {
    std::uint32_t width, height, threads;
  };
  // 7 x 5: rows that a BMP pads; 2001 x 1501: the many-thread cipher, and
  // rows turned on two threads.
  for (const Size size : {Size{7, 5, 1}, Size{2001, 1501, 0}}) {
    FileRoute route;
    ASSERT_NO_FATAL_FAILURE(EncryptAsFile(route, size.width, size.height));
    for (const std::uint32_t order :
         {VANTORELL_BGR, VANTORELL_RGB, VANTORELL_BGRX, VANTORELL_RGBX}) {
      for (const std::uint32_t rows : {VANTORELL_BOTTOM_UP, VANTORELL_TOP_DOWN}) {
        const std::size_t tight = std::size_t{size.width} * (order >= VANTORELL_BGRX ? 4 : 3);
        // The wider stride leaves 5 spare bytes behind each row, the last one included. For 7
        // pixels of 3 bytes the strides are 21 and 26, neither a multiple of 4, so rows need no
        // alignment.
        for (const std::size_t stride : {tight, tight + 5}) {
          const std::uint32_t layout = order | rows;
          SCOPED_TRACE("layout " + std::to_string(layout) + " stride " + std::to_string(stride) +
                       " size " + std::to_string(size.width));
          const Bytes plain = Lay(route.plain, layout, stride);
          Bytes memory = plain;
          vantorell_options options = Options();
          options.threads = size.threads;
          ASSERT_EQ(vantorell_encrypt_pixels(&kKey, memory.data(), size.width, size.height,
                                             static_cast<std::ptrdiff_t>(stride), layout, &options),
                    VANTORELL_OK)
              << vantorell_last_error();
          // The file route's picture where the pixels are, the gaps untouched.
          Bytes expected = Lay(route.encrypted, layout, stride);
          EXPECT_TRUE(expected == memory);
          // Decrypts in place what the encryption left in the same buffer, so the final comparison
          // with the untouched copy covers the round trip and the gaps once more.
          ASSERT_EQ(vantorell_decrypt_pixels(&kKey, memory.data(), size.width, size.height,
                                             static_cast<std::ptrdiff_t>(stride), layout, &options),
                    VANTORELL_OK);
          EXPECT_TRUE(plain == memory);
        }
      }
    }
  }
}

// The table fixes the accepted form: 8 hex digits in either case, a colon, 6 hex digits and at
// most one line end, LF or CRLF. A second line end, a leading space, another separator or a zero
// seed is refused. Each accepted key is then formatted again, which gives lower case and no line
// end.
TEST(ApiKey, ParsesAndFormatsTheKeyFileLine) {
  struct Case {
    std::string text;
    std::int32_t status;
    vantorell_key key;
  };
  const std::vector<Case> cases = {
      {"0123abcd:ff8000", VANTORELL_OK, {0x0123abcdu, {0xff, 0x80, 0x00}}},
      {"0123abcd:ff8000\n", VANTORELL_OK, {0x0123abcdu, {0xff, 0x80, 0x00}}},
      {"0123abcd:ff8000\r\n", VANTORELL_OK, {0x0123abcdu, {0xff, 0x80, 0x00}}},
      {"FFFFFFFF:0A0B0C", VANTORELL_OK, {0xffffffffu, {0x0a, 0x0b, 0x0c}}},
      {"00000001:000000", VANTORELL_OK, {1u, {0, 0, 0}}},
      {"00000000:ff8000", VANTORELL_E_KEY, {}},
      {"0123abcd:ff800", VANTORELL_E_KEY, {}},
      {"0123abcd-ff8000", VANTORELL_E_KEY, {}},
      {"0123abcd:ff8000\n\n", VANTORELL_E_KEY, {}},
      {"0123abcg:ff8000", VANTORELL_E_KEY, {}},
      {" 123abcd:ff8000", VANTORELL_E_KEY, {}},
      {"", VANTORELL_E_KEY, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    vantorell_key key{};
    ASSERT_EQ(vantorell_key_parse(c.text.data(), c.text.size(), &key), c.status);
    // A refused text must leave a reason behind. The loop moves on here because the key in such a
    // table row is just a filler and must not be compared.
    if (c.status != VANTORELL_OK) {
      EXPECT_STRNE(vantorell_last_error(), "");
      continue;
    }
    EXPECT_EQ(key.seed, c.key.seed);
    EXPECT_EQ(std::memcmp(key.chain, c.key.chain, 3), 0);
    // Room for 8 + 1 + 6 = 15 characters and the closing NUL.
    char text[16];
    ASSERT_EQ(vantorell_key_format(&key, text), VANTORELL_OK);
    // Cuts off the line end, if there is one, since the formatted text has none.
    std::string lower = c.text.substr(0, 15);
    for (char &ch : lower) {
      // The cast matters because tolower is undefined for negative values other than EOF, which a
      // plain char can hold.
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(std::string(text), lower);
  }
  // Only `length` bytes are read: no NUL is needed.
  const char longer[] = "0123abcd:ff8000junk";
  vantorell_key key{};
  EXPECT_EQ(vantorell_key_parse(longer, 15, &key), VANTORELL_OK);
  EXPECT_EQ(vantorell_key_parse(nullptr, 15, &key), VANTORELL_E_ARGUMENT);
  EXPECT_EQ(vantorell_key_parse(longer, 15, nullptr), VANTORELL_E_ARGUMENT);
  // The chain is not zero here, so the refusal rests on the seed alone. It is reported as a bad
  // key, while a null pointer is a bad argument.
  const vantorell_key zero{0, {1, 2, 3}};
  char text[16];
  EXPECT_EQ(vantorell_key_format(&zero, text), VANTORELL_E_KEY);
  EXPECT_EQ(vantorell_key_format(&kKey, nullptr), VANTORELL_E_ARGUMENT);
}

TEST(ApiKey, GeneratesSavesAndLoads) {
  TempDir dir;
  vantorell_key made{};
  ASSERT_EQ(vantorell_key_generate(&made), VANTORELL_OK);
  EXPECT_NE(made.seed, 0u);
  const std::string path = dir / "key";
  ASSERT_EQ(vantorell_key_save(&made, path.c_str()), VANTORELL_OK) << vantorell_last_error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns, leaving the permissions: read and
  // write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file already exists by now, so the second save must refuse it instead of replacing the
  // key. EDOM makes sure that the EEXIST below comes from this call.
  errno = EDOM;
  EXPECT_EQ(vantorell_key_save(&made, path.c_str()), VANTORELL_E_DESTINATION);
  EXPECT_EQ(errno, EEXIST);
  vantorell_key loaded{};
  ASSERT_EQ(vantorell_key_load(path.c_str(), &loaded), VANTORELL_OK);
  EXPECT_EQ(loaded.seed, made.seed);
  EXPECT_EQ(std::memcmp(loaded.chain, made.chain, 3), 0);
  // The default location, as the exports find it.
  KeyEnvironment env(path);
  vantorell_key found{};
  // A null path means the default location, which the environment set above points at the saved
  // file.
  ASSERT_EQ(vantorell_key_load(nullptr, &found), VANTORELL_OK);
  EXPECT_EQ(found.seed, made.seed);
  // The mode rule holds.
  ::chmod(path.c_str(), 0644);
  // Mode 0644 adds read access for group and others, and that alone turns a file that loaded a
  // moment ago into a key error.
  EXPECT_EQ(vantorell_key_load(path.c_str(), &found), VANTORELL_E_KEY);
  EXPECT_NE(std::string(vantorell_last_error()).find("can be read by group or others"),
            std::string::npos);
}

// Every refusal comes before the buffer is touched, with its own reason.
TEST(ApiPixels, RefusesBadArguments) {
  // 768 bytes hold an 8 x 8 picture in both pixel sizes, 192 bytes at 3 each and 256 at 4.
  Bytes buffer(64 * 3 * 4, 7);
  const Bytes before = buffer;
  const vantorell_key zero{0, {0, 0, 0}};
  vantorell_options empty = Options();
  empty.size = 0;
  vantorell_options flags = Options();
  flags.flags = 0x80;
  vantorell_options small = Options();
  // One less than the 8 * 8 = 64 pixels of the calls below.
  small.max_pixels = 63;
  struct Case {
    const char *what;
    const vantorell_key *key;
    std::uint8_t *pixels;
    std::uint32_t width, height;
    std::ptrdiff_t stride;
    std::uint32_t layout;
    const vantorell_options *options;
    std::int32_t status;
    const char *reason;
  };
  std::uint8_t *p = buffer.data();
  // Rows start from a valid call, 8 x 8 with a stride of 24, and spoil one thing, so the reason
  // found can only be about that. The last row is the exception: it needs its own size, 32768 x
  // 16384 = 536870912 pixels, one above the limit, with a matching stride of 98304 so that the
  // stride check cannot refuse it first. The buffer is far too small for it, so the refusal must
  // come before any access.
  const Case cases[] = {
      {"null key", nullptr, p, 8, 8, 24, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT,
       "key is NULL"},
      {"zero seed", &zero, p, 8, 8, 24, VANTORELL_BGR, nullptr, VANTORELL_E_KEY, "seed is zero"},
      {"null pixels", &kKey, nullptr, 8, 8, 24, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT,
       "pixels are NULL"},
      {"zero width", &kKey, p, 0, 8, 24, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT, "0 x 8"},
      {"zero height", &kKey, p, 8, 0, 24, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT, "8 x 0"},
      {"short stride", &kKey, p, 8, 8, 23, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT,
       "stride 23 is below 24"},
      {"negative stride", &kKey, p, 8, 8, -24, VANTORELL_BGR, nullptr, VANTORELL_E_ARGUMENT,
       "stride -24"},
      {"short 4-byte stride", &kKey, p, 8, 8, 24, VANTORELL_RGBX, nullptr, VANTORELL_E_ARGUMENT,
       "below 32"},
      {"unknown layout", &kKey, p, 8, 8, 24, 0x4u, nullptr, VANTORELL_E_ARGUMENT, "unknown layout"},
      {"options size 0", &kKey, p, 8, 8, 24, VANTORELL_BGR, &empty, VANTORELL_E_ARGUMENT,
       "options->size is 0"},
      {"unknown flag", &kKey, p, 8, 8, 24, VANTORELL_BGR, &flags, VANTORELL_E_ARGUMENT,
       "unknown flags 128"},
      {"above max_pixels", &kKey, p, 8, 8, 24, VANTORELL_BGR, &small, VANTORELL_E_TOO_LARGE,
       "8 x 8 pixels; at most 63"},
      {"above the format", &kKey, p, 1u << 15, 1u << 14, 3 << 15, VANTORELL_BGR, nullptr,
       VANTORELL_E_TOO_LARGE, "at most 536870911"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both functions share one signature and must refuse with the same status and wording.
    for (const auto function : {vantorell_encrypt_pixels, vantorell_decrypt_pixels}) {
      EXPECT_EQ(function(c.key, c.pixels, c.width, c.height, c.stride, c.layout, c.options),
                c.status);
      EXPECT_NE(std::string(vantorell_last_error()).find(c.reason), std::string::npos)
          << vantorell_last_error();
    }
  }
  // This comparison has to come before the successful call below, which encrypts the same buffer.
  EXPECT_TRUE(buffer == before);
  // The limit is inclusive.
  small.max_pixels = 64;
  EXPECT_EQ(vantorell_encrypt_pixels(&kKey, p, 8, 8, 24, VANTORELL_BGR, &small), VANTORELL_OK);
  // The refusals above left a reason behind; a success must clear it.
  EXPECT_STREQ(vantorell_last_error(), "");
}

// An older caller's shorter struct: the fields beyond its size are not read
// (AddressSanitizer would see it) and take their defaults.
TEST(ApiPixels, ShorterOptionsTakeTheDefaults) {
  // The length of everything in front of the progress field, as if the struct ended there.
  const std::size_t size = offsetof(vantorell_options, progress);
  // The block is exactly that long, so a read of a later field leaves the allocation and is
  // noticed. A full struct with a small size field would hide such a read.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::memset(bytes.get(), 0, size);
  vantorell_options head = Options();
  head.size = static_cast<std::uint32_t>(size);
  head.threads = 1;
  std::memcpy(bytes.get(), &head, size);
  Bytes a(30 * 3, 9), b = a;
  // The short struct asks for one thread and the second call takes all defaults. The results must
  // still be equal, because the thread count may not change the output.
  ASSERT_EQ(vantorell_encrypt_pixels(&kKey, a.data(), 10, 3, 30, VANTORELL_RGB,
                                     reinterpret_cast<const vantorell_options *>(bytes.get())),
            VANTORELL_OK);
  ASSERT_EQ(vantorell_encrypt_pixels(&kKey, b.data(), 10, 3, 30, VANTORELL_RGB, nullptr),
            VANTORELL_OK);
  EXPECT_TRUE(a == b);
}

// What a progress callback has seen during one run, and when it should cancel. The default stop_at
// means that it does not cancel at all.
struct Calls {
  std::vector<std::uint64_t> done;
  std::uint64_t total = 0;
  // The call that returns nonzero, or the last (done == total) where a run
  // makes fewer calls: the many-thread cipher reports once a window, and the
  // threads it runs on follow the CPUs idle at the start of the call.
  std::size_t stop_at = SIZE_MAX;
};

int VANTORELL_CALL Record(void *context, std::uint64_t done, std::uint64_t total) {
  Calls &calls = *static_cast<Calls *>(context);
  calls.done.push_back(done);
  calls.total = total;
  const std::size_t call = calls.done.size() - 1;
  // With stop_at 5 and a run that makes only 3 calls, the third has done == total and returns 1,
  // so the run is still cancelled. The SIZE_MAX check keeps that fallback from cancelling a run
  // that was meant to finish.
  return call == calls.stop_at ||
                 (calls.stop_at != SIZE_MAX && call < calls.stop_at && done == total)
             ? 1
             : 0;
}

// The first report, with done 0, comes before the buffer is changed and is the one point where a
// pixel call can be stopped. The test cancels there, then returns nonzero one call later and
// expects a complete result, for one thread and for the library's own choice of threads.
TEST(ApiProgress, PixelsCancelOnlyBeforeTheFirstWrite) {
  Rng rng(5);
  const PixelBuffer pixels = RandomPixels(rng, 1500, 1000); // a few reports on one thread
  const Bytes plain = ToBytes(pixels);
  Bytes reference = plain;
  ASSERT_EQ(vantorell_encrypt_pixels(&kKey, reference.data(), 1500, 1000, 4500,
                                     VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr),
            VANTORELL_OK);
  for (const unsigned threads : {1u, 0u}) {
    SCOPED_TRACE(threads);
    Calls calls;
    vantorell_options options = Options();
    options.threads = threads;
    options.progress = Record;
    options.context = &calls;
    calls.stop_at = 0;
    Bytes memory = plain;
    EXPECT_EQ(vantorell_encrypt_pixels(&kKey, memory.data(), 1500, 1000, 4500,
                                       VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
              VANTORELL_E_CANCELLED);
    EXPECT_TRUE(memory == plain);
    // Exactly one report: after the nonzero return the callback is not called again.
    EXPECT_EQ(calls.done, std::vector<std::uint64_t>{0});
    EXPECT_NE(std::string(vantorell_last_error()).find("cancelled"), std::string::npos);
    // Later, a nonzero return is ignored: the buffer is never left half done.
    calls = Calls{};
    calls.stop_at = 1;
    // Starts from the plain pixels, because the cancelled call left them as they were; otherwise
    // the result could not match the reference.
    EXPECT_EQ(vantorell_encrypt_pixels(&kKey, memory.data(), 1500, 1000, 4500,
                                       VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
              VANTORELL_OK);
    EXPECT_TRUE(memory == reference);
    ASSERT_GE(calls.done.size(), 2u);
    EXPECT_EQ(calls.done.front(), 0u);
    EXPECT_EQ(calls.done.back(), calls.total);
    // Twice the 1500 * 1000 = 1500000 pixels, so done counts up to more than the size of the
    // picture.
    EXPECT_EQ(calls.total, 3000000u);
    EXPECT_TRUE(std::is_sorted(calls.done.begin(), calls.done.end()));
    EXPECT_GE(calls.done.size(), threads == 1 ? 4u : 3u); // reports within the passes
    calls = Calls{};
    // The fresh Calls above has no stop_at, so this run is only recorded. The options still point
    // at the same object, as assigning to it does not move it.
    EXPECT_EQ(vantorell_decrypt_pixels(&kKey, memory.data(), 1500, 1000, 4500,
                                       VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
              VANTORELL_OK);
    EXPECT_TRUE(memory == plain);
    EXPECT_EQ(calls.done.back(), calls.total);
    EXPECT_TRUE(std::is_sorted(calls.done.begin(), calls.done.end()));
  }
}

// A file call reports from 0 to the total, and max_pixels holds for files.
TEST(ApiProgress, FilesReportAndKeepTheLimit) {
  TempDir dir;
  Rng rng(6);
  const std::string plain = dir / "plain.bmp";
  const std::string out = dir / "out.bmp";
  WriteFile(plain, MakeBmp(RandomPixels(rng, 1200, 1000)));
  Calls calls;
  vantorell_options options = Options();
  options.progress = Record;
  options.context = &calls;
  options.flags = VANTORELL_NO_SYNC;
  ASSERT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), out.c_str(), &options), VANTORELL_OK);
  EXPECT_EQ(calls.done.front(), 0u);
  EXPECT_EQ(calls.done.back(), calls.total);
  EXPECT_TRUE(std::is_sorted(calls.done.begin(), calls.done.end()));
  const std::string back = dir / "back.bmp";
  ASSERT_EQ(vantorell_decrypt_file(&kKey, out.c_str(), back.c_str(), nullptr), VANTORELL_OK);
  EXPECT_TRUE(ReadFile(back) == ReadFile(plain));
  // max_pixels holds for files too, before anything is read.
  options = Options();
  // One below 1200 * 1000 = 1200000, so the picture is refused by a single pixel.
  options.max_pixels = 1199999;
  EXPECT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), out.c_str(), &options),
            VANTORELL_E_TOO_LARGE);
  EXPECT_EQ(std::string(vantorell_last_error()),
            plain + ": 1200 x 1000 pixels; at most 1199999 are allowed");
}

// A nonzero return from any call cancels with the destination as it was, the
// last one (done == total) included: it comes before the destination is replaced.
// On several threads the rows (over 8 MiB) are written in bands, and on tmpfs
// through a mapping.
TEST(ApiProgress, FilesCancelAtEveryCall) {
  TempDir dir;
  Rng rng(7);
  const std::string plain = dir / "plain.bmp";
  // 1700 rows of 5100 bytes make 8670000 bytes, just over the 8388608 of 8 MiB. A smaller picture
  // would no longer reach the banded write.
  WriteFile(plain, MakeBmp(RandomPixels(rng, 1700, 1700)));
  std::string tmpfs = "/dev/shm/vantorell-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in the string's own buffer, so the
  // string then holds the real folder.
  if (::mkdtemp(tmpfs.data()) == nullptr) {
    tmpfs.clear(); // no tmpfs here: the mapped write is not tried
  }
  struct Route {
    unsigned threads;
    std::string folder;
  };
  std::vector<Route> routes{
      {1, dir.path().string()}, {8, dir.path().string()}, {0, dir.path().string()}};
  if (!tmpfs.empty()) {
    routes.push_back({8, tmpfs});
  }
  for (const Route &route : routes) {
    const std::string out = route.folder + "/out.bmp";
    Calls all;
    vantorell_options options = Options();
    options.threads = route.threads;
    options.flags = VANTORELL_NO_SYNC;
    options.progress = Record;
    options.context = &all;
    // A run without cancelling comes first, to learn how many reports there are. The loop below
    // then cancels at each of them in turn.
    ASSERT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), out.c_str(), &options), VANTORELL_OK);
    ASSERT_GE(all.done.size(), 4u);
    ASSERT_EQ(all.done.back(), all.total);
    for (std::size_t stop_at = 0; stop_at < all.done.size(); ++stop_at) {
      SCOPED_TRACE("call " + std::to_string(stop_at) + " of " + std::to_string(all.done.size()) +
                   " on threads " + std::to_string(route.threads) + " in " + route.folder);
      // Known old content goes back before each run, so a destination that was replaced or cut
      // short shows up in the comparison.
      WriteFile(out, {'o', 'l', 'd'});
      Calls calls;
      calls.stop_at = stop_at;
      // Calls is a new object in every round, so the context must be set again or it would point
      // at one that no longer exists.
      options.context = &calls;
      EXPECT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), out.c_str(), &options),
                VANTORELL_E_CANCELLED);
      EXPECT_TRUE(ReadFile(out) == (Bytes{'o', 'l', 'd'}));
      EXPECT_LE(calls.done.size(), stop_at + 1);
      // A run on several threads may make fewer reports than the first one did. Record then
      // cancels at the last report, which is the second case allowed here.
      EXPECT_TRUE(calls.done.size() == stop_at + 1 || calls.done.back() == calls.total);
      std::vector<std::string> entries;
      // Lists the folder to show that a cancelled run leaves no temporary file behind. The names
      // are sorted because the iterator gives them in no fixed order.
      for (const auto &entry : std::filesystem::directory_iterator(route.folder)) {
        entries.push_back(entry.path().filename().string());
      }
      std::sort(entries.begin(), entries.end());
      // The source lies only in the ordinary folder, so the tmpfs folder must hold nothing but the
      // old destination.
      const std::vector<std::string> expected =
          route.folder == tmpfs ? std::vector<std::string>{"out.bmp"}
                                : std::vector<std::string>{"out.bmp", "plain.bmp"};
      EXPECT_EQ(entries, expected);
    }
  }
  if (!tmpfs.empty()) {
    // With an error code the removal does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(tmpfs, ec);
  }
}

// errno is the failed system call's after a failure, and the caller's after
// a success or a refusal that made no system call.
TEST(ApiErrors, ErrnoAndTheLastError) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string sample = SourcePath("examples/sample.bmp");
  const std::string out = dir / "out.bmp";
  vantorell_key key{};
  errno = EDOM;
  EXPECT_EQ(vantorell_key_load(missing.c_str(), &key), VANTORELL_E_KEY);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(std::string(vantorell_last_error()),
            "no key file at " + missing + ": run 'vantorell keygen' to make one");
  {
    KeyEnvironment env(missing);
    errno = EDOM;
    // A null key makes the call load one from the default location, here a missing file. The
    // failure is the key's, not the source's, and errno comes from the attempt to open the key
    // file.
    EXPECT_EQ(vantorell_encrypt_file(nullptr, sample.c_str(), out.c_str(), nullptr),
              VANTORELL_E_KEY);
    EXPECT_EQ(errno, ENOENT);
  }
  errno = EDOM;
  EXPECT_EQ(vantorell_encrypt_file(&kKey, missing.c_str(), out.c_str(), nullptr),
            VANTORELL_E_SOURCE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(std::string(vantorell_last_error()),
            missing + ": cannot open the source: " + std::strerror(ENOENT));
  // A truncated source: the specific reason, and errno as it was.
  Bytes bytes = ReadFile(sample);
  const std::string cut = dir / "cut.bmp";
  // The first 3000 bytes keep the header whole, so the fault is the missing pixels. The size in
  // the message is the one the header promises.
  WriteFile(cut, Bytes(bytes.begin(), bytes.begin() + 3000));
  errno = EDOM;
  EXPECT_EQ(vantorell_encrypt_file(&kKey, cut.c_str(), out.c_str(), nullptr), VANTORELL_E_FORMAT);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(std::string(vantorell_last_error()),
            cut + ": truncated: 3000 of " + std::to_string(bytes.size()) + " bytes");
  // A success clears the reason and leaves errno alone.
  errno = EDOM;
  EXPECT_EQ(vantorell_encrypt_file(&kKey, sample.c_str(), out.c_str(), nullptr), VANTORELL_OK);
  EXPECT_EQ(errno, EDOM);
  EXPECT_STREQ(vantorell_last_error(), "");
  // UTF-8 names, and on POSIX names that are not UTF-8 at all.
  for (const std::string name : {"日本語.bmp", "\xff\xfe.bmp"}) {
    const std::string path = dir / name;
    // The same source and key must give the same bytes whatever the destination is called, so the
    // earlier output serves as the reference.
    EXPECT_EQ(vantorell_encrypt_file(&kKey, sample.c_str(), path.c_str(), nullptr), VANTORELL_OK);
    EXPECT_TRUE(ReadFile(path) == ReadFile(out));
  }
}

#if !defined(_WIN32)
// A name that is not UTF-8 is shown with its bad bytes escaped, so the reason
// stays UTF-8 (a host decodes it as such), and errno is kept.
TEST(ApiErrors, ReasonsAreUtf8WhateverTheName) {
  TempDir dir;
  const std::string sample = SourcePath("examples/sample.bmp");
  const std::string bad = dir / "\xfe.bmp";
  std::string shown = dir / "";
  // Builds the name in shell quoting: the folder in plain quotes, the bad byte as $'\xfe', then
  // '.bmp' in quotes again.
  shown.insert(0, 1, '\'');
  shown += "'$'\\xfe''.bmp'";
  // A hex escape takes in every hex digit that follows, so the character after \xfe must not be
  // one; the hyphen ends it.
  const std::string cut = dir / "\xfe-cut.bmp";
  const Bytes bytes = ReadFile(sample);
  WriteFile(cut, Bytes(bytes.begin(), bytes.begin() + 3000));
  const std::string no_folder = dir / "\xfe/out.bmp";
  vantorell_key loaded{};
  struct Case {
    const char *what;
    int32_t status;
    int error; // 0: errno is the caller's
    std::string reason;
    // The lambdas capture nothing, so they convert to this plain function pointer. A case that
    // needs fewer arguments ignores the rest.
    int32_t (*call)(const std::string &, const std::string &, vantorell_key *);
    std::string a, b;
  };
  const Case cases[] = {
      {"a missing source", VANTORELL_E_SOURCE, ENOENT,
       shown + ": cannot open the source: " + std::strerror(ENOENT),
       [](const std::string &a, const std::string &b, vantorell_key *) {
         return vantorell_encrypt_file(&kKey, a.c_str(), b.c_str(), nullptr);
       },
       bad, dir / "out.bmp"},
      {"a truncated source", VANTORELL_E_FORMAT, 0, "",
       [](const std::string &a, const std::string &b, vantorell_key *) {
         return vantorell_encrypt_file(&kKey, a.c_str(), b.c_str(), nullptr);
       },
       cut, dir / "out.bmp"},
      {"a missing destination folder", VANTORELL_E_DESTINATION, ENOENT, "",
       [](const std::string &a, const std::string &b, vantorell_key *) {
         return vantorell_encrypt_file(&kKey, a.c_str(), b.c_str(), nullptr);
       },
       sample, no_folder},
      {"a key saved in a missing folder", VANTORELL_E_DESTINATION, ENOENT, "",
       [](const std::string &a, const std::string &, vantorell_key *) {
         return vantorell_key_save(&kKey, a.c_str());
       },
       dir / "\xfe/key", ""},
      {"a missing key file", VANTORELL_E_KEY, ENOENT,
       "no key file at " + shown + ": run 'vantorell keygen' to make one",
       [](const std::string &a, const std::string &, vantorell_key *key) {
         return vantorell_key_load(a.c_str(), key);
       },
       bad, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = EDOM;
    EXPECT_EQ(c.call(c.a, c.b, &loaded), c.status);
    EXPECT_EQ(errno, c.error == 0 ? EDOM : c.error);
    // Copied at once, as a later API call may replace the text.
    const std::string reason = vantorell_last_error();
    // The conversion serves as the check: it gives no value for text that is not valid UTF-8.
    EXPECT_TRUE(Utf8ToUtf16(reason).has_value()) << reason;
    EXPECT_NE(reason.find("$'\\xfe'"), std::string::npos) << reason;
    // An empty reason in the table means that only the encoding and the escaped byte are checked,
    // not the full wording.
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}
#endif

TEST(ApiErrors, StatusTextAndVersion) {
  EXPECT_STREQ(vantorell_status_text(VANTORELL_OK), "done");
  EXPECT_STREQ(vantorell_status_text(VANTORELL_E_SOURCE), "cannot open or read the source");
  EXPECT_STREQ(vantorell_status_text(VANTORELL_E_CANCELLED), "cancelled");
  EXPECT_STREQ(vantorell_status_text(VANTORELL_E_WRONG_KEY),
               "the decrypted image looks like noise: wrong key, or not encrypted with this key?");
  // Codes outside the known range, above or below, still get a text, so a host can print whatever
  // it was given.
  EXPECT_STREQ(vantorell_status_text(10), "unknown result code");
  EXPECT_STREQ(vantorell_status_text(-1), "unknown result code");
  EXPECT_STREQ(vantorell_version(), VANTORELL_PROJECT_VERSION);
  // Compares the header's three numbers with the first five characters of the build's version,
  // which leaves out any suffix. Five is the length of a version like 1.2.3, with one digit per
  // number.
  EXPECT_EQ(std::to_string(VANTORELL_VERSION_MAJOR) + "." +
                std::to_string(VANTORELL_VERSION_MINOR) + "." +
                std::to_string(VANTORELL_VERSION_PATCH),
            std::string(VANTORELL_PROJECT_VERSION).substr(0, 5));
}

} // namespace
} // namespace vantorell::test
