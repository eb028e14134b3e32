// The cipher: a keyed Fisher-Yates shuffle of the pixels driven by a 32-bit
// xorshift keystream, then a chained XOR along the shuffled pixels.
//
// Keystream K[0] = seed, K[i] = XorShift32Next(K[i-1]). The shuffle runs
// j = N-1 down to 1 with r = K[N-j] mod (j+1), exchanging entries j and r of an
// identity permutation P; encryption moves plain pixel j to position P[j].
// Pixel j of the shuffled image is then masked with InitialChain (j = 0) or
// the previous cipher pixel, and with lanes of K[N+j]: red bits 16-23, green
// 8-15, blue 0-7. Everything runs in place, generating the keystream as it goes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "image/pixel_buffer.hpp"

namespace vantorell {

// The key: a non-zero keystream seed and three initial chaining bytes
// (red, green, blue).
struct CipherKey {
  std::uint32_t keystream_seed = 0;
  std::array<std::uint8_t, 3> initial_chain{};
};

// Returns the word after x in Marsaglia's xorshift (13, 17, 5).
[[nodiscard]] constexpr std::uint32_t XorShift32Next(std::uint32_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Returns the word before x: each xorshift step is inverted, last first.
[[nodiscard]] constexpr std::uint32_t XorShift32Prev(std::uint32_t x) noexcept {
  x ^= x << 5;
  x ^= x << 10;
  x ^= x << 20;
  x ^= x >> 17;
  x ^= x << 13;
  x ^= x << 26;
  return x;
}

// Returns K[steps] for K[0] = x, in O(log steps): the generator is linear.
[[nodiscard]] std::uint32_t XorShift32Jump(std::uint32_t x, std::uint64_t steps) noexcept;

// Moves plain pixel j to position P[j], in place (the encryption's scatter).
void PixelShuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept;

// Undoes PixelShuffle: pixel k receives the pixel at P[k], in place.
void PixelUnshuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept;

// Chains shuffled pixels into cipher pixels, in place.
void PixelChain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept;

// Undoes PixelChain, in place.
void PixelUnchain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept;

// Encrypts an image in place: shuffle, then chain. Large images use up to
// `threads` threads (the caller's among them) with the same bytes as one; one
// thread, or threads that cannot be had, run the one-thread passes above.
void PixelEncrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads = 1) noexcept;

// Decrypts an image in place: unchain, then unshuffle, on up to `threads` threads.
void PixelDecrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads = 1) noexcept;

// Reports the pixels done of 2 * count (a shuffle pass and a chain pass) on
// the calling thread; returning true stops the work, leaving the pixels
// neither plain nor cipher.
using CipherProgress = std::function<bool(std::uint64_t done)>;

// PixelEncrypt and PixelDecrypt with reports about every million pixels,
// on one thread or many. Returns false when a report asked to stop.
[[nodiscard]] bool PixelEncrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                                unsigned threads, const CipherProgress &progress) noexcept;
[[nodiscard]] bool PixelDecrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                                unsigned threads, const CipherProgress &progress) noexcept;

} // namespace vantorell
