/*
 * Checks the xorshift keystream and the pixel cipher built on it against three kinds of evidence:
 * answers worked by hand, identities such as a step undone by a step back, and a separate
 * table-form model. Vector files pass through KeyFromVector into a key; the cipher then works in
 * place on a PixelBuffer whose bytes are compared with the expected ones. Decryption runs on the
 * buffer that encryption has just filled, so its check means something only after the ciphertext
 * has matched. The last tests look at chaining alone, without the shuffle.
 */
#include <gtest/gtest.h>

#include "cipher/cipher.hpp"
#include "reference_cipher.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using test::Bytes;

// The vector must hold a "seed" entry, read as hex, since the lookup is dereferenced unchecked.
// "chain" is optional, but when present it must give at least three bytes; without it
// initial_chain stays as CipherKey sets it.
CipherKey KeyFromVector(const std::multimap<std::string, std::string> &v) {
  CipherKey key;
  key.keystream_seed = static_cast<std::uint32_t>(std::stoul(v.find("seed")->second, nullptr, 16));
  if (auto chain = v.find("chain"); chain != v.end()) {
    const Bytes c = test::HexBytes(chain->second);
    key.initial_chain = {c[0], c[1], c[2]};
  }
  return key;
}

TEST(Keystream, MatchesTheWorkedWords) {
  const auto v = test::ReadVectorFile(test::SourcePath("tests/vectors/xorshift32.hex"));
  std::uint32_t x = KeyFromVector(v).keystream_seed;
  std::uint64_t step = 0;
  // A multimap keeps equal keys in insertion order, so the words come out in sequence. Each is
  // reached twice: by one more step from the previous word, and by a single jump of that many
  // steps from the seed.
  for (auto [it, end] = v.equal_range("word"); it != end; ++it) {
    const auto expected = static_cast<std::uint32_t>(std::stoul(it->second, nullptr, 16));
    x = XorShift32Next(x);
    ++step;
    EXPECT_EQ(x, expected) << "word " << step;
    EXPECT_EQ(XorShift32Jump(KeyFromVector(v).keystream_seed, step), expected);
  }
  // Without this count a vector file with no "word" entries would skip the loop and pass.
  EXPECT_EQ(step, 6u);
}

// The test model's own xorshift against words worked by hand: 1 (K1 and K2
// of xorshift32.hex), a top bit that only the right shift keeps, and all ones.
TEST(Keystream, TheModelsXorShiftMatchesHandWorkedWords) {
  struct Case {
    std::uint32_t x, next;
  };
  // The notes show the word after x ^= x << 13, x ^= x >> 17 and x ^= x << 5. For 1: 1 ^ 2000 =
  // 2001, the right shift adds nothing, and 2001 ^ 40020 = 42021.
  const Case cases[] = {
      {0x00000001u, 0x00042021u}, // 00002001 -> 00002001 -> 00042021
      {0x00042021u, 0x04080601u}, // 84000021 -> 84004221 -> 04080601
      {0x80000000u, 0x80084000u}, // 80000000 -> 80004000 -> 80084000
      {0xffffffffu, 0x0003e01fu}, // 00001fff -> 00001fff -> 0003e01f
      {0x00000000u, 0x00000000u},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(reference::XorShift(c.x), c.next) << std::hex << c.x;
  }
}

TEST(Keystream, StepsBackAndJumpsAhead) {
  // Zero maps to itself and would give a keystream of zeros, which is why the random seeds here
  // are made odd with | 1u.
  EXPECT_EQ(XorShift32Next(0), 0u);
  test::Rng rng(1);
  for (int i = 0; i < 1000; ++i) {
    const auto x = static_cast<std::uint32_t>(rng.Next()) | 1u;
    EXPECT_NE(XorShift32Next(x), 0u);
    EXPECT_EQ(XorShift32Prev(XorShift32Next(x)), x);
    const std::uint32_t steps = rng.Below(5000);
    std::uint32_t walked = x;
    for (std::uint32_t s = 0; s < steps; ++s) {
      walked = XorShift32Next(walked);
    }
    ASSERT_EQ(XorShift32Jump(x, steps), walked) << "steps " << steps;
  }
}

