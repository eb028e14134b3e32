#include "cipher/cipher.hpp"

#include <algorithm>

#include "cipher/cipher_parallel.hpp"
#include "platform/pool.hpp"

namespace vantorell {

namespace {

using detail::InitialChainPixel;
using detail::Lanes;
using detail::LoadPixel;
using detail::StorePixel;

// Runs `steps` exchanges at positions start, start + delta, ... with words from
// `next` (called once per exchange, in order).
template <class NextWord>
void Exchange(std::uint8_t *pixels, std::uint32_t start, int delta, std::uint32_t steps,
              NextWord next) noexcept {
  std::uint32_t position = start;
  detail::ExchangePairs(pixels, steps, [&] {
    const detail::Pair pair{position, next() % (position + 1)};
    position = static_cast<std::uint32_t>(static_cast<std::int64_t>(position) + delta);
    return pair;
  });
}

} // namespace

std::uint32_t XorShift32Jump(std::uint32_t x, std::uint64_t steps) noexcept {
  detail::BitMatrix power = detail::BitMatrix::Step();
  for (; steps != 0; steps >>= 1) {
    if (steps & 1u) {
      x = power.Apply(x);
    }
    power = power.Then(power);
  }
  return x;
}

void PixelShuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept {
  if (count < 2) {
    return;
  }
  // The inverse of the shuffle: its exchanges in reverse, positions 1 up to
  // N-1, reading K[N-1] down to K[1].
  std::uint32_t word = XorShift32Jump(seed, count - 1);
  bool first = true;
  Exchange(pixels, 1, +1, count - 1, [&] {
    if (!first) {
      word = XorShift32Prev(word);
    }
    first = false;
    return word;
  });
}

void PixelUnshuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept {
  if (count < 2) {
    return;
  }
  // Positions N-1 down to 1, reading K[1] up to K[N-1].
  std::uint32_t word = seed;
  Exchange(pixels, count - 1, -1, count - 1, [&] {
    word = XorShift32Next(word);
    return word;
  });
}

void PixelChain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept {
  std::uint32_t word = XorShift32Jump(key.keystream_seed, count); // K[N]
  std::uint32_t previous = InitialChainPixel(key);
  for (std::uint32_t j = 0; j < count; ++j, pixels += 3) {
    previous ^= LoadPixel(pixels) ^ Lanes(word);
    StorePixel(pixels, previous);
    word = XorShift32Next(word);
  }
}

void PixelUnchain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept {
  std::uint32_t word = XorShift32Jump(key.keystream_seed, count); // K[N]
  std::uint32_t previous = InitialChainPixel(key);
  for (std::uint32_t j = 0; j < count; ++j, pixels += 3) {
    const std::uint32_t cipher = LoadPixel(pixels);
    StorePixel(pixels, cipher ^ previous ^ Lanes(word));
    previous = cipher;
    word = XorShift32Next(word);
  }
}

namespace {

// Whether the many-thread cipher pays, with `threads` lowered to the CPUs
// idle now: its windows end at barriers that wait for the slowest thread, so
// threads beyond the idle CPUs, which the machine must keep switching, make
// it slower than one thread. The bytes are the same either way.
bool ManyThreads(unsigned &threads, std::uint32_t count) noexcept {
  if (threads < detail::kMinParallelThreads || count < detail::kParallelTuning.min_pixels) {
    return false;
  }
  threads = std::min(threads, platform::IdleCpus());
  return threads >= detail::kMinParallelThreads;
}

} // namespace

void PixelEncrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  if (ManyThreads(threads, pixels.pixel_count()) &&
      detail::PixelEncryptParallel(pixels.data(), pixels.pixel_count(), key, threads,
                                   detail::kParallelTuning)) {
    return;
  }
  PixelShuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
  PixelChain(pixels.data(), pixels.pixel_count(), key);
}

void PixelDecrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  if (ManyThreads(threads, pixels.pixel_count()) &&
      detail::PixelDecryptParallel(pixels.data(), pixels.pixel_count(), key, threads,
                                   detail::kParallelTuning)) {
    return;
  }
  PixelUnchain(pixels.data(), pixels.pixel_count(), key);
  PixelUnshuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
}

