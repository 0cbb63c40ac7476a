// Exact binary fractions: sign × mantissa × 2^exponent, the number type of the matchings.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace kw::algorithms {

// Canonical form: zero is (0, no limbs, 0); otherwise the mantissa is odd and has no
// most-significant zero limb. Every operation leaves its result canonical, so equal values are
// equal field by field.
class DyadicNumber final {
 public:
  DyadicNumber() = default;

  // Finite inputs only; both zeros give zero.
  static DyadicNumber from_f64(double value);
  static DyadicNumber from_i64(int64_t value);

  int8_t sign() const { return sign_; }
  const std::vector<uint64_t>& limbs() const { return limbs_; }
  int64_t exponent() const { return exponent_; }
  bool is_zero() const { return sign_ == 0; }

  void add_assign(const DyadicNumber& other);
  void subtract_assign(const DyadicNumber& other);
  void negate() { sign_ = static_cast<int8_t>(-sign_); }
  // Exact division by two.
  void halve() {
    if (sign_ != 0) --exponent_;
  }

  std::strong_ordering cmp_magnitude(const DyadicNumber& other) const;
  std::strong_ordering operator<=>(const DyadicNumber& other) const;
  bool operator==(const DyadicNumber& other) const = default;

  // Nearest double, for tests and messages only.
  double to_f64() const;

 private:
  void add_signed(const DyadicNumber& other, int8_t other_sign);
  bool add_small(const DyadicNumber& other, int8_t other_sign);
  void normalize();

  int8_t sign_ = 0;
  std::vector<uint64_t> limbs_;
  int64_t exponent_ = 0;
};

}  // namespace kw::algorithms
