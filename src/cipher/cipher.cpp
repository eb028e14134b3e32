#include "cipher/cipher.hpp"

#include <cstring>

namespace vantorell {

namespace {

// The xorshift step as a 32 x 32 matrix over GF(2): column b is the image of bit b.
struct BitMatrix {
  std::array<std::uint32_t, 32> column{};

  [[nodiscard]] std::uint32_t Apply(std::uint32_t x) const noexcept {
    std::uint32_t out = 0;
    for (int bit = 0; bit < 32; ++bit) {
      out ^= column[static_cast<std::size_t>(bit)] & (0u - ((x >> bit) & 1u));
    }
    return out;
  }

  [[nodiscard]] BitMatrix Then(const BitMatrix &next) const noexcept {
    BitMatrix out;
    for (std::size_t bit = 0; bit < 32; ++bit) {
      out.column[bit] = next.Apply(column[bit]);
    }
    return out;
  }
};

// Exchanges are prefetched this many steps ahead: each one touches a random
// pixel, and enough of them in flight hide the memory latency.
constexpr std::uint32_t kLookahead = 128;
constexpr std::uint32_t kRing = 256; // a power of two above kLookahead

inline void SwapPixels(std::uint8_t *pixels, std::uint32_t a, std::uint32_t b) noexcept {
  std::uint8_t *pa = pixels + std::size_t{a} * 3;
  std::uint8_t *pb = pixels + std::size_t{b} * 3;
  std::uint8_t tmp[3];
  std::memcpy(tmp, pa, 3);
  std::memmove(pa, pb, 3);
  std::memcpy(pb, tmp, 3);
}

inline void Prefetch(const std::uint8_t *pixels, std::uint32_t index) noexcept {
  __builtin_prefetch(pixels + std::size_t{index} * 3, 1);
}

// Runs `steps` exchanges at positions start, start + delta, ... with words from
// `next` (called once per exchange, in order), prefetching ahead of the swaps.
template <class NextWord>
void Exchange(std::uint8_t *pixels, std::uint32_t start, int delta, std::uint32_t steps,
              NextWord next) noexcept {
  std::uint32_t partner[kRing];
  auto position = [&](std::uint32_t k) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(start) +
                                      static_cast<std::int64_t>(delta) * k);
  };
  auto plan = [&](std::uint32_t k) {
    const std::uint32_t r = next() % (position(k) + 1);
    partner[k & (kRing - 1)] = r;
    Prefetch(pixels, r);
  };
  const std::uint32_t primed = steps < kLookahead ? steps : kLookahead;
  for (std::uint32_t k = 0; k < primed; ++k) {
    plan(k);
  }
  for (std::uint32_t k = 0; k < steps; ++k) {
    if (k + kLookahead < steps) {
      plan(k + kLookahead);
    }
    SwapPixels(pixels, position(k), partner[k & (kRing - 1)]);
  }
}

// Channel masks of one keystream word, as a little-endian red|green<<8|blue<<16.
inline std::uint32_t Lanes(std::uint32_t word) noexcept {
  return ((word >> 16) & 0xffu) | (word & 0xff00u) | ((word & 0xffu) << 16);
}

inline std::uint32_t LoadPixel(const std::uint8_t *p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

inline void StorePixel(std::uint8_t *p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

inline std::uint32_t InitialChainPixel(const CipherKey &key) noexcept {
  return std::uint32_t{key.initial_chain[0]} | std::uint32_t{key.initial_chain[1]} << 8 |
         std::uint32_t{key.initial_chain[2]} << 16;
}

} // namespace

std::uint32_t XorShift32Jump(std::uint32_t x, std::uint64_t steps) noexcept {
  BitMatrix power;
  for (std::size_t bit = 0; bit < 32; ++bit) {
    power.column[bit] = XorShift32Next(1u << bit);
  }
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

void PixelEncrypt(PixelBuffer &pixels, const CipherKey &key) noexcept {
  PixelShuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
  PixelChain(pixels.data(), pixels.pixel_count(), key);
}

void PixelDecrypt(PixelBuffer &pixels, const CipherKey &key) noexcept {
  PixelUnchain(pixels.data(), pixels.pixel_count(), key);
  PixelUnshuffle(pixels.data(), pixels.pixel_count(), key.keystream_seed);
}

} // namespace vantorell
