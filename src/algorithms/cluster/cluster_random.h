// The fixed-seed generator of the randomised cluster members: the published SplitMix64 step and
// an unbiased bounded draw.
#pragma once

#include <cstdint>

namespace kw::algorithms {

class SplitMix64 final {
 public:
  explicit SplitMix64(uint64_t state) : state_(state) {}

  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, m) for m >= 1; rejects the raw values below (2^64 - m) mod m.
  uint64_t below(uint64_t m) {
    const uint64_t threshold = (0 - m) % m;
    while (true) {
      const uint64_t value = next();
      if (value >= threshold) return value % m;
    }
  }

  // Uniform in [0, 1) from the top 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

}  // namespace kw::algorithms
