// Partition conductance: the weight leaving a partition over the smaller of its volume and the
// rest's.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

struct ConductanceEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
  double weight = 1.0;
};

using PartitionLabels = std::map<UuidBytes, std::string>;

// One (label, conductance) per partition, labels in byte order.
AlgoResult<std::vector<std::pair<std::string, double>>> partition_conductance(
    const std::vector<UuidBytes>& node_uuids, const std::vector<ConductanceEdge>& edges,
    bool directed, const PartitionLabels& labels, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
