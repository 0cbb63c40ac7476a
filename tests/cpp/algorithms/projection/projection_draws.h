// Pseudo-random draws for the projection tests' graphs, the same on every run.
#pragma once

#include <cstdint>

namespace kw::algorithms::projection_draws {

// A value below `bound`, from the bits above `shift` of a linear congruential state.
struct Draws {
  uint32_t state;
  int shift = 8;
  uint32_t operator()(uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> shift) % bound;
  }
};

}  // namespace kw::algorithms::projection_draws
