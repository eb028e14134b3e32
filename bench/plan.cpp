// Plans on one frame (3840 x 2160 unless VANTORELL_BENCH_FRAME=WxH says
// otherwise), beside the pixel call and a one-thread memcpy of the frame,
// the floor that any pass over it stands on. Every figure is wall time.
//   vantorell_plan_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vantorell/api.h"

namespace {

// The benchmarks share one frame, and BM_Plan's variants also share one plan; both are built on
// first use and kept, so their setup stays out of the timed loops. The cipher calls change the
// frame in place and it is not restored, so each call starts from what the last one left. Making a
// plan is timed on its own, and the two batch benchmarks show over how many frames that cost is
// won back. Thread counts, layouts and batch sizes arrive as benchmark arguments.
constexpr vantorell_key kKey{0x0123abcdu, {0xa1, 0xb2, 0xc3}};

// Holds rows of 3-byte pixels without gaps. The size is settled in the constructor, and plans are
// made from it, so it must not change afterwards.
struct Frame {
  std::uint32_t width = 3840;
  std::uint32_t height = 2160;
  std::vector<std::uint8_t> bytes;

  Frame() {
    if (const char *size = std::getenv("VANTORELL_BENCH_FRAME")) {
      unsigned w = 0;
      unsigned h = 0;
      // Both numbers must be read and be nonzero, or the default size stays: "1920x1080" is taken,
      // "1920" alone is not.
      if (std::sscanf(size, "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
        width = w;
        height = h;
      }
    }
    // Widening the width first keeps the product out of 32-bit arithmetic; the default frame takes
    // 3840 * 2160 * 3 = 24,883,200 bytes.
    bytes.resize(std::size_t{width} * height * 3);
    std::uint32_t x = 1;
    for (auto &byte : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<std::uint8_t>(x);
    }
  }
  [[nodiscard]] std::ptrdiff_t stride() const { return std::ptrdiff_t{width} * 3; }
};

// A function-local static is built on the first call, inside whichever benchmark runs first but
// before its loop.
Frame &TheFrame() {
  static Frame frame;
  return frame;
}

vantorell_options Threads(std::int64_t threads) {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = static_cast<std::uint32_t>(threads);
  return options;
}

constexpr std::uint32_t kLayout = VANTORELL_RGB | VANTORELL_TOP_DOWN;

// Sets the throughput from the final iteration count, so it is called after the loop.
void Label(benchmark::State &state, const Frame &frame) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.bytes.size()));
}

// The pixel call: argument 0 is every core.
void BM_PixelCall(benchmark::State &state) {
  Frame &frame = TheFrame();
  const vantorell_options options = Threads(state.range(0));
  for (auto _ : state) {
    if (vantorell_encrypt_pixels(&kKey, frame.bytes.data(), frame.width, frame.height,
                                 frame.stride(), kLayout, &options) != VANTORELL_OK) {
      state.SkipWithError(vantorell_last_error());
    }
  }
  Label(state, frame);
}

// The time covers making the plan and freeing it again.
void BM_PlanCreate(benchmark::State &state) {
  const Frame &frame = TheFrame();
  const vantorell_options options = Threads(state.range(0));
  for (auto _ : state) {
    vantorell_plan *plan = nullptr;
    if (vantorell_plan_create(&kKey, frame.width, frame.height, &options, &plan) != VANTORELL_OK) {
      state.SkipWithError(vantorell_last_error());
    }
    vantorell_plan_free(plan);
  }
}

// The plan is held until the process ends. A failure to make it exits at once, as none of the
// BM_Plan figures could be taken without it.
struct SharedPlan {
  vantorell_plan *plan = nullptr;
  SharedPlan() {
    const Frame &frame = TheFrame();
    if (vantorell_plan_create(&kKey, frame.width, frame.height, nullptr, &plan) != VANTORELL_OK) {
      std::fprintf(stderr, "%s\n", vantorell_last_error());
      std::exit(1);
    }
  }
};

