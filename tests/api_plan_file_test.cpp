// Files through a plan: every output must be the file that
// vantorell_encrypt_file / vantorell_decrypt_file write, for BMP and PNG
// sources and destinations, and a source of another size must be refused
// with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

constexpr vantorell_key kKey{0x9e3779b9u, {0x11, 0xa5, 0x6c}};

// Owns a plan for the test's lifetime.
struct Plan {
  vantorell_plan *plan = nullptr;
  Plan(std::uint32_t width, std::uint32_t height) {
    EXPECT_EQ(vantorell_plan_create(&kKey, width, height, nullptr, &plan), VANTORELL_OK)
        << vantorell_last_error();
  }
  ~Plan() { vantorell_plan_free(plan); }
  Plan(const Plan &) = delete;
  Plan &operator=(const Plan &) = delete;
};

bool PngSupported() {
  return vantorell_format_supported(VANTORELL_FORMAT_PNG) != 0;
}

// Writes the pixels as `name` (its format from the name).
void SavePicture(const PixelBuffer &pixels, const std::string &path) {
  PixelBuffer copy = pixels.Clone().value();
  vantorell_image image{copy.width(),
                        copy.height(),
                        static_cast<ptrdiff_t>(std::size_t{copy.width()} * 3),
                        VANTORELL_RGB | VANTORELL_TOP_DOWN,
                        0,
                        0,
                        copy.data()};
  ASSERT_EQ(vantorell_image_save(&image, path.c_str(), VANTORELL_FORMAT_AUTO, nullptr),
            VANTORELL_OK)
      << vantorell_last_error();
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// Odd widths give padded BMP rows; 300 x 250 covers more than one of the
// plan's blocks.
constexpr Size kSizes[] = {{1, 1}, {3, 5}, {7, 2}, {64, 1}, {1, 33}, {300, 250}};

TEST(PlanFile, EveryPairOfFormatsMatchesTheFileCalls) {
  TempDir dir;
  Rng rng(41);
  std::vector<std::string> kinds = {"bmp"};
  if (PngSupported()) {
    kinds.push_back("png");
  }
  for (const Size size : kSizes) {
    Plan plan(size.width, size.height);
    for (const std::string &from : kinds) {
      const std::string plain = dir / ("plain." + from);
      SavePicture(RandomPixels(rng, size.width, size.height), plain);
      for (const std::string &to : kinds) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + from +
                     " to " + to);
        const std::string want = dir / ("want." + to), got = dir / ("got." + to);
        ASSERT_EQ(vantorell_encrypt_file(&kKey, plain.c_str(), want.c_str(), nullptr), VANTORELL_OK)
            << vantorell_last_error();
        ASSERT_EQ(vantorell_plan_encrypt_file(plan.plan, plain.c_str(), got.c_str(), nullptr),
                  VANTORELL_OK)
            << vantorell_last_error();
        EXPECT_EQ(ReadFile(got), ReadFile(want));
        const std::string want_back = dir / ("want_back." + to);
        const std::string got_back = dir / ("got_back." + to);
        ASSERT_EQ(vantorell_decrypt_file(&kKey, want.c_str(), want_back.c_str(), nullptr),
                  VANTORELL_OK);
        ASSERT_EQ(vantorell_plan_decrypt_file(plan.plan, want.c_str(), got_back.c_str(), nullptr),
                  VANTORELL_OK)
            << vantorell_last_error();
        EXPECT_EQ(ReadFile(got_back), ReadFile(want_back));
      }
    }
  }
}

// The bytes around a BMP's pixels (a large header, bytes after the rows)
// are kept, as the file call keeps them.
TEST(PlanFile, BmpBytesAroundThePixelsAreKept) {
  TempDir dir;
  Rng rng(7);
  Bytes file = MakeBmp(RandomPixels(rng, 5, 3));
  file.insert(file.end(), {0xde, 0xad, 0xbe, 0xef});
  WriteFile(dir / "plain.bmp", file);
  Plan plan(5, 3);
  ASSERT_EQ(vantorell_encrypt_file(&kKey, (dir / "plain.bmp").c_str(), (dir / "want.bmp").c_str(),
                                   nullptr),
            VANTORELL_OK);
  ASSERT_EQ(vantorell_plan_encrypt_file(plan.plan, (dir / "plain.bmp").c_str(),
                                        (dir / "got.bmp").c_str(), nullptr),
            VANTORELL_OK)
      << vantorell_last_error();
  EXPECT_EQ(ReadFile(dir / "got.bmp"), ReadFile(dir / "want.bmp"));
}

