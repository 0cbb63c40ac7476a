// Leiden: Louvain's local moving followed by a randomised refinement of every community into
// well-connected parts, condensing by the refined partition.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_random.h"
#include "algorithms/cluster/leiden_community.h"

namespace kw::algorithms {

namespace {

// The seed is fixed and run_leiden builds its generator from it on entry, so the same graph draws
// the same numbers on each run.
constexpr uint64_t kLeidenSeed = 0x4C454944454EULL;

}  // namespace

// Draws one candidate by weight: gains 0.50 and 0.48 weigh 1 and exp(-2), about 0.135, so the
// first takes about 88 draws in 100. An empty list leaves the total at zero and is refused below.
AlgoResult<uint64_t> sample_refinement_community(
    const std::vector<std::pair<uint64_t, double>>& candidates, SplitMix64& generator) {
  double g_max = -std::numeric_limits<double>::infinity();
  for (const auto& [label, gain] : candidates) {
    // Measuring from the largest gain keeps the exponents at or below zero, so no weight exceeds 1
    // however large the gains are.
    if (!std::isnan(gain) && gain > g_max) g_max = gain;
  }
  std::vector<double> weights;
  weights.reserve(candidates.size());
  double total = -0.0;
  for (const auto& [label, gain] : candidates) {
    weights.push_back(std::exp((gain - g_max) / 0.01));
    total += weights.back();
  }
  // The negated range also refuses a NaN total, which fails both comparisons.
  if (!(total > 0.0 && total < std::numeric_limits<double>::infinity())) {
    return std::unexpected(failed("Leiden refinement probability is not finite"));
  }
  double t = total * generator.unit();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (t < weights[i]) return candidates[i].first;
    t -= weights[i];
  }
  // Rounding in the subtractions can leave t at or above the last weight; the last candidate then
  // takes the draw.
  return candidates.back().first;
}

