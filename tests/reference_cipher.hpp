// The cipher in its table form, written straight from the definitions: the
// whole keystream table, the permutation and its inverse, and three images.
// The library's in-place cipher is checked against it byte for byte.
#pragma once

#include <cstdint>
#include <vector>

#include "cipher/cipher.hpp"

namespace vantorell::reference {

using Words = std::vector<std::uint32_t>;
using Pixels = std::vector<std::uint8_t>; // 3 bytes a pixel, red green blue

// Marsaglia's xorshift with shifts 13, 17 and 5, written here from the
// recurrence so that the model leans on none of the library's code.
inline std::uint32_t XorShift(std::uint32_t x) {
  x = x ^ static_cast<std::uint32_t>(x << 13);
  x = x ^ (x >> 17);
  x = x ^ static_cast<std::uint32_t>(x << 5);
  return x;
}

inline Words KeystreamTableBuild(std::uint32_t n, std::uint32_t seed) {
  Words k(2 * std::size_t{n});
  k[0] = seed;
  for (std::size_t i = 1; i < k.size(); ++i) {
    k[i] = XorShift(k[i - 1]);
  }
  return k;
}

inline Words PixelPermutationBuild(const Words &k, std::uint32_t n) {
  Words p(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    p[j] = j;
  }
  for (std::uint32_t j = n - 1; j >= 1; --j) {
    const std::uint32_t r = k[n - j] % (j + 1);
    std::swap(p[j], p[r]);
  }
  return p;
}

inline Words PixelPermutationInvert(const Words &p) {
  Words inverse(p.size());
  for (std::uint32_t j = 0; j < p.size(); ++j) {
    inverse[p[j]] = j;
  }
  return inverse;
}

inline Pixels PixelScatter(const Pixels &source, const Words &index) {
  Pixels out(source.size());
  for (std::size_t j = 0; j < index.size(); ++j) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      out[3 * std::size_t{index[j]} + ch] = source[3 * j + ch];
    }
  }
  return out;
}

inline std::uint8_t Lane(std::uint32_t word, std::size_t ch) {
  static constexpr unsigned kShift[3] = {16, 8, 0}; // red, green, blue
  return static_cast<std::uint8_t>(word >> kShift[ch]);
}

inline Pixels PixelChain(const Pixels &scattered, const Words &k, std::uint32_t n,
                         const CipherKey &key) {
  Pixels cipher(scattered.size());
  for (std::size_t ch = 0; ch < 3; ++ch) {
    cipher[ch] = static_cast<std::uint8_t>(scattered[ch] ^ key.initial_chain[ch] ^ Lane(k[n], ch));
    for (std::size_t j = 1; j < n; ++j) {
      cipher[3 * j + ch] = static_cast<std::uint8_t>(scattered[3 * j + ch] ^
                                                     cipher[3 * (j - 1) + ch] ^ Lane(k[n + j], ch));
    }
  }
  return cipher;
}

inline Pixels PixelUnchain(const Pixels &cipher, const Words &k, std::uint32_t n,
                           const CipherKey &key) {
  Pixels scattered(cipher.size());
  for (std::size_t ch = 0; ch < 3; ++ch) {
    scattered[ch] = static_cast<std::uint8_t>(cipher[ch] ^ key.initial_chain[ch] ^ Lane(k[n], ch));
    for (std::size_t j = 1; j < n; ++j) {
      scattered[3 * j + ch] = static_cast<std::uint8_t>(
          cipher[3 * j + ch] ^ cipher[3 * (j - 1) + ch] ^ Lane(k[n + j], ch));
    }
  }
  return scattered;
}

inline Pixels Encrypt(const Pixels &plain, const CipherKey &key) {
  const auto n = static_cast<std::uint32_t>(plain.size() / 3);
  const Words k = KeystreamTableBuild(n, key.keystream_seed);
  const Words p = PixelPermutationBuild(k, n);
  return PixelChain(PixelScatter(plain, p), k, n, key);
}

inline Pixels Decrypt(const Pixels &cipher, const CipherKey &key) {
  const auto n = static_cast<std::uint32_t>(cipher.size() / 3);
  const Words k = KeystreamTableBuild(n, key.keystream_seed);
  const Words inverse = PixelPermutationInvert(PixelPermutationBuild(k, n));
  return PixelScatter(PixelUnchain(cipher, k, n, key), inverse);
}

} // namespace vantorell::reference
