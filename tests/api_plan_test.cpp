// Plans through the C API: every frame a plan gives must be the frame that
// the model, the pixel calls and the file route give, on sizes that cover
// one block, many blocks, blocks shared by chunks and indices above 24 bits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reference_cipher.hpp"
#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// Encrypts and decrypts frames through plans and compares them with the reference model, the
// one-shot pixel calls and the file route. A plan is built once for a key, a width and a height,
// then run in place on caller buffers, with layout, stride and thread count given per call. All
// sides work from this one key, so any difference in the bytes comes from the route and not from
// the input. The later tests cover refused arguments and the progress callback's power to cancel.
constexpr vantorell_key kKey{0x2545f491u, {0x3c, 0x81, 0xe7}};

// Carries the seed and the three chain bytes of kKey over to the model's key type, so that a
// change to kKey reaches both sides of each comparison.
CipherKey ModelKey() {
  CipherKey key;
  key.keystream_seed = kKey.seed;
  key.initial_chain = {kKey.chain[0], kKey.chain[1], kKey.chain[2]};
  return key;
}

// Sets the thread count alone and leaves the other fields at the initializer's values. The same
// options type serves both building a plan and running it.
vantorell_options Threads(std::uint32_t threads) {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = threads;
  return options;
}

// Draws the bytes in order from one generator, so the seed alone selects the content and callers
// can tell their cases apart by it.
Bytes RandomBytes(std::uint64_t seed, std::size_t size) {
  Rng rng(seed);
  Bytes bytes(size);
  for (auto &b : bytes) {
    b = rng.Byte();
  }
  return bytes;
}

// Owns a plan for the test's lifetime.
struct Plan {
  // Stays NULL when creation fails, and the destructor can still run then, since
  // vantorell_plan_free takes NULL.
  vantorell_plan *plan = nullptr;
  Plan(std::uint32_t width, std::uint32_t height, std::uint32_t threads = 0) {
    const vantorell_options options = Threads(threads);
    // A constructor can't use ASSERT, which returns from the function, so a failure is recorded
    // here and the test goes on. A test that must stop has to check the pointer itself.
    EXPECT_EQ(vantorell_plan_create(&kKey, width, height, &options, &plan), VANTORELL_OK)
        << vantorell_last_error();
  }
  ~Plan() { vantorell_plan_free(plan); }
  // A copy would hold the same pointer and free the plan twice.
  Plan(const Plan &) = delete;
  Plan &operator=(const Plan &) = delete;
};

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// 1 pixel; 2 (one exchange); one block less one, exactly one, one more;
// many blocks; many blocks built on many threads (a megapixel and more).
constexpr Size kModelSizes[] = {{1, 1},     {2, 1},     {1, 3},      {5, 3},
                                {255, 257}, {256, 256}, {65537, 1},  {300, 219},
                                {641, 480}, {1, 70001}, {1100, 1000}};

