// The bodies of the cluster members, one per catalogue position; each returns the family's
// `node_uuid`, `community_id` rows in projection node order.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

#define KW_CLUSTER_BODY(name)                                            \
  AlgoResult<AlgorithmOutput> name(const AlgorithmProjection& projection, \
                                   const AlgorithmExecutionContext& context)

KW_CLUSTER_BODY(run_louvain);
KW_CLUSTER_BODY(run_modularity_optimization);
KW_CLUSTER_BODY(run_leiden);
KW_CLUSTER_BODY(run_label_propagation);
KW_CLUSTER_BODY(run_speaker_listener);
KW_CLUSTER_BODY(run_girvan_newman);
KW_CLUSTER_BODY(run_fastgreedy);
KW_CLUSTER_BODY(run_infomap);
KW_CLUSTER_BODY(run_spinglass);
KW_CLUSTER_BODY(run_leading_eigenvector);
KW_CLUSTER_BODY(run_walktrap);
KW_CLUSTER_BODY(run_components);
KW_CLUSTER_BODY(run_strongly_connected);
KW_CLUSTER_BODY(run_biconnected);
KW_CLUSTER_BODY(run_k_means);
KW_CLUSTER_BODY(run_hdbscan);
KW_CLUSTER_BODY(run_approximate_max_k_cut);

#undef KW_CLUSTER_BODY

// The components of a projection of the same request, from its rows' ends alone: same ids, same
// checkpoints.
AlgoResult<AlgorithmOutput> run_components_over_ends(const ListedEdgeEnds& ends,
                                                     const AlgorithmExecutionContext& context);

// Louvain over a projection of the same request, from its rows' ends alone: same communities,
// same ids, same checkpoints.
AlgoResult<AlgorithmOutput> run_louvain_over_ends(const ListedEdgeEnds& ends,
                                                  const AlgorithmExecutionContext& context);

// Fastgreedy over a projection of both directions of the same request, from its rows' ends
// alone: same merges, same ids, same checkpoints.
AlgoResult<AlgorithmOutput> run_fastgreedy_over_ends(const ListedEdgeEnds& ends,
                                                     const AlgorithmExecutionContext& context);

// Each node's first block (blocks ordered by their ascending member lists), numbered by first
// appearance; nodes without a block get fresh ids.
AlgoResult<std::vector<uint64_t>> biconnected_component_labels(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

// Ten clusters over one vector per item; ids by first appearance.
AlgoResult<std::vector<int64_t>> k_means_labels(const std::vector<std::vector<double>>& items,
                                               const AlgorithmExecutionContext& context);

struct HdbscanEdge {
  uint64_t first = 0;  // first < second
  uint64_t second = 0;
  double weight = 0.0;
};

struct HdbscanTree {
  std::vector<double> core;  // core distance per point
  std::vector<HdbscanEdge> edges;
};

// Core distances and the minimum spanning tree of the mutual reachability graph.
AlgoResult<HdbscanTree> compute_reachability_mst(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context);

// -1 for noise, else the selected cluster's id (clusters ordered by smallest member).
AlgoResult<std::vector<int64_t>> extract_hdbscan_labels(std::vector<HdbscanEdge> edges, uint64_t n,
                                                        const AlgorithmExecutionContext& context);

// (2w)/T - (2 a_x a_y)/T^2, refusing a non-finite result.
AlgoResult<double> fastgreedy_merge_gain(double w, double a_x, double a_y, double total);

// What the map equation reads of the Infomap graph: distinct out-neighbours and the flow model.
struct InfomapGraphView {
  const std::vector<std::set<uint64_t>>* out = nullptr;
  bool directed = false;
};

// Two-level codelength in bits of `component` under `module`.
AlgoResult<double> infomap_codelength(const std::vector<uint64_t>& component,
                                      const InfomapGraphView& view,
                                      const std::vector<double>& flow,
                                      const std::vector<uint64_t>& module);

// Side 0 or 1 per node; at most 4,096 nodes.
AlgoResult<std::vector<uint64_t>> approximate_max_cut_sides(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

// Strongly connected component of every node, numbered by first appearance in node order.
AlgoResult<std::vector<uint64_t>> tarjan_strongly_connected_components(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
