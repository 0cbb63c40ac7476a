// The order primitives every algorithm family sorts with: UUID byte order, the IEEE 754 total
// order of f64, sequence order, and the uniqueness check after a UUID sort.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "algorithms/framework/algorithm_error.h"

namespace kw::algorithms {

// Unsigned bytes from the first: a 128-bit big-endian comparison.
inline std::strong_ordering compare_uuid(const std::array<uint8_t, 16>& a,
                                         const std::array<uint8_t, 16>& b) {
  const int c = std::memcmp(a.data(), b.data(), 16);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The same order as `compare_uuid(a, b) < 0`, as two big-endian 64-bit comparisons: for hot
// checks over many UUIDs, where the library compare is not inlined.
inline bool uuid_bytes_less(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  uint64_t a_hi = 0;
  uint64_t b_hi = 0;
  std::memcpy(&a_hi, a.data(), 8);
  std::memcpy(&b_hi, b.data(), 8);
  if (a_hi != b_hi) {
    if constexpr (std::endian::native == std::endian::little) {
      a_hi = std::byteswap(a_hi);
      b_hi = std::byteswap(b_hi);
    }
    return a_hi < b_hi;
  }
  uint64_t a_lo = 0;
  uint64_t b_lo = 0;
  std::memcpy(&a_lo, a.data() + 8, 8);
  std::memcpy(&b_lo, b.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    a_lo = std::byteswap(a_lo);
    b_lo = std::byteswap(b_lo);
  }
  return a_lo < b_lo;
}

// Byte equality of two UUIDs as two 64-bit comparisons, for the same hot checks.
inline bool uuid_bytes_equal(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  uint64_t a_hi = 0;
  uint64_t b_hi = 0;
  uint64_t a_lo = 0;
  uint64_t b_lo = 0;
  std::memcpy(&a_hi, a.data(), 8);
  std::memcpy(&b_hi, b.data(), 8);
  std::memcpy(&a_lo, a.data() + 8, 8);
  std::memcpy(&b_lo, b.data() + 8, 8);
  return ((a_hi ^ b_hi) | (a_lo ^ b_lo)) == 0;
}

// -NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < +NaN.
inline int64_t total_order_key(double value) {
  auto bits = std::bit_cast<int64_t>(value);
  if (bits < 0) bits ^= INT64_C(0x7FFFFFFFFFFFFFFF);
  return bits;
}

inline std::strong_ordering compare_total_f64(double a, double b) {
  return total_order_key(a) <=> total_order_key(b);
}

// Element by element; a prefix sorts first.
template <typename T, typename Compare>
std::strong_ordering compare_sequence(std::span<const T> a, std::span<const T> b,
                                      Compare&& element_order) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const std::strong_ordering c = element_order(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// `key_order(a, b)` gives a strong ordering of two elements.
template <typename T, typename KeyOrder>
void sort_stable(std::vector<T>& list, KeyOrder&& key_order) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return key_order(a, b) < 0; });
}

template <typename T, typename KeyOrder>
void sort_unordered_ties(std::vector<T>& list, KeyOrder&& key_order) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key_order(a, b) < 0; });
}

// After a sort by `uuid_of`: two neighbours with one UUID fail with the algorithm's message.
template <typename T, typename UuidOf>
std::expected<void, AlgorithmError> reject_adjacent_duplicates(const std::vector<T>& sorted,
                                                               UuidOf&& uuid_of,
                                                               std::string_view message) {
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (compare_uuid(uuid_of(sorted[i - 1]), uuid_of(sorted[i])) == 0) {
      return std::unexpected(AlgorithmError::execution_failed(std::string(message)));
    }
  }
  return {};
}

}  // namespace kw::algorithms
