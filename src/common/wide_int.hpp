// A signed 128-bit integer in two 64-bit words, for exact sums of products
// that outgrow 64 bits. Portable to 32-bit targets, which have no __int128.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace vantorell {

class WideInt {
public:
  constexpr WideInt() = default;
  constexpr WideInt(std::uint64_t value) noexcept : lo_(value) {}

  // The exact product of two unsigned 64-bit values.
  [[nodiscard]] static constexpr WideInt Product(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const std::uint64_t low = a_lo * b_lo;
    const std::uint64_t mid1 = a_hi * b_lo;
    const std::uint64_t mid2 = a_lo * b_hi;
    const std::uint64_t carry = ((low >> 32) + (mid1 & 0xffffffffu) + (mid2 & 0xffffffffu)) >> 32;
    WideInt out;
    out.lo_ = low + (mid1 << 32) + (mid2 << 32);
    out.hi_ = a_hi * b_hi + (mid1 >> 32) + (mid2 >> 32) + carry;
    return out;
  }

  [[nodiscard]] friend constexpr WideInt operator+(const WideInt &a, const WideInt &b) noexcept {
    WideInt out;
    out.lo_ = a.lo_ + b.lo_;
    out.hi_ = a.hi_ + b.hi_ + (out.lo_ < a.lo_ ? 1u : 0u);
    return out;
  }

  [[nodiscard]] friend constexpr WideInt operator-(const WideInt &a, const WideInt &b) noexcept {
    WideInt out;
    out.lo_ = a.lo_ - b.lo_;
    out.hi_ = a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1u : 0u);
    return out;
  }

  [[nodiscard]] constexpr bool negative() const noexcept { return (hi_ >> 63) != 0; }
  [[nodiscard]] constexpr bool positive() const noexcept { return !negative() && (hi_ | lo_) != 0; }

  // The nearest double, ties to even: the same value a native 128-bit
  // conversion gives.
  [[nodiscard]] double ToDouble() const noexcept {
    if (negative()) {
      return -(WideInt() - *this).MagnitudeToDouble();
    }
    return MagnitudeToDouble();
  }

private:
  // Converts hi_:lo_ read as unsigned. The leading 64 bits are converted in one
  // rounding, with every bit below them folded into a sticky lowest bit.
  [[nodiscard]] double MagnitudeToDouble() const noexcept {
    if (hi_ == 0) {
      return static_cast<double>(lo_);
    }
    const int shift = std::countl_zero(hi_);
    std::uint64_t top = hi_;
    std::uint64_t rest = lo_;
    if (shift > 0) {
      top = hi_ << shift | lo_ >> (64 - shift);
      rest = lo_ << shift;
    }
    if (rest != 0) {
      top |= 1u;
    }
    return std::ldexp(static_cast<double>(top), 64 - shift);
  }

  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
};

} // namespace vantorell