namespace {

// Pixels between reports: a few milliseconds of the one-thread passes.
constexpr std::uint32_t kReportEvery = 1u << 20;

// Runs `pass(first, steps)` over [0, count) in pieces, reporting after each
// with `before` added; false when a report asked to stop.
template <class Pass>
bool InPieces(std::uint32_t count, std::uint64_t before, const CipherProgress &progress,
              Pass pass) noexcept {
  for (std::uint32_t first = 0; first < count;) {
    const std::uint32_t steps = count - first < kReportEvery ? count - first : kReportEvery;
    pass(first, steps);
    first += steps;
    if (progress && progress(before + first)) {
      return false;
    }
  }
  return true;
}

// The one-thread passes in pieces, each piece carrying on the keystream and
// the chain where the last left them, so the bytes are those of one run.
bool Shuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed,
             const CipherProgress &progress) noexcept {
  if (count < 2) {
    return !progress || !progress(count);
  }
  std::uint32_t word = XorShift32Jump(seed, count - 1);
  bool first_word = true;
  const auto next = [&] {
    if (!first_word) {
      word = XorShift32Prev(word);
    }
    first_word = false;
    return word;
  };
  // Position 0 has no exchange: piece k covers positions k*R+1 onwards.
  return InPieces(count, 0, progress, [&](std::uint32_t first, std::uint32_t steps) {
    const std::uint32_t start = first + 1;
    const std::uint32_t run = start + steps > count ? count - start : steps;
    if (run != 0) {
      Exchange(pixels, start, +1, run, next);
    }
  });
}

bool Unshuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed, std::uint64_t before,
               const CipherProgress &progress) noexcept {
  if (count < 2) {
    return !progress || !progress(before + count);
  }
  std::uint32_t word = seed;
  const auto next = [&] {
    word = XorShift32Next(word);
    return word;
  };
  // Positions N-1 down to 1.
  return InPieces(count, before, progress, [&](std::uint32_t first, std::uint32_t steps) {
    const std::uint32_t start = count - 1 - first;
    const std::uint32_t run = steps > start ? start : steps;
    if (run != 0) {
      Exchange(pixels, start, -1, run, next);
    }
  });
}

bool Chain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, std::uint64_t before,
           const CipherProgress &progress) noexcept {
  std::uint32_t word = XorShift32Jump(key.keystream_seed, count); // K[N]
  std::uint32_t previous = InitialChainPixel(key);
  return InPieces(count, before, progress, [&](std::uint32_t first, std::uint32_t steps) {
    std::uint8_t *p = pixels + std::size_t{first} * 3;
    for (std::uint32_t j = 0; j < steps; ++j, p += 3) {
      previous ^= LoadPixel(p) ^ Lanes(word);
      StorePixel(p, previous);
      word = XorShift32Next(word);
    }
  });
}

bool Unchain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
             const CipherProgress &progress) noexcept {
  std::uint32_t word = XorShift32Jump(key.keystream_seed, count); // K[N]
  std::uint32_t previous = InitialChainPixel(key);
  return InPieces(count, 0, progress, [&](std::uint32_t first, std::uint32_t steps) {
    std::uint8_t *p = pixels + std::size_t{first} * 3;
    for (std::uint32_t j = 0; j < steps; ++j, p += 3) {
      const std::uint32_t cipher = LoadPixel(p);
      StorePixel(p, cipher ^ previous ^ Lanes(word));
      previous = cipher;
      word = XorShift32Next(word);
    }
  });
}

} // namespace

bool PixelEncrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                  const CipherProgress &progress) noexcept {
  bool stopped = false;
  if (ManyThreads(threads, count) &&
      detail::PixelEncryptParallel(pixels, count, key, threads, detail::kParallelTuning, &progress,
                                   &stopped)) {
    return !stopped && (!progress || !progress(std::uint64_t{count} * 2));
  }
  return Shuffle(pixels, count, key.keystream_seed, progress) &&
         Chain(pixels, count, key, count, progress);
}

bool PixelDecrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                  const CipherProgress &progress) noexcept {
  bool stopped = false;
  if (ManyThreads(threads, count) &&
      detail::PixelDecryptParallel(pixels, count, key, threads, detail::kParallelTuning, &progress,
                                   &stopped)) {
    return !stopped && (!progress || !progress(std::uint64_t{count} * 2));
  }
  return Unchain(pixels, count, key, progress) &&
         Unshuffle(pixels, count, key.keystream_seed, count, progress);
}

} // namespace vantorell
