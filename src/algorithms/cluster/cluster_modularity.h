// Connected-component labelling and full-graph modularity, shared by the divisive and the
// agglomerative modularity members.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms {

// Components numbered 0, 1, 2, ... in order of their smallest vertex.
AlgoResult<std::vector<uint64_t>> label_connected_components(
    const CommunityAdjacency& adjacency, const AlgorithmExecutionContext& context);

// Modularity (resolution 1) of `labels` over `adjacency`; 0.0 without edges.
AlgoResult<double> partition_modularity(const CommunityAdjacency& adjacency,
                                        const std::vector<uint64_t>& labels,
                                        std::string_view display_name,
                                        const AlgorithmExecutionContext& context);
AlgoResult<double> partition_modularity(const CommunityCsr& graph,
                                        const std::vector<uint64_t>& labels,
                                        std::string_view display_name,
                                        const AlgorithmExecutionContext& context);

// Modularity from each community's internal and total weight sums, taken in community order;
// 0.0 when `w_total` is 0.0.
AlgoResult<double> modularity_from_sums(const std::vector<double>& internal,
                                        const std::vector<double>& total, double w_total,
                                        std::string_view display_name);

AlgorithmError modularity_not_finite(std::string_view display_name);

}  // namespace kw::algorithms