// Jumps past 2^32 words wrap with the keystream's period, 2^32 - 1, and
// the counts just below and above a power of two use the right table entries.
TEST(Keystream, LongJumpsWrapWithThePeriod) {
  test::Rng rng(7);
  for (int i = 0; i < 20; ++i) {
    const auto x = static_cast<std::uint32_t>(rng.Next()) | 1u;
    // Held in 64 bits because 3 * period + 2 below is 12884901887, too large for 32.
    const std::uint64_t period = 0xffffffffu;
    EXPECT_EQ(XorShift32Jump(x, period), x);
    EXPECT_EQ(XorShift32Jump(x, 0), x);
    EXPECT_EQ(XorShift32Jump(x, period + 6), XorShift32Jump(x, 6));
    // On a cycle, going forward by one less than its length is the same as one step back.
    EXPECT_EQ(XorShift32Jump(x, period - 1), XorShift32Prev(x));
    EXPECT_EQ(XorShift32Jump(x, 3 * period + 2), XorShift32Next(XorShift32Next(x)));
    // 2^31 sets a single bit of the count, and one less sets the 31 bits under it. 2^32 - 2 plus
    // one is the full period.
    for (const std::uint64_t steps : {std::uint64_t{1} << 31, (std::uint64_t{1} << 32) - 2}) {
      EXPECT_EQ(XorShift32Jump(XorShift32Jump(x, steps), 1), XorShift32Jump(x, steps + 1));
      EXPECT_EQ(XorShift32Prev(XorShift32Jump(x, steps)), XorShift32Jump(x, steps - 1));
    }
  }
  EXPECT_EQ(XorShift32Jump(0, 12345), 0u);
}

// Known answers worked by hand from the definitions.
class KnownAnswer : public testing::TestWithParam<const char *> {};

