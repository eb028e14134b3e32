// Microbenchmarks of the cipher's passes, the whole cipher by thread count,
// and the BMP reader and writer at 0.3, 12 and 48 megapixels. Compare ratios
// within one run.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "cipher/cipher.hpp"
#include "image/bmp.hpp"

namespace {

using namespace vantorell;

// Each picture is pseudo-random but repeatable and is built outside the timed loop, which then
// repeats one operation. The pass and cipher benchmarks work in place and share this key, so each
// iteration takes the previous one's output as its input. BM_Pass is a template over a function
// pointer, and four small adapters give the shuffles and the chains the one signature it expects.
// The registrations at the end pass the picture size as the first argument and, for the thread
// benchmarks, the thread count as the second.
constexpr CipherKey kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};

// An argument other than 3 or 120 gives the largest size. The height follows from the 4:3 shape:
// 4000 * 3 / 4 = 3000.
PixelBuffer Pixels(std::uint32_t megapixels_tenths) {
  // 0.3 MP = 640 x 480; 12 MP = 4000 x 3000; 48 MP = 8000 x 6000.
  const std::uint32_t w = megapixels_tenths == 3 ? 640 : megapixels_tenths == 120 ? 4000 : 8000;
  const std::uint32_t h = w * 3 / 4;
  PixelBuffer pixels = PixelBuffer::Allocate(w, h).value();
  // The start is fixed and not 0, since an xorshift state of 0 would make every byte 0.
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) {
    x = XorShift32Next(x);
    pixels.data()[i] = static_cast<std::uint8_t>(x);
  }
  return pixels;
}

// Turns the iteration count into bytes per second, so it belongs after the loop, when the count is
// final.
void SetBytes(benchmark::State &state, const PixelBuffer &pixels) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size_bytes()));
}

// Takes one generator step for about each pixel: argument 3 gives 300,000 steps, against 307,200
// pixels in 640 x 480. Each step needs the one before, so this is the speed of a serial chain.
void BM_Keystream(benchmark::State &state) {
  const auto n = static_cast<std::uint32_t>(state.range(0) * 100000);
  for (auto _ : state) {
    std::uint32_t x = kKey.keystream_seed;
    for (std::uint32_t i = 0; i < n; ++i) {
      x = XorShift32Next(x);
    }
    // Without a use of x the compiler could drop the whole loop.
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// One in-place pass of the cipher over an image of the given size.
template <void (*Pass)(std::uint8_t *, std::uint32_t, const CipherKey &)>
void BM_Pass(benchmark::State &state) {
  PixelBuffer pixels = Pixels(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    Pass(pixels.data(), pixels.pixel_count(), kKey);
    // Makes the compiler treat the pixels as read, so that the stores of the pass cannot be left
    // out.
    benchmark::ClobberMemory();
  }
  SetBytes(state, pixels);
}

// The shuffle depends on the seed alone; the chaining bytes of the key play no part in it.
void Shuffle(std::uint8_t *p, std::uint32_t n, const CipherKey &k) {
  PixelShuffle(p, n, k.keystream_seed);
}
void Unshuffle(std::uint8_t *p, std::uint32_t n, const CipherKey &k) {
  PixelUnshuffle(p, n, k.keystream_seed);
}
void Chain(std::uint8_t *p, std::uint32_t n, const CipherKey &k) {
  PixelChain(p, n, k);
}
void Unchain(std::uint8_t *p, std::uint32_t n, const CipherKey &k) {
  PixelUnchain(p, n, k);
}

// The whole cipher by thread count: arguments are the size, as above, and the
// threads (1 runs the one-thread passes).
template <void (*Cipher)(PixelBuffer &, const CipherKey &, unsigned) noexcept>
void BM_Threads(benchmark::State &state) {
  PixelBuffer pixels = Pixels(static_cast<std::uint32_t>(state.range(0)));
  const auto threads = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    Cipher(pixels, kKey, threads);
    benchmark::ClobberMemory();
  }
  SetBytes(state, pixels);
}

// The whole cipher on one thread with a progress function that never stops
// it: beside BM_Encrypt/N/1, the cost of the reports.
void BM_EncryptReporting(benchmark::State &state) {
  PixelBuffer pixels = Pixels(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t reports = 0;
  // Returning false lets the cipher go on. The count gives the callback an effect to keep, and it
  // is consumed after the loop.
  const CipherProgress progress = [&](std::uint64_t) {
    ++reports;
    return false;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(PixelEncrypt(pixels.data(), pixels.pixel_count(), kKey, 1, progress));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(reports);
  SetBytes(state, pixels);
}

// The process id in the name keeps two benchmark processes running at once from sharing a file.
std::string TempFile(const char *name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("vantorell-bench-") + name + std::to_string(::getpid()) + ".bmp"))
      .string();
}

void BM_BmpWrite(benchmark::State &state) {
  const PixelBuffer pixels = Pixels(static_cast<std::uint32_t>(state.range(0)));
  const auto header = BmpMakeHeader(pixels.width(), pixels.height());
  const std::string path = TempFile("write");
  // Every iteration writes to the same path, so from the second on the file already exists.
  for (auto _ : state) {
    if (BMPWritePixels(header, path.c_str(), pixels) != Status::Ok) {
      state.SkipWithError("write failed");
    }
  }
  std::remove(path.c_str());
  SetBytes(state, pixels);
}

// The file is written once before the timing starts, so the reads may be served from the page
// cache. Each iteration also frees the image it read.
void BM_BmpRead(benchmark::State &state) {
  const PixelBuffer pixels = Pixels(static_cast<std::uint32_t>(state.range(0)));
  const auto header = BmpMakeHeader(pixels.width(), pixels.height());
  const std::string path = TempFile("read");
  if (BMPWritePixels(header, path.c_str(), pixels) != Status::Ok) {
    state.SkipWithError("write failed");
  }
  for (auto _ : state) {
    auto image = BMPReadPixels(path.c_str());
    benchmark::DoNotOptimize(image);
  }
  std::remove(path.c_str());
  SetBytes(state, pixels);
}

// Arguments are tenths of a megapixel: 0.3, 12 and 48 MP.
#define SIZES ->Arg(3)->Arg(120)->Arg(480)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Keystream) SIZES;
BENCHMARK(BM_Pass<Shuffle>)->Name("BM_Shuffle") SIZES;
BENCHMARK(BM_Pass<Unshuffle>)->Name("BM_Unshuffle") SIZES;
BENCHMARK(BM_Pass<Chain>)->Name("BM_Chain") SIZES;
BENCHMARK(BM_Pass<Unchain>)->Name("BM_Unchain") SIZES;
// Yields 15 pairs, three sizes by five thread counts. Wall time is used because the default CPU
// time covers only the benchmark's own thread, not workers it starts.
#define THREADS                                                                                    \
  ->ArgsProduct({{3, 120, 480}, {1, 2, 4, 8, 16}})->Unit(benchmark::kMillisecond)->UseRealTime()
// The template parameter's type picks the PixelEncrypt overload that takes a PixelBuffer;
// BM_EncryptReporting calls the one that takes a pointer and a progress function.
BENCHMARK(BM_Threads<PixelEncrypt>)->Name("BM_Encrypt") THREADS;
BENCHMARK(BM_Threads<PixelDecrypt>)->Name("BM_Decrypt") THREADS;
BENCHMARK(BM_EncryptReporting) SIZES;
BENCHMARK(BM_BmpRead) SIZES;
BENCHMARK(BM_BmpWrite) SIZES;

} // namespace

BENCHMARK_MAIN();
