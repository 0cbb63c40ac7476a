// The two spectral/random-walk cluster bodies: leading-eigenvector bisection and Walktrap
// agglomeration, each taking at most 4,096 nodes.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

inline constexpr uint64_t kMaxDenseClusterNodes = 4096;

// Community number per node, groups numbered by their first member.
AlgoResult<std::vector<uint64_t>> leading_eigenvector_communities(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

// Community number per node of the best-modularity partition met while merging.
AlgoResult<std::vector<uint64_t>> walktrap_communities(const AlgorithmProjection& projection,
                                                       const AlgorithmExecutionContext& context);

// What a Walktrap merge cost reads of a community.
struct WalktrapCommunityView {
  const std::vector<double>* probabilities = nullptr;
  uint64_t size = 0;
};

// One 4-step random-walk distribution per source node; with `supports`, also each row's
// positions the last step reached, ascending: every nonzero entry among them.
AlgoResult<std::vector<std::vector<double>>> walktrap_transition_rows(
    const std::vector<std::set<uint64_t>>& neighbours, const std::vector<double>& degrees,
    const AlgorithmExecutionContext& context,
    std::vector<std::vector<uint32_t>>* supports = nullptr);

// The random-walk distance increase of merging `a` and `b`.
AlgoResult<double> walktrap_merge_cost(const WalktrapCommunityView& a,
                                       const WalktrapCommunityView& b,
                                       const std::vector<double>& degrees, uint64_t n);

// The distance sums of `walktrap_merge_cost` from each node to each later neighbour, node by
// node and neighbours ascending: the first candidates' sums, from the rows and supports of
// `walktrap_transition_rows`.
std::vector<double> walktrap_neighbour_distances(
    const std::vector<std::set<uint64_t>>& neighbours, const std::vector<double>& degrees,
    const std::vector<std::vector<double>>& rows,
    const std::vector<std::vector<uint32_t>>& supports);

AlgoResult<double> spectral_count_to_f64(uint64_t count);

// The simple undirected graph of the selection: no loops, parallels merged, direction ignored.
AlgoResult<std::vector<std::set<uint64_t>>> dense_neighbour_sets(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
