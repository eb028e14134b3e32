// The two-word integer behind the correlation's exact sums: products,
// differences and the rounding to double, on every target.
#include <cmath>
#include <gtest/gtest.h>

#include "common/wide_int.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

TEST(WideInt, ProductsDifferencesAndRounding) {
  const std::uint64_t top = std::uint64_t{1} << 63;
  struct Case {
    WideInt value;
    double expected;
  };
  const Case cases[] = {
      {WideInt(3) - WideInt(5), -2.0},
      {WideInt::Product(std::uint64_t{1} << 37, std::uint64_t{1} << 37), std::ldexp(1.0, 74)},
      {WideInt() - WideInt::Product(std::uint64_t{1} << 40, std::uint64_t{1} << 40),
       -std::ldexp(1.0, 80)},
      // (2^63 + 1)(2^63 - 1) = 2^126 - 1 rounds to 2^126.
      {WideInt::Product(top + 1, top - 1), std::ldexp(1.0, 126)},
      // 2^64 + 2^11 lies halfway between two doubles: ties go to the even one.
      {WideInt::Product(std::uint64_t{1} << 32, std::uint64_t{1} << 32) + 2048,
       std::ldexp(1.0, 64)},
      // One more and it rounds up: the bits below the leading 64 still count.
      {WideInt::Product(std::uint64_t{1} << 32, std::uint64_t{1} << 32) + 2049,
       std::ldexp(1.0, 64) + std::ldexp(1.0, 12)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.value.ToDouble(), c.expected);
  }
  EXPECT_TRUE(WideInt::Product(7, 9).positive());
  EXPECT_FALSE(WideInt().positive());
  EXPECT_TRUE((WideInt(1) - WideInt(2)).negative());
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has a native 128-bit type, both must agree bit for bit.
TEST(WideInt, AgreesWithTheNativeType) {
  __extension__ typedef __int128 Native;
  __extension__ typedef unsigned __int128 Unsigned;
  test::Rng rng(128);
  for (int i = 0; i < 100000; ++i) {
    // Operands of every width, so that every rounding position is reached.
    const auto operand = [&] { return rng.Next() >> rng.Below(64); };
    const std::uint64_t a = operand(), b = operand(), c = operand(), d = operand();
    const WideInt wide = WideInt::Product(a, b) - WideInt::Product(c, d);
    // Wraps modulo 2^128 as the two words do.
    const auto native = static_cast<Native>(Unsigned(a) * b - Unsigned(c) * d);
    ASSERT_EQ(wide.ToDouble(), static_cast<double>(native))
        << a << " " << b << " " << c << " " << d;
    ASSERT_EQ(wide.positive(), native > 0);
  }
}
#endif

} // namespace
} // namespace vantorell
