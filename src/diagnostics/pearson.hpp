// Pearson's correlation of pairs (a, b) from running sums, for the analysis
// (exact integer sums) and the noise check (sampled, in doubles).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "common/wide_int.hpp"

namespace vantorell {

template <class T> struct PearsonSums {
  T a = 0, b = 0, aa = 0, bb = 0, ab = 0;

  void Add(T x, T y) noexcept {
    a += x;
    b += y;
    aa += x * x;
    bb += y * y;
    ab += x * y;
  }
};

// r of `n` pairs, or nothing when either side is constant. The sums of
// products for 2^29 pixels need more than 64 bits, so they are exact here.
[[nodiscard]] inline std::optional<double> Correlation(const PearsonSums<std::uint64_t> &s,
                                                       std::uint64_t n) noexcept {
  const WideInt covariance = WideInt::Product(n, s.ab) - WideInt::Product(s.a, s.b);
  const WideInt var_a = WideInt::Product(n, s.aa) - WideInt::Product(s.a, s.a);
  const WideInt var_b = WideInt::Product(n, s.bb) - WideInt::Product(s.b, s.b);
  if (!var_a.positive() || !var_b.positive()) {
    return std::nullopt;
  }
  return covariance.ToDouble() / std::sqrt(var_a.ToDouble() * var_b.ToDouble());
}

// The same for sums that doubles hold exactly.
[[nodiscard]] inline std::optional<double> Correlation(const PearsonSums<double> &s,
                                                       double n) noexcept {
  const double covariance = n * s.ab - s.a * s.b;
  const double var_a = n * s.aa - s.a * s.a;
  const double var_b = n * s.bb - s.b * s.b;
  if (!(var_a > 0) || !(var_b > 0)) {
    return std::nullopt;
  }
  return covariance / std::sqrt(var_a * var_b);
}

} // namespace vantorell
