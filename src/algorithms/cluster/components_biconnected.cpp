// Blocks of the underlying simple graph by the edge-stack depth-first search; every node is
// reported in its first block.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Reduces the entries to distinct undirected pairs, then searches depth-first with an explicit
// frame stack while a second stack holds the edges not yet assigned to a block. When a subtree
// cannot reach above its parent, its edges are popped as one block. The blocks are sorted, each
// node takes the index of the first one holding it, nodes without an edge get indices of their
// own, and the result is renumbered. This constant marks an undiscovered node, a root's missing
// parent and a node without a block.
constexpr uint64_t kBiconnectedUnset = std::numeric_limits<uint64_t>::max();

// One counter for the whole call; a checkpoint before every step on the stride.
struct Steps {
  const AlgorithmExecutionContext& context;
  uint64_t count = 0;

  AlgoStatus take() {
    KW_TRY(cluster_step(context, count));
    // Stays at the maximum instead of wrapping to 0.
    if (count != kBiconnectedUnset) ++count;
    return {};
  }
};

}  // namespace

AlgoResult<std::vector<uint64_t>> biconnected_component_labels(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t n = projection.nodes.size();
  Steps steps{context};
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t i = 0; i < n; ++i) {
    for (const ProjectedEdge& entry : projection.neighbours_at(i)) {
      KW_TRY(steps.take());
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_target(projection, entry));
      // Drops self-loops and folds both directions and repeats into one pair. The search relies on
      // this: a second edge to the parent would be skipped as the tree edge.
      if (i != j) pairs.emplace(std::min(i, j), std::max(i, j));
    }
  }
  std::vector<std::vector<uint64_t>> adjacency(n);
  for (const auto& [u, v] : pairs) {
    adjacency[u].push_back(v);
    adjacency[v].push_back(u);
  }
  for (auto& list : adjacency) std::sort(list.begin(), list.end());

  std::vector<uint64_t> discovery(n, kBiconnectedUnset);
  std::vector<uint64_t> low(n, 0);
  std::vector<uint64_t> parent(n, kBiconnectedUnset);
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  std::vector<std::pair<uint64_t, uint64_t>> edge_stack;
  std::vector<std::vector<uint64_t>> blocks;
  uint64_t next_index = 0;
  // Opens a frame for v, standing in for a recursive call. Growing `frames` can move its elements,
  // so references into it must not be used afterwards.
  const auto discover = [&](uint64_t v) -> AlgoStatus {
    if (next_index == kBiconnectedUnset) {
      return std::unexpected(failed("biconnected discovery index exceeds the index range"));
    }
    discovery[v] = low[v] = next_index++;
    frames.emplace_back(v, 0);
    return {};
  };
  for (uint64_t root = 0; root < n; ++root) {
    if (discovery[root] != kBiconnectedUnset) continue;
    KW_TRY(discover(root));
    while (!frames.empty()) {
      KW_TRY(steps.take());
      auto& [v, k] = frames.back();
      if (k < adjacency[v].size()) {
        // k advances before discover() can invalidate it, so the frame resumes at the next
        // neighbour.
        const uint64_t w = adjacency[v][k++];
        const uint64_t from = v;
        if (discovery[w] == kBiconnectedUnset) {
          parent[w] = from;
          edge_stack.emplace_back(from, w);
          KW_TRY(discover(w));
        } else if ((parent[from] == kBiconnectedUnset || w != parent[from]) &&
                   discovery[w] < discovery[from]) {
          low[from] = std::min(low[from], discovery[w]);
          edge_stack.emplace_back(from, w);
        }
        continue;
      }
      // Copied because `v` refers into the frame about to be popped.
      const uint64_t done = v;
      frames.pop_back();
      const uint64_t p = parent[done];
      if (p == kBiconnectedUnset) continue;
      low[p] = std::min(low[p], low[done]);
      // A low value below the parent's index means the subtree reaches above p and its block is
      // still open. On the path 0-1-2, node 2 ends with low 2 against index 1 and closes {1, 2};
      // in a triangle it ends with low 0 and closes nothing yet.
      if (low[done] < discovery[p]) continue;
      std::vector<uint64_t> block;
      while (true) {
        KW_TRY(steps.take());
        if (edge_stack.empty()) return std::unexpected(failed("biconnected edge stack underflow"));
        const auto [a, b] = edge_stack.back();
        edge_stack.pop_back();
        block.push_back(a);
        block.push_back(b);
        // The tree edge (p, done) was stacked before all edges of the subtree, so it ends the
        // block. p stays available to other blocks and may appear in several.
        if (a == p && b == done) break;
      }
      std::sort(block.begin(), block.end());
      block.erase(std::unique(block.begin(), block.end()), block.end());
      blocks.push_back(std::move(block));
    }
    // A root has the smallest index of its tree, so each of its children closes a block and no
    // edge may remain for the next root.
    if (!edge_stack.empty()) {
      return std::unexpected(failed("biconnected edge stack was not exhausted"));
    }
  }
  // Ordering by node positions makes the first block independent of the order the search closed
  // them: for the path 0-1-2, {1, 2} closes first but {0, 1} gets index 0, which node 1 takes.
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    return compare_sequence<uint64_t>(a, b, [](uint64_t x, uint64_t y) { return x <=> y; }) < 0;
  });
  std::vector<uint64_t> primary(n, kBiconnectedUnset);
  for (uint64_t q = 0; q < blocks.size(); ++q) {
    for (const uint64_t x : blocks[q]) {
      KW_TRY(steps.take());
      if (x >= n) return std::unexpected(failed("biconnected block contains an invalid node"));
      if (primary[x] == kBiconnectedUnset) primary[x] = q;
    }
  }
  // Numbering on from the block count keeps isolated nodes apart from every block: with two blocks
  // they get 2, 3 and so on.
  uint64_t fresh = blocks.size();
  for (uint64_t i = 0; i < n; ++i) {
    KW_TRY(steps.take());
    if (primary[i] != kBiconnectedUnset) continue;
    if (fresh == kBiconnectedUnset) {
      return std::unexpected(failed("biconnected primary count exceeds the index range"));
    }
    primary[i] = fresh++;
  }
  // These indices can have gaps, as a block may be no node's first: on the path 0-2-3-1 the blocks
  // are {0, 2}, {1, 3}, {2, 3}, and no node takes the last.
  std::vector<uint64_t> labels = primary;
  KW_TRY(renumber_communities(labels, context));
  return labels;
}

AlgoResult<AlgorithmOutput> run_biconnected(const AlgorithmProjection& projection,
                                            const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto labels, biconnected_component_labels(projection, context));
  return emit_community_rows(projection, labels, kClusterBiconnected, context);
}

}  // namespace kw::algorithms
