// Divisive clustering: remove the edge of highest betweenness until none is left and keep the
// component partition of highest modularity on the full graph.
#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_modularity.h"

namespace kw::algorithms {

namespace {

// Repeatedly erases one edge from a shrinking working copy and tracks how the graph falls apart.
// Each round of run_girvan_newman seeds a map with the remaining edges, lets
// accumulate_betweenness fill it with one breadth-first search per source, removes the winner and
// relabels the components. Modularity is measured on the untouched full graph, so scores from
// different rounds stay comparable.
constexpr uint64_t kUnreached = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kGirvanNewmanName = "Girvan-Newman";

using PairMap = std::map<std::pair<uint64_t, uint64_t>, double>;

// Brandes' method by hop count; edge weights are ignored. The map must already hold each edge
// under its (smaller, larger) pair with score zero, since scores are only added to. Running from
// both ends of a pair counts it twice: on the path 0-1-2 both edges score 4, not 2, which leaves
// the ranking unchanged.
AlgoStatus accumulate_betweenness(const CommunityAdjacency& working, PairMap& betweenness,
                                  const AlgorithmExecutionContext& context) {
  const uint64_t n = working.size();
  uint64_t step = 0;
  std::vector<uint64_t> distance(n);
  std::vector<double> sigma(n);
  std::vector<double> delta(n);
  std::vector<std::vector<uint64_t>> predecessors(n);
  std::vector<uint64_t> stack;
  std::deque<uint64_t> queue;
  for (uint64_t s = 0; s < n; ++s) {
    KW_TRY(cluster_step(context, step++));
    std::fill(distance.begin(), distance.end(), kUnreached);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (auto& list : predecessors) list.clear();
    stack.clear();
    distance[s] = 0;
    sigma[s] = 1.0;
    queue.assign(1, s);
    while (!queue.empty()) {
      KW_TRY(cluster_step(context, step++));
      const uint64_t v = queue.front();
      queue.pop_front();
      // Nodes are stacked in order of non-decreasing distance, so the later unwinding starts with
      // the farthest and delta[w] is complete before it is shared out.
      stack.push_back(v);
      if (distance[v] == kUnreached) {
        return std::unexpected(failed("shortest-path depth exceeds platform range"));
      }
      const uint64_t d = distance[v] + 1;
      for (const auto& [w, weight] : working[v]) {
        KW_TRY(cluster_step(context, step++));
        if (distance[w] == kUnreached) {
          distance[w] = d;
          queue.push_back(w);
        }
        // Tested apart from discovery, so the path that found w counts as well as later ones of
        // equal length. In the square 0-1, 0-2, 1-3, 2-3, a search from 0 gives sigma[3] = 2.
        if (distance[w] == d) {
          sigma[w] += sigma[v];
          if (!std::isfinite(sigma[w])) {
            return std::unexpected(failed("shortest-path count is not finite"));
          }
          predecessors[w].push_back(v);
        }
      }
    }
    std::fill(delta.begin(), delta.end(), 0.0);
    while (!stack.empty()) {
      const uint64_t w = stack.back();
      stack.pop_back();
      for (const uint64_t v : predecessors[w]) {
        KW_TRY(cluster_step(context, step++));
        // Each predecessor takes the fraction of w's shortest paths that run through it. In that
        // square, edges 1-3 and 2-3 each receive (1/2) * (0 + 1) = 0.5.
        const double c = (sigma[v] / sigma[w]) * (delta[w] + 1.0);
        const auto it = betweenness.find({std::min(v, w), std::max(v, w)});
        if (it == betweenness.end()) {
          return std::unexpected(failed("shortest path references a missing edge"));
        }
        it->second += c;
        delta[v] += c;
        if (!std::isfinite(delta[v]) || !std::isfinite(it->second)) {
          return std::unexpected(failed("edge betweenness is not finite"));
        }
      }
    }
  }
  return {};
}

}  // namespace

AlgoResult<AlgorithmOutput> run_girvan_newman(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const CommunityGraph full, build_community_graph(projection, context));
  CommunityAdjacency working = full.adjacency;
  const uint64_t n = working.size();
  KW_ASSIGN_OR_RETURN(auto current, label_connected_components(working, context));
  auto best = current;
  KW_ASSIGN_OR_RETURN(double best_modularity,
                      partition_modularity(full.adjacency, current, kGirvanNewmanName, context));
  while (true) {
    bool any_edge = false;
    for (const auto& neighbours : working) any_edge = any_edge || !neighbours.empty();
    if (!any_edge) break;
    KW_TRY(context.checkpoint());
    PairMap betweenness;
    for (uint64_t i = 0; i < n; ++i) {
      for (const auto& [j, w] : working[i]) {
        if (i < j) betweenness.emplace(std::pair{i, j}, 0.0);
      }
    }
    KW_TRY(accumulate_betweenness(working, betweenness, context));
    // Self-loops are not seeded, so neighbours alone do not guarantee an entry; std::next below
    // needs at least one.
    if (betweenness.empty()) {
      return std::unexpected(failed("non-empty graph has no removable edge"));
    }
    auto chosen = betweenness.begin();
    for (auto it = std::next(betweenness.begin()); it != betweenness.end(); ++it) {
      const double diff = it->second - chosen->second;
      // The map iterates in ascending pair order, so scores within 1e-12 leave the smaller pair
      // chosen and the result is deterministic.
      if (diff > 1e-12 || (std::fabs(diff) <= 1e-12 && it->first < chosen->first)) chosen = it;
    }
    const auto [a, b] = chosen->first;
    // Both directions must go, or the search would still walk an edge that has no map entry.
    working[a].erase(b);
    working[b].erase(a);
    KW_ASSIGN_OR_RETURN(auto next, label_connected_components(working, context));
    // Removing an edge that lies on a cycle splits nothing, so the score cannot have changed.
    if (next == current) continue;
    KW_ASSIGN_OR_RETURN(const double q,
                        partition_modularity(full.adjacency, next, kGirvanNewmanName, context));
    // A near-tie keeps the earlier partition, which has fewer components.
    if (q > best_modularity + 1e-12) {
      best = next;
      best_modularity = q;
    }
    current = std::move(next);
  }
  return emit_community_rows(projection, best, kClusterGirvanNewman, context);
}

}  // namespace kw::algorithms