// Builds one plan per size and reuses it for each thread count, so this also shows that a run
// leaves the plan fit for the next one. The model's result is computed once per size, outside the
// thread loop.
TEST(Plan, TopDownRgbMatchesTheModelOnEveryThreadCount) {
  for (const Size size : kModelSizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const std::size_t n = std::size_t{size.width} * size.height;
    const Bytes plain = RandomBytes(n, n * 3);
    const Bytes expected = reference::Encrypt(plain, ModelKey());
    Plan plan(size.width, size.height);
    // Stops the test here, because the constructor only records a failed creation.
    ASSERT_NE(plan.plan, nullptr);
    for (const std::uint32_t threads : {1u, 3u, 0u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const vantorell_options options = Threads(threads);
      Bytes frame = plain;
      ASSERT_EQ(vantorell_plan_encrypt_pixels(plan.plan, frame.data(), size.width * 3,
                                              VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
                VANTORELL_OK);
      EXPECT_TRUE(frame == expected);
      // Works on the frame encrypted just above, so a wrong encryption can make this step fail as
      // well; look at the first failure.
      ASSERT_EQ(vantorell_plan_decrypt_pixels(plan.plan, frame.data(), size.width * 3,
                                              VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
                VANTORELL_OK);
      EXPECT_TRUE(frame == plain);
    }
  }
}

TEST(Plan, PlansMadeOnOneThreadAndOnManyAgree) {
  // Gives 1100 x 1000 = 1100000 pixels. A much smaller size could build both plans the same way,
  // and the comparison would then prove nothing.
  const Size size{1100, 1000}; // large enough for the many-thread build
  const std::size_t n = std::size_t{size.width} * size.height;
  const Bytes plain = RandomBytes(7, n * 3);
  Plan one(size.width, size.height, 1);
  Plan many(size.width, size.height, 6);
  Bytes a = plain;
  Bytes b = plain;
  // Both runs share these options, so the number of threads that built the plan is the only
  // difference between them.
  const vantorell_options options = Threads(0);
  ASSERT_EQ(vantorell_plan_encrypt_pixels(one.plan, a.data(), size.width * 3,
                                          VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
            VANTORELL_OK);
  ASSERT_EQ(vantorell_plan_encrypt_pixels(many.plan, b.data(), size.width * 3,
                                          VANTORELL_RGB | VANTORELL_TOP_DOWN, &options),
            VANTORELL_OK);
  EXPECT_TRUE(a == b);
}

// Every layout, with gaps between rows: the plan leaves the buffer exactly
// as the pixel call does, gaps and fourth bytes included.
TEST(Plan, EveryLayoutMatchesThePixelCall) {
  // By the block size that kModelSizes implies, 65536 pixels, 7 x 5 stays within one block, 263 x
  // 251 = 66013 just passes it and 700 x 300 = 210000 spans several.
  const Size sizes[] = {{1, 1}, {7, 5}, {263, 251}, {700, 300}};
  const std::uint32_t orders[] = {VANTORELL_BGR, VANTORELL_RGB, VANTORELL_BGRX, VANTORELL_RGBX};
  for (const Size size : sizes) {
    Plan plan(size.width, size.height);
    for (const std::uint32_t order : orders) {
      for (const std::uint32_t rows : {VANTORELL_BOTTOM_UP, VANTORELL_TOP_DOWN}) {
        const std::uint32_t layout = order | rows;
        // Relies on the numeric order of the constants: the three-byte orders must lie below
        // VANTORELL_BGRX and the four-byte ones at or above it.
        const std::size_t bytes = order >= VANTORELL_BGRX ? 4 : 3;
        // Leaves five bytes after each row, so rows don't start on multiples of four: at width 7
        // the stride is 7 x 3 + 5 = 26, or 7 x 4 + 5 = 33 with fourth bytes.
        const std::size_t stride = size.width * bytes + 5;
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + " layout " +
                     std::to_string(layout));
        // The gaps and fourth bytes get random values too, so comparing whole buffers shows any
        // stray write to them.
        const Bytes plain = RandomBytes(layout + size.width, stride * size.height);
        for (const std::uint32_t threads : {1u, 0u}) {
          const vantorell_options options = Threads(threads);
          Bytes by_plan = plain;
          Bytes by_call = plain;
          ASSERT_EQ(vantorell_plan_encrypt_pixels(plan.plan, by_plan.data(),
                                                  static_cast<std::ptrdiff_t>(stride), layout,
                                                  &options),
                    VANTORELL_OK);
          ASSERT_EQ(vantorell_encrypt_pixels(&kKey, by_call.data(), size.width, size.height,
                                             static_cast<std::ptrdiff_t>(stride), layout, &options),
                    VANTORELL_OK);
          EXPECT_TRUE(by_plan == by_call);
          ASSERT_EQ(vantorell_plan_decrypt_pixels(plan.plan, by_plan.data(),
                                                  static_cast<std::ptrdiff_t>(stride), layout,
                                                  &options),
                    VANTORELL_OK);
          EXPECT_TRUE(by_plan == plain);
          // Decrypting what was never encrypted is the pixel call's result too.
          Bytes undone_by_plan = plain;
          Bytes undone_by_call = plain;
          ASSERT_EQ(vantorell_plan_decrypt_pixels(plan.plan, undone_by_plan.data(),
                                                  static_cast<std::ptrdiff_t>(stride), layout,
                                                  &options),
                    VANTORELL_OK);
          ASSERT_EQ(vantorell_decrypt_pixels(&kKey, undone_by_call.data(), size.width, size.height,
                                             static_cast<std::ptrdiff_t>(stride), layout, &options),
                    VANTORELL_OK);
          EXPECT_TRUE(undone_by_plan == undone_by_call);
        }
      }
    }
  }
}

// A BMP file's rows (bottom-up B G R, padded to 4 bytes) through a plan are
// the rows that the file route writes.
TEST(Plan, BmpRowsMatchTheFileRoute) {
  TempDir dir;
  Rng rng(99);
  const std::uint32_t width = 333;
  const std::uint32_t height = 201;
  const Bytes file = MakeBmp(RandomPixels(rng, width, height));
  WriteFile(dir / "plain.bmp", file);
  ASSERT_EQ(vantorell_encrypt_file(&kKey, (dir / "plain.bmp").c_str(), (dir / "cipher.bmp").c_str(),
                                   nullptr),
            VANTORELL_OK)
      << vantorell_last_error();
  const Bytes encrypted = ReadFile(dir / "cipher.bmp");
  // Rounds the row up to a multiple of four as BMP requires: 333 x 3 = 999, and (999 + 3) / 4 * 4
  // = 1000, which leaves one padding byte per row.
  const std::size_t stride = (std::size_t{width} * 3 + 3) / 4 * 4;
  // The rows start at 54, after the 14-byte file header and the 40-byte info header. This depends
  // on MakeBmp writing exactly those two headers and nothing between them and the pixels.
  Bytes rows(file.begin() + 54, file.begin() + 54 + static_cast<std::ptrdiff_t>(stride * height));
  Plan plan(width, height);
  ASSERT_EQ(vantorell_plan_encrypt_pixels(plan.plan, rows.data(),
                                          static_cast<std::ptrdiff_t>(stride),
                                          VANTORELL_BGR | VANTORELL_BOTTOM_UP, nullptr),
            VANTORELL_OK);
  // Runs to the end of the file, so the lengths must agree as well: 1000 x 201 = 201000 bytes with
  // nothing after the last row.
  EXPECT_TRUE(rows == Bytes(encrypted.begin() + 54, encrypted.end()));
}

#if !defined(VANTORELL_SANITIZED)
// Above 2^24 pixels an index needs more than one numbered picture to build,
// and a chunk spans two blocks.
TEST(Plan, AboveTwentyFourBitsMatchesThePixelCall) {
  // 4097 x 4097 = 16785409, which is 8193 more than 2^24 = 16777216.
  const Size size{4097, 4097};
  const std::size_t n = std::size_t{size.width} * size.height;
  // Takes about 50 million bytes, and the two copies below take as much again each.
  const Bytes plain = RandomBytes(24, n * 3);
  Bytes by_plan = plain;
  Bytes by_call = plain;
  Plan plan(size.width, size.height);
  ASSERT_EQ(vantorell_plan_encrypt_pixels(plan.plan, by_plan.data(), size.width * 3,
                                          VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr),
            VANTORELL_OK);
  ASSERT_EQ(vantorell_encrypt_pixels(&kKey, by_call.data(), size.width, size.height, size.width * 3,
                                     VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr),
            VANTORELL_OK);
  EXPECT_TRUE(by_plan == by_call);
  ASSERT_EQ(vantorell_plan_decrypt_pixels(plan.plan, by_plan.data(), size.width * 3,
                                          VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr),
            VANTORELL_OK);
  EXPECT_TRUE(by_plan == plain);
}
#endif

TEST(Plan, RefusesWhatThePixelCallsRefuse) {
  // Starts as a non-NULL marker, so the first refused creation has to clear the pointer itself.
  // The value is never used as a plan.
  vantorell_plan *plan = reinterpret_cast<vantorell_plan *>(1);
  const vantorell_key zero{0, {0, 0, 0}};
  vantorell_options small = VANTORELL_OPTIONS_INIT;
  // One below the 8 x 8 = 64 pixels asked for, so the case sits right at the edge of the limit.
  small.max_pixels = 63;
  vantorell_options empty = VANTORELL_OPTIONS_INIT;
  // A size of 0 is what a struct that skipped the initializer and was only zeroed would carry.
  empty.size = 0;
  struct CreateCase {
    const char *what;
    const vantorell_key *key;
    std::uint32_t width, height;
    const vantorell_options *options;
    std::int32_t status;
    const char *reason;
  };
  // The case above the format asks for 2^15 x 2^14 = 536870912 pixels, one more than the largest
  // count allowed, and would need 64-bit care if the sides grew further.
  const CreateCase creates[] = {
      {"null key", nullptr, 8, 8, nullptr, VANTORELL_E_ARGUMENT, "key is NULL"},
      {"zero seed", &zero, 8, 8, nullptr, VANTORELL_E_KEY, "seed is zero"},
      {"zero width", &kKey, 0, 8, nullptr, VANTORELL_E_ARGUMENT, "0 x 8"},
      {"above max_pixels", &kKey, 8, 8, &small, VANTORELL_E_TOO_LARGE, "at most 63"},
      {"above the format", &kKey, 1u << 15, 1u << 14, nullptr, VANTORELL_E_TOO_LARGE,
       "at most 536870911"},
      {"options size 0", &kKey, 8, 8, &empty, VANTORELL_E_ARGUMENT, "options->size is 0"},
  };
  for (const CreateCase &c : creates) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vantorell_plan_create(c.key, c.width, c.height, c.options, &plan), c.status);
    EXPECT_EQ(plan, nullptr);
    EXPECT_NE(std::string(vantorell_last_error()).find(c.reason), std::string::npos)
        << vantorell_last_error();
  }
  EXPECT_EQ(vantorell_plan_create(&kKey, 8, 8, nullptr, nullptr), VANTORELL_E_ARGUMENT);

  Plan good(8, 8);
  // Large enough for four bytes per pixel, so the three-byte and four-byte cases can share it.
  Bytes frame(8 * 8 * 4);
  struct RunCase {
    const char *what;
    const vantorell_plan *plan;
    std::uint8_t *pixels;
    std::ptrdiff_t stride;
    std::uint32_t layout;
    const char *reason;
  };
  // An 8-pixel row needs 8 x 3 = 24 bytes, or 8 x 4 = 32 with a fourth byte. A stride of 23
  // therefore misses by one, and 24 is enough for BGR but not for RGBX.
  const RunCase runs[] = {
      {"null plan", nullptr, frame.data(), 24, VANTORELL_BGR, "plan is NULL"},
      {"null pixels", good.plan, nullptr, 24, VANTORELL_BGR, "pixels are NULL"},
      {"short stride", good.plan, frame.data(), 23, VANTORELL_BGR, "stride 23 is below 24"},
      {"short 4-byte stride", good.plan, frame.data(), 24, VANTORELL_RGBX, "below 32"},
      {"negative stride", good.plan, frame.data(), -24, VANTORELL_BGR, "stride -24"},
      {"unknown layout", good.plan, frame.data(), 24, 0x4u, "unknown layout"},
  };
  for (const RunCase &c : runs) {
    SCOPED_TRACE(c.what);
    // Both directions have the same signature, so one table holds them to the same refusals and
    // the same wording.
    for (const auto function : {vantorell_plan_encrypt_pixels, vantorell_plan_decrypt_pixels}) {
      EXPECT_EQ(function(c.plan, c.pixels, c.stride, c.layout, nullptr), VANTORELL_E_ARGUMENT);
      EXPECT_NE(std::string(vantorell_last_error()).find(c.reason), std::string::npos)
          << vantorell_last_error();
    }
  }
  // Has no result to check; the call only has to return.
  vantorell_plan_free(nullptr);
}

// The frame is changed in place, so a cancelled call can leave it whole only if the first report
// comes before any write.
TEST(Plan, CancelledAtTheStartLeavesTheFrameUntouched) {
  Plan plan(40, 30);
  const Bytes plain = RandomBytes(5, 40 * 30 * 3);
  Bytes frame = plain;
  std::vector<std::uint64_t> heard;
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.context = &heard;
  // Returns 1 at once. The single 0 heard shows that the first report comes with no work done and
  // that no further report follows a cancel.
  options.progress = [](void *context, std::uint64_t done, std::uint64_t) -> int {
    static_cast<std::vector<std::uint64_t> *>(context)->push_back(done);
    return 1;
  };
  EXPECT_EQ(vantorell_plan_encrypt_pixels(plan.plan, frame.data(), 120, VANTORELL_RGB, &options),
            VANTORELL_E_CANCELLED);
  EXPECT_TRUE(frame == plain);
  EXPECT_EQ(heard, std::vector<std::uint64_t>{0});
  options.progress = [](void *context, std::uint64_t done, std::uint64_t) -> int {
    static_cast<std::vector<std::uint64_t> *>(context)->push_back(done);
    return 0;
  };
  // Drops the 0 left by the cancelled run, which would otherwise stand in front of the new
  // reports.
  heard.clear();
  EXPECT_EQ(vantorell_plan_encrypt_pixels(plan.plan, frame.data(), 120, VANTORELL_RGB, &options),
            VANTORELL_OK);
  // A plan run counts two passes over the pixels, 40 x 30 x 2 = 2400, and a frame this small is
  // reported only at the start and at the end.
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{0, 40 * 30 * 2}));
}

} // namespace
} // namespace vantorell::test
