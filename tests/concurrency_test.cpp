// Many threads call the exports at once on different files; every output must
// equal the bytes of a serial call. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <thread>

#include "common/utf.hpp"
#include "support.hpp"
#include "vantorell/vantorell.h"

namespace vantorell {
namespace {

// Both conversions here take narrow paths; value() presumes the conversion succeeded.
std::u16string Wide(const std::string &path) {
  return Utf8ToUtf16(path).value();
}

// Borrows the string's buffer. In C(Wide(source)) the temporary lives until the full expression
// ends, so the pointer outlasts the call.
const vantorell_char16 *C(const std::u16string &s) {
  return reinterpret_cast<const vantorell_char16 *>(s.c_str());
}

TEST(Concurrency, ParallelCallsMatchSerialOnes) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 12;
  test::TempDir dir;
  test::KeyEnvironment env(test::WriteKeyFile(dir, test::TestKey()));
  test::Rng rng(31);
  std::vector<test::Bytes> expected_cipher(kThreads);
  std::vector<test::Bytes> plain(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Some threads share a pixel count, others do not.
    const std::string source = dir / ("plain" + std::to_string(t) + ".bmp");
    // Widths run from 17 to 21: threads 0, 5, 10 and 15 get 17 x 23 = 391 pixels, thread 1 gets
    // 414.
    plain[t] = test::MakeBmp(test::RandomPixels(rng, 17 + static_cast<std::uint32_t>(t % 5), 23));
    test::WriteFile(source, plain[t]);
    ASSERT_EQ(BMPEncrypt(C(Wide(source)), C(Wide(dir / "serial.bmp"))), VANTORELL_OK);
    // serial.bmp is overwritten on the next pass, so its bytes are kept now.
    expected_cipher[t] = test::ReadFile(dir / "serial.bmp");
  }
  // One slot per thread, so the counters need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and must
    // outlive the threads.
    threads.emplace_back([&, t] {
      const std::string id = std::to_string(t);
      const auto source = Wide(dir / ("plain" + id + ".bmp"));
      const auto enc = Wide(dir / ("enc" + id + ".bmp"));
      const auto dec = Wide(dir / ("dec" + id + ".bmp"));
      for (int round = 0; round < kRounds; ++round) {
        // Evaluated left to right: decryption reads the file just encrypted, and a failed step
        // skips the rest of that round.
        if (BMPEncrypt(C(source), C(enc)) != VANTORELL_OK ||
            test::ReadFile(dir / ("enc" + id + ".bmp")) != expected_cipher[t] ||
            BMPDecrypt(C(enc), C(dec)) != VANTORELL_OK ||
            test::ReadFile(dir / ("dec" + id + ".bmp")) != plain[t]) {
          ++mismatches[t];
        }
      }
    });
  }
  // Joining comes before the counters are read and before the captured locals are destroyed.
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

} // namespace
} // namespace vantorell
