// Exact binary fractions: sign × mantissa × 2^exponent, the number type of the matchings.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kw::algorithms {

// A mantissa's limbs, least significant first. Up to two limbs live inline, so the values of
// ordinary weights and their sums are copied without a heap allocation; longer lists move to
// the heap and stay there.
class LimbList final {
 public:
  LimbList() = default;
  LimbList(size_t count, uint64_t value) { resize(count, value); }
  LimbList(std::initializer_list<uint64_t> values) {
    for (uint64_t v : values) push_back(v);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t* data() { return on_heap_ ? heap_.data() : inline_; }
  const uint64_t* data() const { return on_heap_ ? heap_.data() : inline_; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  uint64_t operator[](size_t i) const { return data()[i]; }
  uint64_t back() const { return data()[size_ - 1]; }

  void resize(size_t count, uint64_t value = 0) {
    if (!on_heap_ && count <= kInline) {
      for (size_t i = size_; i < count; ++i) inline_[i] = value;
    } else {
      if (!on_heap_) {
        heap_.assign(inline_, inline_ + size_);
        on_heap_ = true;
      }
      heap_.resize(count, value);
    }
    size_ = count;
  }
  void push_back(uint64_t value) { resize(size_ + 1, value); }
  void pop_back() { resize(size_ - 1); }
  // Drops the `count` least significant limbs.
  void erase_front(size_t count) {
    uint64_t* d = data();
    for (size_t i = count; i < size_; ++i) d[i - count] = d[i];
    resize(size_ - count);
  }
  std::vector<uint64_t> to_vector() const { return {data(), data() + size_}; }

  bool operator==(const LimbList& other) const {
    if (size_ != other.size_) return false;
    for (size_t i = 0; i < size_; ++i) {
      if ((*this)[i] != other[i]) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kInline = 2;
  uint64_t inline_[kInline] = {0, 0};
  std::vector<uint64_t> heap_;
  size_t size_ = 0;
  bool on_heap_ = false;
};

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
  std::vector<uint64_t> limbs() const { return limbs_.to_vector(); }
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
  LimbList limbs_;
  int64_t exponent_ = 0;
};

}  // namespace kw::algorithms