TEST_P(KnownAnswer, EncryptsAndDecrypts) {
  const auto v = test::ReadVectorFile(test::SourcePath(std::string("tests/vectors/") + GetParam()));
  const CipherKey key = KeyFromVector(v);
  // Sizes are decimal, unlike the hex seed.
  const auto width = static_cast<std::uint32_t>(std::stoul(v.find("width")->second));
  const auto height = static_cast<std::uint32_t>(std::stoul(v.find("height")->second));
  const Bytes plain = test::HexBytes(v.find("plain")->second);
  const Bytes cipher = test::HexBytes(v.find("cipher")->second);

  // The model is checked against the hand-worked answer first, as the random tests below rely on
  // it.
  EXPECT_EQ(reference::Encrypt(plain, key), cipher) << "table form";
  PixelBuffer pixels = test::PixelsFrom(width, height, plain);
  PixelEncrypt(pixels, key);
  EXPECT_EQ(test::ToBytes(pixels), cipher) << "in-place form";
  PixelDecrypt(pixels, key);
  EXPECT_EQ(test::ToBytes(pixels), plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswer,
                         testing::Values("one-pixel.hex", "two-pixels-identity.hex",
                                         "two-pixels-swapped.hex", "four-pixels.hex"));

// The in-place cipher equals the table form on thousands of random sizes.
TEST(Cipher, InPlaceEqualsTableFormOnRandomSizes) {
  test::Rng rng(20261218);
  // Around the size where the chain splits into side-by-side segments, too.
  std::vector<std::uint32_t> counts = {1,     2,     3,     4,     5,     31,    32,    33,
                                       63,    64,    65,    97,    1000,  16383, 16384, 16385,
                                       16386, 16387, 16399, 65539, 70001, 100000};
  for (int i = 0; i < 3000; ++i) {
    // The 1 + rules out an empty image. Most draws stay small to keep the run short; the last 500
    // may be far larger.
    counts.push_back(1 + rng.Below(i < 2500 ? 300 : 20000));
  }
  for (const std::uint32_t n : counts) {
    CipherKey key{static_cast<std::uint32_t>(rng.Next()) | 1u,
                  {rng.Byte(), rng.Byte(), rng.Byte()}};
    PixelBuffer pixels = test::RandomPixels(rng, n, 1);
    const Bytes plain = test::ToBytes(pixels);
    const Bytes expected = reference::Encrypt(plain, key);
    PixelEncrypt(pixels, key);
    ASSERT_EQ(test::ToBytes(pixels), expected) << "N = " << n;
    // The model must also invert itself, or a match with it would prove less.
    ASSERT_EQ(reference::Decrypt(expected, key), plain) << "N = " << n;
    PixelDecrypt(pixels, key);
    ASSERT_EQ(test::ToBytes(pixels), plain) << "N = " << n;
  }
}

TEST(Cipher, PixelCountAloneFixesThePermutation) {
  test::Rng rng(7);
  const CipherKey key = test::TestKey();
  const PixelBuffer base = test::RandomPixels(rng, 24, 1);
  // Computed once from the flat bytes, with no width or height, so all four shapes must agree with
  // it.
  const Bytes expected = reference::Encrypt(test::ToBytes(base), key);
  for (const auto &[w, h] : {std::pair{4u, 6u}, {6u, 4u}, {24u, 1u}, {1u, 24u}}) {
    PixelBuffer pixels = test::PixelsFrom(w, h, test::ToBytes(base));
    PixelEncrypt(pixels, key);
    EXPECT_EQ(test::ToBytes(pixels), expected) << w << " x " << h;
  }
}

// Bits 24-31 of a chaining word never reach a byte; a cipher change at pixel j
// alters the unchained pixels j and j+1 only.
TEST(Cipher, ChainingLocality) {
  test::Rng rng(11);
  const CipherKey key = test::TestKey();
  const std::uint32_t n = 50;
  PixelBuffer cipher = test::RandomPixels(rng, n, 1);
  PixelBuffer original = cipher.Clone().value();
  // Unchaining works in place, so it runs on a clone and leaves cipher intact for the changed
  // copies.
  PixelUnchain(original.data(), n, key);
  // First, middle and last pixel. After the last there is no j + 1, so just one pixel may differ.
  for (std::uint32_t j : {0u, 17u, n - 1}) {
    PixelBuffer changed = cipher.Clone().value();
    changed.data()[3 * j + 1] ^= 0x40;
    PixelUnchain(changed.data(), n, key);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const bool differs = changed.data()[3 * i + ch] != original.data()[3 * i + ch];
        // For j = 17 the flipped byte is 3 * 17 + 1 = 52, and only bytes 52 and 55 may differ: the
        // same channel of pixels 17 and 18.
        EXPECT_EQ(differs, ch == 1 && (i == j || i == j + 1)) << "pixel " << i << " after " << j;
      }
    }
  }
}

TEST(Cipher, FirstPixelOfARowChainsToTheLastOfTheRowAbove) {
  const CipherKey key{1u, {0, 0, 0}};
  Bytes plain(2 * 2 * 3, 0);
  PixelBuffer a = test::PixelsFrom(2, 2, plain);
  plain[3 * 1] = 0x80; // red of the last pixel of row 0
  PixelBuffer b = test::PixelsFrom(2, 2, plain);
  PixelChain(a.data(), 4, key);
  PixelChain(b.data(), 4, key);
  // Both images share one key, so the keystream cancels in the XOR and leaves the flipped bit,
  // carried from byte 3 (pixel 1) to byte 6 (pixel 2). Restarting the chain at each row would give
  // 0 here.
  EXPECT_EQ(a.data()[3 * 2] ^ b.data()[3 * 2], 0x80); // first pixel of row 1
}

} // namespace
} // namespace vantorell
