/*
 * Labels connected components by breadth-first search and scores a labelling by its modularity.
 * Both `partition_modularity` overloads wrap their graph's rows in a visitor and share one summing
 * pass, which gathers weight per community and hands the sums to `modularity_from_sums`. Labels
 * index those sums directly, so each must be below the vertex count; gaps are harmless, since an
 * empty community adds zero.
 */
#include "algorithms/cluster/cluster_modularity.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

namespace kw::algorithms {

AlgorithmError modularity_not_finite(std::string_view display_name) {
  return AlgorithmError::execution_failed(std::string(display_name) + " modularity is not finite");
}

AlgoResult<std::vector<uint64_t>> label_connected_components(
    const CommunityAdjacency& adjacency, const AlgorithmExecutionContext& context) {
  constexpr uint64_t kUnvisited = std::numeric_limits<uint64_t>::max();
  const uint64_t n = adjacency.size();
  std::vector<uint64_t> labels(n, kUnvisited);
  uint64_t step = 0;
  std::deque<uint64_t> queue;
  for (uint64_t i = 0; i < n; ++i) {
    KW_TRY(cluster_step(context, step++));
    if (labels[i] != kUnvisited) continue;
    // Vertices are tried in ascending order, so with symmetric adjacency the seed is the smallest
    // of its component.
    labels[i] = i;
    queue.push_back(i);
    while (!queue.empty()) {
      const uint64_t v = queue.front();
      queue.pop_front();
      for (const auto& [w, weight] : adjacency[v]) {
        KW_TRY(cluster_step(context, step++));
        if (labels[w] != kUnvisited) continue;
        // Labelled on entering the queue, not on leaving it, so no vertex is queued twice.
        labels[w] = i;
        queue.push_back(w);
      }
    }
  }
  // Seeds leave gaps: labels 0, 1, 0, 3 become 0, 1, 0, 2.
  KW_TRY(renumber_communities(labels, context));
  return labels;
}

namespace {

// `row(i, visit)` calls `visit(k, w)` for vertex i's entries in ascending k.
template <typename Rows>
AlgoResult<double> modularity_over(uint64_t n, const Rows& row,
                                   const std::vector<uint64_t>& labels,
                                   std::string_view display_name,
                                   const AlgorithmExecutionContext& context) {
  std::vector<double> degree(n, 0.0);
  std::vector<double> internal(n, 0.0);
  std::vector<double> total(n, 0.0);
  double w_total = 0.0;
  uint64_t step = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // The visitor cannot return from this function, so a failed checkpoint is kept here, turns the
    // row's remaining visits into no-ops and is passed on after the row.
    AlgoStatus status;
    row(i, [&](uint64_t k, double w) {
      if (!status) return;
      status = cluster_step(context, step++);
      if (!status) return;
      degree[i] += w;
      if (labels[i] == labels[k]) internal[labels[i]] += w;
      // An undirected edge is listed at both ends, so it counts twice here and, inside a
      // community, twice in `internal`; the ratios stay consistent.
      w_total += w;
    });
    KW_TRY(status);
    total[labels[i]] += degree[i];
  }
  return modularity_from_sums(internal, total, w_total, display_name);
}

}  // namespace

AlgoResult<double> modularity_from_sums(const std::vector<double>& internal,
                                        const std::vector<double>& total, double w_total,
                                        std::string_view display_name) {
  // Without this, a graph with no weight would divide zero by zero.
  if (w_total == 0.0) return 0.0;
  double q = -0.0;
  for (uint64_t c = 0; c < internal.size(); ++c) {
    // Two separate unit edges, each its own community: internal 2, total 2, `w_total` 4, so each
    // adds 0.5 - 0.25 and q is 0.5.
    q += internal[c] / w_total - (total[c] / w_total) * (total[c] / w_total);
  }
  // Infinite or NaN sums carry through to q, so one test at the end covers them.
  if (!std::isfinite(q)) return std::unexpected(modularity_not_finite(display_name));
  return q;
}

AlgoResult<double> partition_modularity(const CommunityAdjacency& adjacency,
                                        const std::vector<uint64_t>& labels,
                                        std::string_view display_name,
                                        const AlgorithmExecutionContext& context) {
  const auto row = [&](uint64_t i, const auto& visit) {
    for (const auto& [k, w] : adjacency[i]) visit(k, w);
  };
  return modularity_over(adjacency.size(), row, labels, display_name, context);
}

AlgoResult<double> partition_modularity(const CommunityCsr& graph,
                                        const std::vector<uint64_t>& labels,
                                        std::string_view display_name,
                                        const AlgorithmExecutionContext& context) {
  const auto row = [&](uint64_t i, const auto& visit) {
    for (uint64_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
      visit(graph.targets[e], graph.weights[e]);
    }
  };
  return modularity_over(graph.vertex_count(), row, labels, display_name, context);
}

}  // namespace kw::algorithms
