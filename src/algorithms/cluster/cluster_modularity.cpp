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
    labels[i] = i;
    queue.push_back(i);
    while (!queue.empty()) {
      const uint64_t v = queue.front();
      queue.pop_front();
      for (const auto& [w, weight] : adjacency[v]) {
        KW_TRY(cluster_step(context, step++));
        if (labels[w] != kUnvisited) continue;
        labels[w] = i;
        queue.push_back(w);
      }
    }
  }
  KW_TRY(renumber_communities(labels, context));
  return labels;
}

AlgoResult<double> partition_modularity(const CommunityAdjacency& adjacency,
                                        const std::vector<uint64_t>& labels,
                                        std::string_view display_name,
                                        const AlgorithmExecutionContext& context) {
  const uint64_t n = adjacency.size();
  std::vector<double> degree(n, 0.0);
  std::vector<double> internal(n, 0.0);
  std::vector<double> total(n, 0.0);
  double w_total = 0.0;
  uint64_t step = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& [k, w] : adjacency[i]) {
      KW_TRY(cluster_step(context, step++));
      degree[i] += w;
      if (labels[i] == labels[k]) internal[labels[i]] += w;
      w_total += w;
    }
    total[labels[i]] += degree[i];
  }
  if (w_total == 0.0) return 0.0;
  double q = -0.0;
  for (uint64_t c = 0; c < n; ++c) {
    q += internal[c] / w_total - (total[c] / w_total) * (total[c] / w_total);
  }
  if (!std::isfinite(q)) return std::unexpected(modularity_not_finite(display_name));
  return q;
}

}  // namespace kw::algorithms
