// The API from many threads at once, each with its own key, picture, files
// and last error; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

// Encrypts pixels and files from eight threads at once and compares each result with a reference
// made beforehand on the main thread. Every thread works on its own job and its own file names, so
// the library is all they share. A thread reports through its job's ok, which the main thread
// reads once all are joined.
TEST(ApiConcurrency, ThreadsWithTheirOwnKeys) {
  constexpr unsigned kThreads = 8;
  constexpr std::uint32_t kWidth = 301, kHeight = 203;
  TempDir dir;
  struct Job {
    vantorell_key key;
    Bytes plain, expected, pixels;
    std::string source, destination, missing;
    Bytes file_expected;
    bool ok = false;
  };
  // Sized once and never grown, so the references the threads hold to their jobs stay valid.
  std::vector<Job> jobs(kThreads);
  Rng rng(42);
  for (unsigned t = 0; t < kThreads; ++t) {
    Job &job = jobs[t];
    // Setting the low bit keeps the seed from being zero, which is not a valid key.
    job.key = {static_cast<std::uint32_t>(rng.Next()) | 1u, {rng.Byte(), rng.Byte(), rng.Byte()}};
    const PixelBuffer picture = RandomPixels(rng, kWidth, kHeight);
    job.plain = ToBytes(picture);
    job.expected = job.plain;
    ASSERT_EQ(vantorell_encrypt_pixels(&job.key, job.expected.data(), kWidth, kHeight, kWidth * 3,
                                       VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr),
              VANTORELL_OK);
    job.source = dir / ("plain" + std::to_string(t) + ".bmp");
    job.destination = dir / ("enc" + std::to_string(t) + ".bmp");
    job.missing = dir / ("missing" + std::to_string(t) + ".bmp");
    WriteFile(job.source, MakeBmp(picture));
    const std::string reference = dir / ("ref" + std::to_string(t) + ".bmp");
    // The references are made with null options, so the threads' results must match them under
    // either thread setting used below.
    ASSERT_EQ(vantorell_encrypt_file(&job.key, job.source.c_str(), reference.c_str(), nullptr),
              VANTORELL_OK);
    job.file_expected = ReadFile(reference);
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    // The job is captured by reference, but t by value, because the loop goes on changing it while
    // the thread runs.
    threads.emplace_back([&job = jobs[t], t] {
      bool ok = true;
      for (int round = 0; round < 3 && ok; ++round) {
        vantorell_options options = VANTORELL_OPTIONS_INIT;
        // Even threads ask for 1 and odd ones pass 0, so both settings run side by side.
        options.threads = t % 2 == 0 ? 1 : 0;
        // The previous round encrypted these pixels in place, so the plain ones are put back
        // first.
        job.pixels = job.plain;
        ok = ok &&
             vantorell_encrypt_pixels(&job.key, job.pixels.data(), kWidth, kHeight, kWidth * 3,
                                      VANTORELL_RGB | VANTORELL_TOP_DOWN, &options) == VANTORELL_OK;
        ok = ok && job.pixels == job.expected;
        ok = ok && vantorell_encrypt_file(&job.key, job.source.c_str(), job.destination.c_str(),
                                          &options) == VANTORELL_OK;
        ok = ok && ReadFile(job.destination) == job.file_expected;
        // Each thread sees its own reason.
        ok = ok && vantorell_encrypt_file(&job.key, job.missing.c_str(), job.destination.c_str(),
                                          &options) == VANTORELL_E_SOURCE;
        // rfind(..., 0) == 0 tests a prefix: the reason must begin with this thread's own missing
        // path, not another's.
        ok = ok && std::string(vantorell_last_error()).rfind(job.missing, 0) == 0;
      }
      job.ok = ok;
    });
  }
  for (std::thread &thread : threads) {
    // Joining orders each thread's write of job.ok before the read below.
    thread.join();
  }
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(jobs[t].ok) << "thread " << t;
  }
}

} // namespace
} // namespace vantorell::test
