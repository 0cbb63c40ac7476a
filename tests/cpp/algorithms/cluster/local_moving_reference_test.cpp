// The community members' local moving against a plain one that weighs every vertex on every
// pass and meets the communities in ascending order: the same labels and the same budget spent
// at any thread count, on graphs where moves are many and gains tie.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms::local_moving_reference_test {
namespace {

uint64_t multiples_below(uint64_t steps) {
  return (steps + kClusterCheckpointStride - 1) / kClusterCheckpointStride;
}

struct Plain {
  std::vector<uint64_t> labels;
  uint64_t checkpoints = 0;
};

Plain plain_local_moving(const CommunityCsr& g, std::vector<uint64_t> label) {
  const uint64_t n = g.vertex_count();
  Plain out;
  std::vector<double> strength(n, 0.0);
  double total = 0.0;
  for (uint64_t v = 0; v < n; ++v) {
    for (uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) strength[v] += g.weights[e];
    total += strength[v];
  }
  out.checkpoints += multiples_below(g.offsets[n]);
  std::vector<double> tot(n, 0.0);
  for (uint64_t v = 0; v < n; ++v) tot[label[v]] += strength[v];
  bool moved = total != 0.0;
  while (moved) {
    moved = false;
    uint64_t steps = 0;
    for (uint64_t v = 0; v < n; ++v) {
      const uint64_t own = label[v];
      tot[own] -= strength[v];
      std::map<uint64_t, double> met;
      for (uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        if (g.targets[e] != v) met[label[g.targets[e]]] += g.weights[e];
      }
      steps += g.offsets[v + 1] - g.offsets[v] + 1 + met.size();
      uint64_t best = own;
      double best_gain = 0.0;
      for (const auto& [c, w] : met) {
        const double gain = w - strength[v] * tot[c] / total;
        if (gain > best_gain + 1e-12) {
          best = c;
          best_gain = gain;
        }
      }
      label[v] = best;
      tot[best] += strength[v];
      moved = moved || best != own;
    }
    out.checkpoints += 1 + multiples_below(steps);
  }
  if (total != 0.0) {
    std::map<uint64_t, uint64_t> renamed;
    for (auto& l : label) l = renamed.try_emplace(l, renamed.size()).first->second;
    out.checkpoints += multiples_below(n);
  }
  out.labels = std::move(label);
  return out;
}

// Planted groups of `group` vertices, most pairs inside a group and a few across, symmetric
// rows ascending; `weight` gives each pair's weight and `loops` puts a self entry on every
// tenth vertex, as a condensed graph carries.
CommunityCsr planted(uint64_t n, uint64_t group, double inside, double across, uint64_t seed,
                     bool fractional, bool loops) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::vector<std::map<uint64_t, double>> rows(n);
  for (uint64_t a = 0; a < n; ++a) {
    if (loops && a % 10 == 0) rows[a][a] = fractional ? 0.25 + draw(random) : 2.0;
    for (uint64_t b = a + 1; b < n; ++b) {
      const bool same = a / group == b / group;
      if (draw(random) >= (same ? inside : across)) continue;
      const double w = fractional ? 0.1 + draw(random) : 1.0;
      rows[a][b] = w;
      rows[b][a] = w;
    }
  }
  return community_csr(rows);
}

// `pairs` pairs whose ends are drawn with weights falling as a power of their rank, so a few hubs
// meet most vertices and each of their moves shifts the totals many vertices weigh.
CommunityCsr skewed(uint64_t n, uint64_t pairs, uint64_t seed, bool fractional) {
  std::mt19937_64 random(seed);
  std::vector<double> rank_weight(n);
  for (uint64_t i = 0; i < n; ++i) rank_weight[i] = 1.0 / std::pow(static_cast<double>(i + 1), 0.8);
  std::discrete_distribution<uint64_t> end(rank_weight.begin(), rank_weight.end());
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::vector<std::map<uint64_t, double>> rows(n);
  for (uint64_t p = 0; p < pairs; ++p) {
    const uint64_t a = end(random);
    const uint64_t b = (end(random) * 7919 + 13) % n;
    if (a == b) continue;
    const double w = fractional ? 0.1 + draw(random) : 1.0;
    rows[a][b] += w;
    rows[b][a] = rows[a][b];
  }
  return community_csr(rows);
}

