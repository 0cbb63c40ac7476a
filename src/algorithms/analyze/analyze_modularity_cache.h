// What modularity reads besides the projection, kept with the adjacency state between calls:
// the partition labels while the projection and the node property files they were read from
// stay the same, and the projection's ranked edges for as long as the projection lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/analyze/modularity_score.h"
#include "algorithms/projection/node_property_projection.h"
#include "contract/error.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

struct ModularityInputs {
  std::shared_ptr<const PartitionColumn> partition;
  // None when the provider keeps nothing between calls.
  std::shared_ptr<ModularityEdgeSlot> edges;
};

// `read_partition_column` over `projection`, answered from the state's kept copy when the
// projection is the one it was read for and every node property file has the identity, size
// and times it had then; and the projection's edge slot. Providers other than the engine's
// adjacency state read afresh and keep nothing.
Result<ModularityInputs> kept_modularity_inputs(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    const std::shared_ptr<const AlgorithmProjection>& projection, std::string_view property);

}  // namespace kw::algorithms
