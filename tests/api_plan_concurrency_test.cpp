// One plan run by many threads at once, each on frames of its own (run
// under ThreadSanitizer with the concurrency label).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

constexpr vantorell_key kKey{0x2545f491u, {0x3c, 0x81, 0xe7}};

// Many threads run one plan at once, each on frames of its own, each call on
// one thread or several: every frame comes out as the pixel call gives it.
TEST(PlanConcurrency, OnePlanManyCallersAtOnce) {
  struct {
    std::uint32_t width, height;
  } const size{517, 389};
  vantorell_plan *plan = nullptr;
  ASSERT_EQ(vantorell_plan_create(&kKey, size.width, size.height, nullptr, &plan), VANTORELL_OK);
  constexpr unsigned kCallers = 6;
  std::vector<Bytes> plains;
  std::vector<Bytes> expected;
  for (unsigned t = 0; t < kCallers; ++t) {
    Rng rng(100 + t);
    plains.push_back(ToBytes(RandomPixels(rng, size.width, size.height)));
    Bytes e = plains.back();
    ASSERT_EQ(vantorell_encrypt_pixels(&kKey, e.data(), size.width, size.height, size.width * 3,
                                       VANTORELL_BGR, nullptr),
              VANTORELL_OK);
    expected.push_back(std::move(e));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (unsigned t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      vantorell_options options = VANTORELL_OPTIONS_INIT;
      options.threads = t % 3 + 1;
      for (int round = 0; round < 3; ++round) {
        Bytes frame = plains[t];
        if (vantorell_plan_encrypt_pixels(plan, frame.data(), size.width * 3, VANTORELL_BGR,
                                          &options) != VANTORELL_OK ||
            frame != expected[t] ||
            vantorell_plan_decrypt_pixels(plan, frame.data(), size.width * 3, VANTORELL_BGR,
                                          &options) != VANTORELL_OK ||
            frame != plains[t]) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto &caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  vantorell_plan_free(plan);
}

} // namespace
} // namespace vantorell::test