TEST(LocalMovingReferenceTest, SameLabelsAndBudgetAsThePlainPasses) {
  struct Case {
    std::string name;
    CommunityCsr graph;
    bool start_in_pairs;
  };
  const std::vector<Case> cases = {
      {"unit weights, many ties", planted(1500, 25, 0.3, 0.004, 1, false, false), false},
      {"fractional weights and loops", planted(1500, 25, 0.3, 0.004, 2, true, true), false},
      {"weak groups, long moving", planted(4000, 40, 0.08, 0.01, 3, false, true), false},
      {"started from pairs", planted(1200, 30, 0.25, 0.006, 4, true, false), true},
      {"no edges", planted(50, 5, 0.0, 0.0, 5, false, false), false},
      {"skewed degrees, unit weights", skewed(3000, 20000, 6, false), false},
      {"skewed degrees, fractional weights", skewed(3000, 20000, 7, true), false},
  };
  for (const auto& c : cases) {
    const uint64_t n = c.graph.vertex_count();
    std::vector<uint64_t> start(n);
    for (uint64_t v = 0; v < n; ++v) start[v] = c.start_in_pairs ? v / 2 * 2 : v;
    const Plain plain = plain_local_moving(c.graph, start);
    // On several threads too, blocks of the order worked out ahead at once.
    for (const size_t threads : {1, 2, 5, 7}) {
      AlgorithmExecutionContext context;
      context.set_threads(threads);
      const auto labels = run_local_moving(
          c.graph, c.start_in_pairs ? std::optional(start) : std::nullopt, "Louvain", context);
      ASSERT_TRUE(labels) << c.name << " on " << threads;
      EXPECT_EQ(*labels, plain.labels) << c.name << " on " << threads;
      EXPECT_EQ(context.iterations_used(), plain.checkpoints) << c.name << " on " << threads;
    }
  }
}

// Vertex 0 meets three communities, the second's gain above the first's by about the tolerance,
// `ulps` units of a unit weight away from it; self entries keep the two neighbours' strengths
// equal, so the gap is the link weights' own.
CommunityCsr tolerance_gap(int ulps, bool larger_first) {
  const double low = 1.0;
  const double high = low + 1e-12 + ulps * 0x1p-52;
  const double first = larger_first ? high : low;
  const double second = larger_first ? low : high;
  std::vector<std::map<uint64_t, double>> rows(4);
  const auto pair = [&](uint64_t a, uint64_t b, double w) {
    rows[a][b] = w;
    rows[b][a] = w;
  };
  pair(0, 1, first);
  pair(0, 2, second);
  pair(0, 3, 0.1);
  rows[1][1] = 5.0 + (second - first);
  rows[2][2] = 5.0;
  rows[3][3] = 3.0;
  return community_csr(rows);
}

TEST(LocalMovingReferenceTest, ChoicesAtTheToleranceAreTheDividedOnes) {
  for (const bool larger_first : {false, true}) {
    for (int ulps = -4; ulps <= 4; ++ulps) {
      const CommunityCsr graph = tolerance_gap(ulps, larger_first);
      std::vector<uint64_t> start(graph.vertex_count());
      for (uint64_t v = 0; v < start.size(); ++v) start[v] = v;
      const Plain plain = plain_local_moving(graph, start);
      AlgorithmExecutionContext context;
      const auto labels = run_local_moving(graph, std::nullopt, "Louvain", context);
      ASSERT_TRUE(labels) << ulps << " " << larger_first;
      EXPECT_EQ(*labels, plain.labels) << ulps << " " << larger_first;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::local_moving_reference_test
