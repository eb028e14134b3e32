// The cipher on many threads gives the bytes of the table-form model at every
// size and thread count. Small tunings force the many-thread path onto small
// images and give windows of every shape: one exchange, many inner exchanges,
// more threads than exchanges. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cipher/cipher_parallel.hpp"
#include "cipher/file_ops.hpp"
#include "image/bmp.hpp"
#include "reference_cipher.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using detail::ParallelTuning;
using test::Bytes;

#ifdef VANTORELL_SANITIZED
constexpr int kRandomSizes = 150; // sanitizers run threads ~10x slower
#else
constexpr int kRandomSizes = 3000;
#endif

// min_pixels, first_window, window_divisor, max_window, regions_per_thread
constexpr ParallelTuning kTunings[] = {
    {0, 1, 1, 1u << 30, 1}, // windows double: half of each window is inner
    {0, 16, 3, 1024, 64},
    {0, 1000, 8, 300, 3}, // small images stay below the first window
    // Windows start later on larger teams, past the end on small images.
    {.min_pixels = 0,
     .first_window = 16,
     .window_divisor = 3,
     .max_window = 1024,
     .regions_per_thread = 8,
     .min_window_per_thread = 20},
    {0, 2, 4, 7, 2}, // many short windows: small images only
};
constexpr std::uint32_t kTinyWindowsBelow = 100;

// Encrypts and decrypts one image of n pixels with the tuning, against the model.
void ExpectModelBytes(test::Rng &rng, std::uint32_t n, unsigned threads,
                      const ParallelTuning &tuning) {
  const CipherKey key{static_cast<std::uint32_t>(rng.Next()) | 1u,
                      {rng.Byte(), rng.Byte(), rng.Byte()}};
  PixelBuffer pixels = test::RandomPixels(rng, n, 1);
  const Bytes plain = test::ToBytes(pixels);
  const bool parallel = threads > 1;
  ASSERT_EQ(detail::PixelEncryptParallel(pixels.data(), n, key, threads, tuning), parallel);
  if (!parallel) {
    PixelEncrypt(pixels, key, threads);
  }
  ASSERT_EQ(test::ToBytes(pixels), reference::Encrypt(plain, key))
      << "encrypt N = " << n << ", " << threads << " threads, first window " << tuning.first_window;
  ASSERT_EQ(detail::PixelDecryptParallel(pixels.data(), n, key, threads, tuning), parallel);
  if (!parallel) {
    PixelDecrypt(pixels, key, threads);
  }
  ASSERT_EQ(test::ToBytes(pixels), plain)
      << "decrypt N = " << n << ", " << threads << " threads, first window " << tuning.first_window;
}