vantorell_plan *ThePlan() {
  static SharedPlan shared;
  return shared.plan;
}

// One plan serves both directions and every thread count, because the threads are given with each
// call and not fixed when the plan is made.
template <bool Encrypt> void BM_Plan(benchmark::State &state) {
  Frame &frame = TheFrame();
  vantorell_plan *plan = ThePlan();
  const vantorell_options options = Threads(state.range(0));
  // The two functions have the same signature, so the choice is made once, outside the timed loop.
  const auto run = Encrypt ? vantorell_plan_encrypt_pixels : vantorell_plan_decrypt_pixels;
  const std::uint32_t layout = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    if (run(plan, frame.bytes.data(), frame.stride(), layout, &options) != VANTORELL_OK) {
      state.SkipWithError(vantorell_last_error());
    }
  }
  Label(state, frame);
}

void BM_Memcpy(benchmark::State &state) {
  const Frame &frame = TheFrame();
  // The vector's constructor writes zeros, so the pages of the copy are already touched when the
  // timing starts.
  std::vector<std::uint8_t> copy(frame.bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.bytes.data(), frame.bytes.size());
    // Exposes the copy's address, and the next line marks memory as read; together they stop the
    // compiler from removing a memcpy whose result is not used.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  Label(state, frame);
}

// A batch of `files` frames of one size: a pixel call each, against one plan
// made for all of them and run on each.
void BM_BatchPixelCalls(benchmark::State &state) {
  Frame &frame = TheFrame();
  const vantorell_options options = Threads(0);
  for (auto _ : state) {
    // The one frame stands for every file of the batch. The reported time is for the whole batch,
    // so with 8 files a single frame took an eighth of it.
    for (std::int64_t f = 0; f < state.range(0); ++f) {
      (void)vantorell_encrypt_pixels(&kKey, frame.bytes.data(), frame.width, frame.height,
                                     frame.stride(), kLayout, &options);
    }
  }
}

void BM_BatchOnePlan(benchmark::State &state) {
  Frame &frame = TheFrame();
  const vantorell_options options = Threads(0);
  for (auto _ : state) {
    // The plan is made and freed inside the timed loop, so its cost is spread over the batch: over
    // one frame at argument 1, over eight at argument 8.
    vantorell_plan *plan = nullptr;
    (void)vantorell_plan_create(&kKey, frame.width, frame.height, &options, &plan);
    for (std::int64_t f = 0; f < state.range(0); ++f) {
      (void)vantorell_plan_encrypt_pixels(plan, frame.bytes.data(), frame.stride(), kLayout,
                                          &options);
    }
    vantorell_plan_free(plan);
  }
}

// Adds the powers of two below the core count, then the count itself: 12 cores give 1, 2, 4, 8 and
// 12, and 8 cores give 1, 2, 4 and 8 without a repeat. If the count is unknown,
// hardware_concurrency returns 0, which adds the single argument 0, every core.
void ThreadCounts(benchmark::internal::Benchmark *b, std::int64_t layout) {
  const auto all = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  for (std::int64_t t = 1; t < all; t *= 2) {
    b->Args({t, layout});
  }
  b->Args({all, layout});
}

} // namespace

BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelCall)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanCreate)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
// Apply passes only the benchmark, so a lambda supplies the layout. The extra pair runs every core
// on bottom-up BGR, to set beside the top-down RGB runs.
BENCHMARK_TEMPLATE(BM_Plan, true)
    ->Apply([](benchmark::internal::Benchmark *b) { ThreadCounts(b, kLayout); })
    ->Args({0, VANTORELL_BGR | VANTORELL_BOTTOM_UP})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Plan, false)
    ->Apply([](benchmark::internal::Benchmark *b) { ThreadCounts(b, kLayout); })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchPixelCalls)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchOnePlan)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
