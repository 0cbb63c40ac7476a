// The partition labels modularity reads, kept with the adjacency state between calls while the
// projection and the node property files they were read from stay the same.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "algorithms/algorithm_projection.h"
#include "algorithms/node_property_projection.h"
#include "contract/error.h"
#include "exec/adjacency_map.h"

namespace kw::algorithms {

// `read_partition_column` over `projection`, answered from the state's kept copy when the
// projection is the one it was read for and every node property file has the identity, size
// and times it had then. Providers other than the engine's adjacency state read afresh.
Result<std::shared_ptr<const PartitionColumn>> kept_partition_column(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    const std::shared_ptr<const AlgorithmProjection>& projection, std::string_view property);

}  // namespace kw::algorithms