TEST(ParallelCipher, SmallImagesAtEveryThreadCount) {
  test::Rng rng(1);
  for (unsigned threads = 1; threads <= 17; ++threads) {
    for (std::uint32_t n = 1; n <= 24; ++n) {
      ExpectModelBytes(rng, n, threads, kTunings[n % std::size(kTunings)]);
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

// Reports come in order from the calling thread, and a report that asks to
// stop, at any point, ends the call on every thread at once.
TEST(ParallelCipher, ReportsAndStopsAtAnyWindow) {
  test::Rng rng(7);
  constexpr std::uint32_t n = 5000;
  for (unsigned threads = 2; threads <= 9; ++threads) {
    // Odd counts: a team that halves every third barrier, reporting alone at the end.
    ParallelTuning tuning = kTunings[1];
    tuning.report_every = 64;
    tuning.pace_phases = 3;
    tuning.wait_share = threads % 2 == 1 ? 0 : 101;
    for (const bool encrypt : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (encrypt ? " encrypt" : " decrypt"));
      const CipherKey key{static_cast<std::uint32_t>(rng.Next()) | 1u, {1, 2, 3}};
      PixelBuffer pixels = test::RandomPixels(rng, n, 1);
      const Bytes plain = test::ToBytes(pixels);
      const auto run = [&](std::size_t stop_at, std::vector<std::uint64_t> &done, bool &stopped) {
        const std::thread::id caller = std::this_thread::get_id();
        const CipherProgress progress = [&](std::uint64_t d) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          done.push_back(d);
          return done.size() == stop_at;
        };
        return encrypt ? detail::PixelEncryptParallel(pixels.data(), n, key, threads, tuning,
                                                      &progress, &stopped)
                       : detail::PixelDecryptParallel(pixels.data(), n, key, threads, tuning,
                                                      &progress, &stopped);
      };
      std::vector<std::uint64_t> all;
      bool stopped = true;
      ASSERT_TRUE(run(0, all, stopped));
      EXPECT_FALSE(stopped);
      EXPECT_EQ(test::ToBytes(pixels),
                encrypt ? reference::Encrypt(plain, key) : reference::Decrypt(plain, key));
      ASSERT_GE(all.size(), 3u);
      EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
      EXPECT_LE(all.back(), 2u * n);
      for (std::size_t stop_at = 1; stop_at <= all.size(); ++stop_at) {
        std::vector<std::uint64_t> done;
        ASSERT_TRUE(run(stop_at, done, stopped));
        EXPECT_TRUE(stopped);
        EXPECT_EQ(done.size(), stop_at);
      }
    }
  }
}

// A team that halves at every pace_phases-th barrier, down to one that ends
// the shuffle alone, from whichever window that falls on.
TEST(ParallelCipher, ShrinkingTeamsGiveTheModelBytes) {
  test::Rng rng(11);
  for (const std::uint32_t pace : {1u, 2u, 3u, 5u, 9u}) {
    for (const unsigned threads : {4u, 5u, 8u, 13u, 17u}) {
      for (const std::uint32_t n : {3u, 40u, 999u, 4321u, 20011u}) {
        SCOPED_TRACE("halving every " + std::to_string(pace) + " barriers");
        for (ParallelTuning tuning : {kTunings[0], kTunings[1], kTunings[2]}) {
          tuning.pace_phases = pace;
          tuning.wait_share = 0;
          ExpectModelBytes(rng, n, threads, tuning);
          if (HasFatalFailure()) {
            return;
          }
        }
      }
    }
  }
}

// Each size with one thread count and one tuning, both in turn.
TEST(ParallelCipher, RandomSizesAtEveryThreadCount) {
  test::Rng rng(2);
  for (int i = 0; i < kRandomSizes; ++i) {
    const std::uint32_t n = 1 + rng.Below(i % 20 == 0 ? 20000 : i % 2 == 0 ? 600 : 100);
    // Tiny windows on large images would only make the test slow.
    const std::size_t tunings =
        n < kTinyWindowsBelow ? std::size(kTunings) : std::size(kTunings) - 1;
    ExpectModelBytes(rng, n, 1 + static_cast<unsigned>(i % 17),
                     kTunings[static_cast<std::size_t>(i / 17) % tunings]);
    if (HasFatalFailure()) {
      return;
    }
  }
}

// The public entry with the shipped tuning, on an image large enough for it.
TEST(ParallelCipher, DefaultTuningMatchesOneThread) {
  test::Rng rng(3);
  const PixelBuffer plain = test::RandomPixels(rng, 1100, 1000);
  const CipherKey key = test::TestKey();
  PixelBuffer one = plain.Clone().value();
  PixelEncrypt(one, key);
  for (const unsigned threads : {2u, 4u, 16u}) {
    PixelBuffer many = plain.Clone().value();
    ASSERT_TRUE(detail::PixelEncryptParallel(many.data(), many.pixel_count(), key, threads,
                                             detail::kParallelTuning));
    ASSERT_EQ(test::ToBytes(many), test::ToBytes(one)) << threads << " threads";
    PixelDecrypt(many, key, threads);
    ASSERT_EQ(test::ToBytes(many), test::ToBytes(plain)) << threads << " threads";
  }
}

// A folder of its own on tmpfs, removed with everything in it; empty where
// the machine has no /dev/shm.
class TmpfsDir {
public:
  TmpfsDir() {
    std::string pattern = "/dev/shm/vantorell-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TmpfsDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  TmpfsDir(const TmpfsDir &) = delete;
  TmpfsDir &operator=(const TmpfsDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Files large enough to be read and written in bands of rows by several
// threads, with row padding, a header gap and a trailer: the same file as one
// thread writes, and it decrypts back. On tmpfs the threads write through a
// mapping of the file, elsewhere at offsets. A file cut short inside the rows
// is refused as with one thread.
TEST(ParallelFiles, BandsGiveTheOneThreadFile) {
  test::Rng rng(5);
  test::TempDir dir;
  const TmpfsDir tmpfs;
  const std::uint32_t w = 1923, h = 1500; // 8.6 MB of rows, 3 bytes of padding each
  Bytes file = test::MakeBmp(test::RandomPixels(rng, w, h));
  for (int i = 0; i < 1000; ++i) {
    file.push_back(rng.Byte()); // a trailer
  }
  const std::string source = dir / "source.bmp";
  test::WriteFile(source, file);
  const CipherKey key = test::TestKey();
  FileOptions one;
  FileOptions many;
  many.threads = 7;
  const std::string expected = dir / "one.bmp";
  ASSERT_EQ(BMPEncryptFile(source.c_str(), expected.c_str(), key, one, nullptr), Status::Ok);
  for (const auto &folder : {dir.path(), tmpfs.path()}) {
    if (folder.empty()) {
      continue;
    }
    SCOPED_TRACE(folder.string());
    const std::string actual = (folder / "many.bmp").string();
    const std::string back = (folder / "back.bmp").string();
    ASSERT_EQ(BMPEncryptFile(source.c_str(), actual.c_str(), key, many, nullptr), Status::Ok);
    EXPECT_TRUE(test::ReadFile(actual) == test::ReadFile(expected));
    ASSERT_EQ(BMPDecryptFile(actual.c_str(), back.c_str(), key, many, nullptr), Status::Ok);
    EXPECT_TRUE(test::ReadFile(back) == file);
    // The destination is made ready on another thread: its failure still
    // names the file and leaves the system error on the caller's thread.
    const std::string lost = (folder / "missing" / "x.bmp").string();
    Failure failure;
    errno = 0;
    EXPECT_EQ(BMPEncryptFile(source.c_str(), lost.c_str(), key, many, &failure),
              Status::Destination);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(failure.system_error, ENOENT);
    EXPECT_EQ(failure.subject, lost);
  }

  auto opened = BmpSource::Open(source.c_str());
  ASSERT_TRUE(opened.ok());
  test::WriteFile(source, Bytes(file.begin(), file.end() - 3000)); // rows cut after the check
  EXPECT_EQ(std::move(opened).value().Read(many).status(), Status::Format);
}

[[maybe_unused]] std::uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Without room for helper threads or window lists the call falls back to one
// thread, with the same bytes.
TEST(ParallelCipher, FallsBackWhenMemoryIsShort) {
#ifdef VANTORELL_SANITIZED
  GTEST_SKIP() << "sanitizers reserve their own address space";
#else
  test::Rng rng(4);
  const PixelBuffer plain = test::RandomPixels(rng, 2048, 2048);
  const CipherKey key = test::TestKey();
  PixelBuffer expected = plain.Clone().value();
  PixelEncrypt(expected, key);
  PixelBuffer pixels = plain.Clone().value();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto room = static_cast<rlim_t>(AddressSpaceInUse() + (2u << 20));
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    // Some hosts (qemu-user among them) do not enforce the limit: nothing to test there.
    void *probe = std::malloc(std::size_t{64} << 20);
    if (probe != nullptr) {
      ::_exit(77);
    }
    // Lists for windows of half the image (40 MiB) do not fit: nothing is touched.
    if (detail::PixelEncryptParallel(pixels.data(), pixels.pixel_count(), key, 16,
                                     ParallelTuning{0, 1, 1, 1u << 30}) ||
        std::memcmp(pixels.data(), plain.data(), plain.size_bytes()) != 0) {
      std::fprintf(stderr, "parallel path ran under the limit\n");
      ::_exit(1);
    }
    // No stack for a helper thread: one thread does it.
    PixelEncrypt(pixels, key, 16);
    ::_exit(std::memcmp(pixels.data(), expected.data(), plain.size_bytes()) == 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "the address-space limit is not enforced here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

} // namespace
} // namespace vantorell
