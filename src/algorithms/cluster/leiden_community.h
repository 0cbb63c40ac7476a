// Leiden's randomised choice among the refined communities a vertex may join.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/cluster/cluster_random.h"

namespace kw::algorithms {

// `candidates`: (refined label, gain) in ascending label order, at least one; the weight of a
// candidate is exp((gain - largest gain) / 0.01).
AlgoResult<uint64_t> sample_refinement_community(
    const std::vector<std::pair<uint64_t, double>>& candidates, SplitMix64& generator);

}  // namespace kw::algorithms
