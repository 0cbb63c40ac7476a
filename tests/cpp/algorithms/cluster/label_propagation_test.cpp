// Label propagation and speaker-listener against plain versions over ordered maps: the same
// seeded draws must give the same labels.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <string>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_random.h"
#include "cluster_test_graph.h"

namespace kw::algorithms::label_propagation_test {
namespace {

using testing::communities;
using testing::EdgeList;
using testing::make_projection;

// Works on its own copy, renumbered in place, and returns signed ids so that they compare directly
// with a member's output.
std::vector<int64_t> numbered(std::vector<uint64_t> labels) {
  const AlgorithmExecutionContext context;
  EXPECT_TRUE(renumber_communities(labels, context));
  return {labels.begin(), labels.end()};
}

// Labels that share the highest count, in ascending order because the map is walked by key: {2: 3,
// 5: 1, 9: 3} gives {2, 9}. The order matters, since a seeded draw indexes into this list and a
// binary search runs over it. No counts give an empty list.
std::vector<uint64_t> ascending_best(const std::map<uint64_t, uint64_t>& counts) {
  uint64_t best = 0;
  for (const auto& [label, count] : counts) best = std::max(best, count);
  std::vector<uint64_t> out;
  for (const auto& [label, count] : counts) {
    if (count == best) out.push_back(label);
  }
  return out;
}

// Each new label is visible at once to the vertices visited later in the same round. The result
// depends on the exact sequence of draws, so adding, dropping or reordering one changes all that
// follow.
std::vector<int64_t> plain_label_propagation(const CommunityGraph& graph) {
  const uint64_t n = graph.vertex_count();
  std::vector<uint64_t> labels(n);
  std::iota(labels.begin(), labels.end(), uint64_t{0});
  std::vector<uint64_t> order = labels;
  SplitMix64 generator(0x4C4142454CULL);
  const auto best_of = [&](uint64_t v) {
    std::map<uint64_t, uint64_t> counts;
    // Counts adjacency entries and ignores their weight.
    for (const auto& [u, w] : graph.adjacency[v]) ++counts[labels[u]];
    return ascending_best(counts);
  };
  while (true) {
    // Shuffles from the last place down, n - 1 draws a round. The order carries over from the
    // round before and is not reset.
    for (uint64_t s = n; s >= 2; --s) std::swap(order[s - 1], order[generator.below(s)]);
    for (const uint64_t v : order) {
      const auto best = best_of(v);
      // Draws even when there is a single candidate, while a vertex without neighbours draws
      // nothing and keeps its label.
      if (!best.empty()) labels[v] = best[generator.below(best.size())];
    }
    // Checks again after the round, because a vertex visited early may have lost its majority to
    // later changes. Holding any one of the tied best labels is enough, and the check uses no
    // draws.
    bool stable = true;
    for (uint64_t i = 0; i < n && stable; ++i) {
      const auto best = best_of(i);
      if (!best.empty() && !std::binary_search(best.begin(), best.end(), labels[i])) {
        stable = false;
      }
    }
    if (stable) return numbered(labels);
  }
}

// Each vertex remembers how often it took each label, starting with its own once. `totals[v]`
// stays the sum of the counts in `memory[v]`, which the draw below relies on.
std::vector<int64_t> plain_speaker_listener(const CommunityGraph& graph) {
  const uint64_t n = graph.vertex_count();
  std::vector<std::map<uint64_t, uint64_t>> memory(n);
  std::vector<uint64_t> totals(n, 1);
  for (uint64_t v = 0; v < n; ++v) memory[v][v] = 1;
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  SplitMix64 generator(0x534C504101ULL);
  for (int iteration = 0; iteration < 100; ++iteration) {
    // For an empty graph n - 1 wraps to the largest value; the test n > 1 keeps the loop from
    // running then.
    for (uint64_t i = n - 1; n > 1 && i >= 1; --i) {
      std::swap(order[i], order[generator.below(i + 1)]);
    }
    for (const uint64_t v : order) {
      std::map<uint64_t, uint64_t> received;
      for (const auto& [u, w] : graph.adjacency[v]) {
        // Picks a label of speaker u in proportion to its count. With memory {3: 2, 7: 1} and
        // total 3, x = 0 or 1 gives label 3, and x = 2 becomes 0 after the subtraction and gives
        // label 7. Since x is below the sum of the counts, the walk ends at a label.
        uint64_t x = generator.below(totals[u]);
        for (const auto& [label, count] : memory[u]) {
          if (x < count) {
            ++received[label];
            break;
          }
          x -= count;
        }
      }
      if (received.empty()) continue;
      const auto candidates = ascending_best(received);
      // The listener's memory grows at once, so vertices later in this round already draw from it.
      ++memory[v][candidates[generator.below(candidates.size())]];
      ++totals[v];
    }
  }
  std::vector<uint64_t> labels(n);
  for (uint64_t v = 0; v < n; ++v) {
    std::optional<std::pair<uint64_t, uint64_t>> qualified;
    std::pair<uint64_t, uint64_t> overall{0, 0};
    bool have_overall = false;
    for (const auto& [label, count] : memory[v]) {
      // A label qualifies with at least a twentieth of the memory. After 100 rounds a vertex with
      // neighbours has total 101, so 6 qualifies (120 >= 101) and 5 does not (100 < 101). The
      // strict comparison keeps the smallest label on a tie.
      if (count * 20 >= totals[v] && (!qualified || count > qualified->second)) {
        qualified = {label, count};
      }
      if (!have_overall || count > overall.second) {
        overall = {label, count};
        have_overall = true;
      }
    }
    // Falls back to the most frequent label when memory is so scattered that none reaches the
    // share.
    labels[v] = qualified ? qualified->first : overall.first;
  }
  return numbered(labels);
}

EdgeList planted(uint64_t n, uint64_t m, uint64_t groups, uint64_t seed) {
  std::mt19937_64 rng(seed);
  EdgeList edges;
  for (uint64_t k = 0; k < m; ++k) {
    const uint64_t a = rng() % n;
    // In about eight of ten edges b has the same remainder as a modulo `groups`. With 600 vertices
    // in 6 groups, a = 14 has remainder 2, so b is one of 2, 8, 14 up to 596. The other edges go
    // to any vertex.
    const uint64_t b = rng() % 10 < 8 ? (rng() % (n / groups)) * groups + a % groups : rng() % n;
    edges.emplace_back(a, b % n);
  }
  return edges;
}

TEST(LabelPropagationTest, SameLabelsAsThePlainVersions) {
  struct Case {
    std::string name;
    uint64_t nodes;
    EdgeList edges;
  };
  const std::vector<Case> cases = {
      {"planted groups with repeats and loops", 600, planted(600, 3000, 6, 1)},
      {"sparse with isolated nodes", 500, planted(500, 300, 50, 2)},
      {"one dense group", 80, planted(80, 1500, 1, 3)},
  };
  for (const auto& c : cases) {
    const auto projection = make_projection(c.nodes, c.edges);
    const AlgorithmExecutionContext context;
    // Only the plain versions read this graph; the member is given the projection and its own
    // context.
    auto graph = build_community_graph(projection, context);
    ASSERT_TRUE(graph) << c.name;
    for (const auto& [index, plain] :
         {std::pair{kClusterLabelPropagation, &plain_label_propagation},
          std::pair{kClusterSpeakerListener, &plain_speaker_listener}}) {
      const AlgorithmExecutionContext run;
      auto out = execute_cluster_member(index, projection, run);
      ASSERT_TRUE(out) << c.name << ": " << out.error().fmt();
      EXPECT_EQ(communities(*out), plain(*graph)) << c.name << " member " << int{index};
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::label_propagation_test
