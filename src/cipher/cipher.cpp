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

// The xorshift step as a 32 x 32 matrix over GF(2): column b is the image of bit b.
struct BitMatrix {
  std::array<std::uint32_t, 32> column{};

  [[nodiscard]] constexpr std::uint32_t Apply(std::uint32_t x) const noexcept {
    std::uint32_t out = 0;
    for (std::size_t bit = 0; bit < 32; ++bit) {
      out ^= column[bit] & (0u - ((x >> bit) & 1u));
    }
    return out;
  }

  [[nodiscard]] constexpr BitMatrix Squared() const noexcept {
    BitMatrix out;
    for (std::size_t bit = 0; bit < 32; ++bit) {
      out.column[bit] = Apply(column[bit]);
    }
    return out;
  }
};

// Step^(2^k) for k = 0..31, made by the compiler: a jump is at most 32
// matrix applications, so a thread starts its part of the keystream in ~1 us.
constexpr std::array<BitMatrix, 32> MakeStepPowers() noexcept {
  std::array<BitMatrix, 32> powers{};
  for (std::size_t bit = 0; bit < 32; ++bit) {
    powers[0].column[bit] = XorShift32Next(std::uint32_t{1} << bit);
  }
  for (std::size_t k = 1; k < powers.size(); ++k) {
    powers[k] = powers[k - 1].Squared();
  }
  return powers;
}

constexpr std::array<BitMatrix, 32> kStepPowers = MakeStepPowers();

// Every non-zero word returns to itself after 2^32 - 1 steps (and zero stays zero).
constexpr std::uint64_t kKeystreamPeriod = 0xffffffffu;

} // namespace

std::uint32_t XorShift32Jump(std::uint32_t x, std::uint64_t steps) noexcept {
  auto left = static_cast<std::uint32_t>(steps % kKeystreamPeriod);
  for (std::size_t k = 0; left != 0; ++k, left >>= 1) {
    if (left & 1u) {
      x = kStepPowers[k].Apply(x);
    }
  }
  return x;
}

namespace {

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

// No reports: the passes run in one piece and the compiler drops the checks.
struct Unreported {
  static constexpr bool kReports = false;
  [[nodiscard]] constexpr bool operator()(std::uint64_t) const noexcept { return false; }
  [[nodiscard]] constexpr const CipherProgress *function() const noexcept { return nullptr; }
};

// Reports to a caller's function, which may be empty; true means stop.
struct Reported {
  static constexpr bool kReports = true;
  const CipherProgress &progress;
  [[nodiscard]] bool operator()(std::uint64_t done) const { return progress && progress(done); }
  [[nodiscard]] const CipherProgress *function() const noexcept { return &progress; }
};

// Pixels between reports: a few milliseconds of the one-thread passes.
constexpr std::uint32_t kReportEvery = 1u << 20;

// Runs `pass(first, steps)` over [0, count) in pieces, reporting after each
// with `before` added; false when a report asked to stop. Each piece carries
// on the keystream and the chain where the last left them, so the bytes are
// those of one run.
template <class Progress, class Pass>
bool InPieces(std::uint32_t count, std::uint64_t before, const Progress &progress,
              Pass pass) noexcept {
  const std::uint32_t every = Progress::kReports ? kReportEvery : count;
  for (std::uint32_t first = 0; first < count;) {
    const std::uint32_t steps = count - first < every ? count - first : every;
    pass(first, steps);
    first += steps;
    if (progress(before + first)) {
      return false;
    }
  }
  return true;
}

// The scatter runs the shuffle's exchanges backwards: positions 1 up to N-1,
// reading K[N-1] down to K[1].
template <class Progress>
bool SerialShuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed,
                   const Progress &progress) noexcept {
  if (count < 2) {
    return !progress(count);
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

// Positions N-1 down to 1, reading K[1] up to K[N-1].
template <class Progress>
bool SerialUnshuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed,
                     std::uint64_t before, const Progress &progress) noexcept {
  if (count < 2) {
    return !progress(before + count);
  }
  std::uint32_t word = seed;
  const auto next = [&] {
    word = XorShift32Next(word);
    return word;
  };
  return InPieces(count, before, progress, [&](std::uint32_t first, std::uint32_t steps) {
    const std::uint32_t start = count - 1 - first;
    const std::uint32_t run = steps > start ? start : steps;
    if (run != 0) {
      Exchange(pixels, start, -1, run, next);
    }
  });
}

template <class Progress>
bool SerialChain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                 std::uint64_t before, const Progress &progress) noexcept {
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

template <class Progress>
bool SerialUnchain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                   const Progress &progress) noexcept {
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

// The whole cipher on many threads when they pay and can be had, else the
// one-thread passes; false when a report asked to stop.
template <class Progress>
bool Encrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
             const Progress &progress) noexcept {
  bool stopped = false;
  if (ManyThreads(threads, count) &&
      detail::PixelEncryptParallel(pixels, count, key, threads, detail::kParallelTuning,
                                   progress.function(), &stopped)) {
    return !stopped && !progress(std::uint64_t{count} * 2);
  }
  return SerialShuffle(pixels, count, key.keystream_seed, progress) &&
         SerialChain(pixels, count, key, count, progress);
}

template <class Progress>
bool Decrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
             const Progress &progress) noexcept {
  bool stopped = false;
  if (ManyThreads(threads, count) &&
      detail::PixelDecryptParallel(pixels, count, key, threads, detail::kParallelTuning,
                                   progress.function(), &stopped)) {
    return !stopped && !progress(std::uint64_t{count} * 2);
  }
  return SerialUnchain(pixels, count, key, progress) &&
         SerialUnshuffle(pixels, count, key.keystream_seed, count, progress);
}

} // namespace

void PixelShuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept {
  (void)SerialShuffle(pixels, count, seed, Unreported{});
}

void PixelUnshuffle(std::uint8_t *pixels, std::uint32_t count, std::uint32_t seed) noexcept {
  (void)SerialUnshuffle(pixels, count, seed, 0, Unreported{});
}

void PixelChain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept {
  (void)SerialChain(pixels, count, key, 0, Unreported{});
}

void PixelUnchain(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key) noexcept {
  (void)SerialUnchain(pixels, count, key, Unreported{});
}

void PixelEncrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  (void)Encrypt(pixels.data(), pixels.pixel_count(), key, threads, Unreported{});
}

void PixelDecrypt(PixelBuffer &pixels, const CipherKey &key, unsigned threads) noexcept {
  (void)Decrypt(pixels.data(), pixels.pixel_count(), key, threads, Unreported{});
}

bool PixelEncrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                  const CipherProgress &progress) noexcept {
  return Encrypt(pixels, count, key, threads, Reported{progress});
}

bool PixelDecrypt(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                  const CipherProgress &progress) noexcept {
  return Decrypt(pixels, count, key, threads, Reported{progress});
}

} // namespace vantorell
