// The move choice of the maximum-cut local search: the largest strictly positive gain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace kw::algorithms {

// (position, gain) of the greatest gain above 0.0, the smaller position among equal gains; NaN
// and both zeros never take part, +infinity does. Nothing when no gain takes part.
std::optional<std::pair<uint64_t, double>> select_best_positive_gain(
    std::span<const double> gains);

}  // namespace kw::algorithms