AlgoResult<AlgorithmOutput> run_leiden(const AlgorithmProjection& projection,
                                       const AlgorithmExecutionContext& context) {
  SplitMix64 generator(kLeidenSeed);
  KW_ASSIGN_OR_RETURN(CommunityCsr graph, build_community_csr(projection, context));
  // Each first-level vertex's vertex at the current level.
  std::vector<uint64_t> level_of(projection.nodes.size());
  for (uint64_t i = 0; i < level_of.size(); ++i) level_of[i] = i;
  // Link weights by refined community, gathered densely and read in ascending order.
  std::vector<double> link_weight;
  std::vector<uint8_t> linked;
  std::vector<uint64_t> touched;
  std::optional<std::vector<uint64_t>> start;
  while (true) {
    // The first round has no start, so each vertex begins alone; later rounds resume from the
    // communities already found, carried over to the condensed vertices.
    KW_ASSIGN_OR_RETURN(const auto partition, run_local_moving(graph, start, "Leiden", context));
    const uint64_t n = graph.vertex_count();
    std::vector<uint64_t> refined(n);
    for (uint64_t v = 0; v < n; ++v) refined[v] = v;
    std::vector<double> strength(n, 0.0);
    double total = 0.0;
    uint64_t step = 0;
    for (uint64_t v = 0; v < n; ++v) {
      for (uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        KW_TRY(cluster_step(context, step++));
        strength[v] += graph.weights[e];
      }
      total += strength[v];
    }
    if (!std::isfinite(total)) {
      return std::unexpected(failed("Leiden total edge weight is not finite"));
    }
    // With no edge weight the quotients below would divide by zero. Refined then keeps one label
    // per vertex, which ends the loop.
    if (total != 0.0) {
      std::vector<double> community_total(n, 0.0);
      for (uint64_t v = 0; v < n; ++v) community_total[partition[v]] += strength[v];
      std::vector<double> refined_total = strength;
      std::vector<uint64_t> refined_size(n, 1);
      link_weight.assign(n, 0.0);
      linked.assign(n, 0);
      for (uint64_t v = 0; v < n; ++v) {
        KW_TRY(cluster_step(context, step++));
        // Only a vertex still alone in its part may move: once another has joined it, taking it
        // away could leave that part unconnected.
        if (refined_size[refined[v]] != 1 || strength[v] == 0.0) continue;
        const uint64_t c = partition[v];
        double inside = 0.0;
        touched.clear();
        for (uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
          KW_TRY(cluster_step(context, step++));
          const uint64_t u = graph.targets[e];
          if (u == v || partition[u] != c) continue;
          const double w = graph.weights[e];
          inside += w;
          if (refined[u] != refined[v]) {
            // A flag, not a nonzero weight, marks a part as met, so one linked by zero weight is
            // still listed just once.
            if (!linked[refined[u]]) {
              linked[refined[u]] = 1;
              touched.push_back(refined[u]);
            }
            link_weight[refined[u]] += w;
          }
        }
        std::sort(touched.begin(), touched.end());
        std::vector<std::pair<uint64_t, double>> links;
        links.reserve(touched.size());
        for (const uint64_t r : touched) {
          links.emplace_back(r, link_weight[r]);
          link_weight[r] = 0.0;
          linked[r] = 0;
        }
        // A vertex linked to the rest of its community more weakly than expected stays alone. With
        // strength 2, community total 8 and total 20, it needs links of about 6 * 2 / 20 = 0.6.
        if (((community_total[c] - strength[v]) * strength[v]) / total > inside + 1e-12) continue;
        std::vector<std::pair<uint64_t, double>> candidates;
        for (const auto& [r, w_r] : links) {
          KW_TRY(cluster_step(context, step++));
          // The vertex is alone in its own part, so refined_total[r] never includes its strength.
          const double gain = w_r - (strength[v] * refined_total[r]) / total;
          if (!std::isfinite(gain)) {
            return std::unexpected(failed("Leiden refinement gain is not finite"));
          }
          if (gain > 1e-12) candidates.emplace_back(r, gain);
        }
        if (candidates.empty()) continue;
        KW_ASSIGN_OR_RETURN(const uint64_t chosen,
                            sample_refinement_community(candidates, generator));
        const uint64_t own = refined[v];
        refined[v] = chosen;
        refined_total[own] -= strength[v];
        refined_total[chosen] += strength[v];
        refined_size[own] = 0;
        refined_size[chosen] += 1;
      }
      KW_TRY(renumber_communities(refined, context));
    }
    uint64_t q = 0;
    // The largest label plus one is the number of parts only because the labels have no gaps here.
    for (const uint64_t r : refined) q = std::max(q, r + 1);
    // Nothing merged, so condensing would not shrink the graph and the loop would not end. The
    // answer is the local-moving partition, not the refined one.
    if (q == n) {
      std::vector<uint64_t> result(projection.nodes.size(), 0);
      for (uint64_t m = 0; m < result.size(); ++m) {
        KW_TRY(cluster_step(context, m));
        result[m] = partition[level_of[m]];
      }
      KW_TRY(renumber_communities(result, context));
      return emit_community_rows(projection, result, kClusterLeiden, context);
    }
    std::vector<uint64_t> next_start(q, 0);
    for (uint64_t j = 0; j < n; ++j) {
      KW_TRY(cluster_step(context, j));
      // Vertices merge only within one community of the partition, so all members of a part write
      // the same value here.
      next_start[refined[j]] = partition[j];
    }
    KW_TRY(renumber_communities(next_start, context));
    KW_ASSIGN_OR_RETURN(graph, condense_community_csr(graph, refined, q, context));
    // A first-level vertex at level vertex 3 moves to 1 when refined[3] is 1. This must follow
    // each condensing, or the final lookup would index the wrong level.
    for (uint64_t& v : level_of) v = refined[v];
    start = std::move(next_start);
  }
}

}  // namespace kw::algorithms
