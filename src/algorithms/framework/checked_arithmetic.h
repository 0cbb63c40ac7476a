// Unsigned 64-bit arithmetic that reports overflow instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>

namespace kw::algorithms {

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t out;
  // The builtin returns true on overflow and leaves the wrapped sum in `out`, so `out` is handed
  // back only on the other path.
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  // UINT64_MAX can also be an exact sum, so a caller cannot tell a clamped result from a real one.
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace kw::algorithms
