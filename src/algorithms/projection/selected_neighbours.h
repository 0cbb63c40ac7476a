// Per selected node, the ascending distinct other selected nodes it is joined to.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// Indexed by node position; each list strictly ascending and without the node itself.
using NeighborLists = std::vector<std::vector<uint64_t>>;

// `symmetric`: an entry i -> j also makes i a neighbour of j (the undirected graph); otherwise
// each node lists only the neighbours of its own entries.
AlgoResult<NeighborLists> build_neighbor_lists(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context,
                                               bool symmetric);

}  // namespace kw::algorithms