// Same pixel count, other shape: the permutation would fit, the picture
// would not. Nothing may be written, and the reason gives both sizes.
TEST(PlanFile, ASourceOfAnotherSizeIsRefused) {
  TempDir dir;
  Rng rng(3);
  SavePicture(RandomPixels(rng, 6, 4), dir / "plain.bmp");
  Plan plan(4, 6);
  EXPECT_EQ(vantorell_plan_encrypt_file(plan.plan, (dir / "plain.bmp").c_str(),
                                        (dir / "out.bmp").c_str(), nullptr),
            VANTORELL_E_ARGUMENT);
  const std::string reason = vantorell_last_error();
  EXPECT_NE(reason.find("6 x 4"), std::string::npos) << reason;
  EXPECT_NE(reason.find("4 x 6"), std::string::npos) << reason;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
  EXPECT_EQ(vantorell_plan_decrypt_file(nullptr, (dir / "plain.bmp").c_str(),
                                        (dir / "out.bmp").c_str(), nullptr),
            VANTORELL_E_ARGUMENT);
  EXPECT_EQ(vantorell_plan_decrypt_file(plan.plan, nullptr, (dir / "out.bmp").c_str(), nullptr),
            VANTORELL_E_ARGUMENT);
}

// A smooth picture decrypted is noise: the checked call refuses it as the
// file call does, and leaves the destination as it was.
TEST(PlanFile, CheckedDecryptionOfNoiseWritesNothing) {
  TempDir dir;
  PixelBuffer smooth = PixelBuffer::Allocate(64, 64).value();
  for (std::uint32_t i = 0; i < smooth.pixel_count(); ++i) {
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
      smooth.data()[i * 3 + ch] = static_cast<std::uint8_t>((i / 64 + i % 64 + ch * 20) & 0xff);
    }
  }
  SavePicture(smooth, dir / "plain.bmp");
  WriteFile(dir / "out.bmp", Bytes{1, 2, 3});
  Plan plan(64, 64);
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.flags = VANTORELL_CHECK_KEY;
  ASSERT_EQ(vantorell_decrypt_file(&kKey, (dir / "plain.bmp").c_str(), (dir / "out.bmp").c_str(),
                                   &options),
            VANTORELL_E_WRONG_KEY);
  EXPECT_EQ(vantorell_plan_decrypt_file(plan.plan, (dir / "plain.bmp").c_str(),
                                        (dir / "out.bmp").c_str(), &options),
            VANTORELL_E_WRONG_KEY);
  EXPECT_EQ(ReadFile(dir / "out.bmp"), (Bytes{1, 2, 3}));
}

// Progress runs from 0 to the total; a stop at the last report cancels
// before the destination is replaced.
TEST(PlanFile, ProgressReportsAndCancels) {
  TempDir dir;
  Rng rng(5);
  SavePicture(RandomPixels(rng, 9, 9), dir / "plain.bmp");
  WriteFile(dir / "out.bmp", Bytes{9});
  Plan plan(9, 9);
  struct Seen {
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
    bool stop_last = false;
  } seen;
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.context = &seen;
  options.progress = [](void *context, std::uint64_t done, std::uint64_t total) -> int32_t {
    auto &s = *static_cast<Seen *>(context);
    s.done.push_back(done);
    s.total = total;
    return s.stop_last && done == total ? 1 : 0;
  };
  ASSERT_EQ(vantorell_plan_encrypt_file(plan.plan, (dir / "plain.bmp").c_str(),
                                        (dir / "out.bmp").c_str(), &options),
            VANTORELL_OK);
  ASSERT_FALSE(seen.done.empty());
  EXPECT_EQ(seen.done.front(), 0u);
  EXPECT_EQ(seen.done.back(), seen.total);
  EXPECT_TRUE(std::is_sorted(seen.done.begin(), seen.done.end()));
  const Bytes written = ReadFile(dir / "out.bmp");
  seen = Seen{};
  seen.stop_last = true;
  EXPECT_EQ(vantorell_plan_decrypt_file(plan.plan, (dir / "out.bmp").c_str(),
                                        (dir / "out.bmp").c_str(), &options),
            VANTORELL_E_CANCELLED);
  EXPECT_EQ(ReadFile(dir / "out.bmp"), written);
}

// Threads share one plan, each on its own files.
TEST(PlanFile, ThreadsShareOnePlan) {
  TempDir dir;
  Rng rng(11);
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    SavePicture(RandomPixels(rng, 120, 90), dir / ("p" + std::to_string(t) + ".bmp"));
  }
  Plan plan(120, 90);
  std::vector<std::thread> threads;
  std::vector<std::int32_t> codes(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = dir / ("p" + std::to_string(t) + ".bmp");
      const std::string out = dir / ("c" + std::to_string(t) + ".bmp");
      codes[static_cast<std::size_t>(t)] =
          vantorell_plan_encrypt_file(plan.plan, name.c_str(), out.c_str(), nullptr);
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[static_cast<std::size_t>(t)], VANTORELL_OK);
    const std::string name = dir / ("p" + std::to_string(t) + ".bmp");
    const std::string want = dir / ("w" + std::to_string(t) + ".bmp");
    ASSERT_EQ(vantorell_encrypt_file(&kKey, name.c_str(), want.c_str(), nullptr), VANTORELL_OK);
    EXPECT_EQ(ReadFile(dir / ("c" + std::to_string(t) + ".bmp")), ReadFile(want));
  }
}

} // namespace
} // namespace vantorell::test
