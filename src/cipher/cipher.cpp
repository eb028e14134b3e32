#include "cipher/cipher.hpp"

#include "cipher/cipher_parallel.hpp"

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

void PixelEncrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  if (threads >= detail::kMinParallelThreads &&
      detail::PixelEncryptParallel(pixels.data(), pixels.pixel_count(), key, threads,
                                   detail::kParallelTuning)) {
    return;
  }
  PixelShuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
  PixelChain(pixels.data(), pixels.pixel_count(), key);
}

void PixelDecrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  if (threads >= detail::kMinParallelThreads &&
      detail::PixelDecryptParallel(pixels.data(), pixels.pixel_count(), key, threads,
                                   detail::kParallelTuning)) {
    return;
  }
  PixelUnchain(pixels.data(), pixels.pixel_count(), key);
  PixelUnshuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
}

} // namespace vantorell
