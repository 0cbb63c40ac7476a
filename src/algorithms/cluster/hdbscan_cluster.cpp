// Density clustering of the selected nodes' vectors: mutual-reachability spanning tree,
// single-linkage hierarchy, condensed tree and excess-of-mass selection; sparse points are
// noise (-1).
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Used twice: as the neighbourhood size behind the core distances, and as the least size a side of
// a split needs to count as a cluster of its own.
constexpr uint64_t kMinClusterSize = 5;
constexpr uint64_t kHierarchyStride = 64;
// Stands for a missing child, which marks a linkage node as a single point, and for "no node
// picked yet" in the spanning tree loop.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

AlgorithmError distance_error() {
  return AlgorithmError::execution_failed("HDBSCAN distance is NaN or infinite");
}
AlgorithmError hierarchy_error() {
  return AlgorithmError::execution_failed("HDBSCAN reachability tree is not a valid hierarchy");
}

// One node of the binary merge tree. Indices 0 to n - 1 are the points themselves, with the
// defaults here; merges are appended after them, so a child's index is below its parent's.
struct LinkageNode {
  uint64_t left = kNone;
  uint64_t right = kNone;
  double distance = 0.0;
  uint64_t size = 1;
  // The smallest point position in the subtree. It orders children and final labels, independent
  // of the order of merging.
  uint64_t representative = 0;
};

// A cluster that survives while small groups drop off it. `root` indexes the linkage nodes,
// `children` indexes the cluster list, and `birth` is the lambda at which it split from its
// parent.
struct CondensedCluster {
  std::vector<uint64_t> children;
  uint64_t root = 0;
  uint64_t representative = 0;
  double birth = 0.0;
  double stability = 0.0;
};

// Spreads cancellation checks over the loops of label extraction: the first step and then every
// 64th reach the context, and one counter runs through all phases.
class HierarchySteps final {
 public:
  explicit HierarchySteps(const AlgorithmExecutionContext& context) : context_(context) {}
  AlgoStatus step() {
    if (count_++ % kHierarchyStride == 0) return context_.checkpoint();
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

// (weight by total order, smaller end, larger end), compared lexicographically.
bool key_less(double w1, uint64_t a1, uint64_t b1, double w2, uint64_t a2, uint64_t b2) {
  const auto c = compare_total_f64(w1, w2);
  if (c != 0) return c < 0;
  return std::tie(a1, b1) < std::tie(a2, b2);
}

// Adds the share of `count` points that leave the cluster at `lambda`: 3 points leaving at 2.0 a
// cluster born at 0.5 add 4.5. Counts stay below 2^32, so their conversion to double is exact.
AlgoStatus accumulate_stability(CondensedCluster& cluster, uint64_t count, double lambda) {
  if (count >= (uint64_t{1} << 32)) return std::unexpected(hierarchy_error());
  cluster.stability += static_cast<double>(count) * std::max(lambda - cluster.birth, 0.0);
  if (!std::isfinite(cluster.stability)) return std::unexpected(distance_error());
  return {};
}

}  // namespace

// Prim's algorithm over a full n by n distance matrix, so memory and time grow with the square of
// the node count. An empty projection gives an empty tree, and a single node gives one core
// distance and no edges.
AlgoResult<HdbscanTree> compute_reachability_mst(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  HdbscanTree tree;
  if (n == 0) return tree;
  if (projection.features.size() < n) {
    return std::unexpected(AlgorithmError::execution_failed("validated HDBSCAN vector is missing"));
  }
  std::vector<double> distance;
  try {
    distance.assign(n * n, 0.0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        AlgorithmError::execution_failed("HDBSCAN distance matrix allocation failed"));
  }
  const auto at = [&](uint64_t i, uint64_t j) -> double& { return distance[i * n + j]; };
  // The last row has no later partner, so n - 1 rows cover all the pairs; a single node still runs
  // one row and so reaches the checkpoint.
  const uint64_t rows = n == 1 ? 1 : n - 1;
  for (uint64_t f = 0; f < rows; ++f) {
    KW_TRY(context.checkpoint());
    const auto& x = projection.features[f];
    for (uint64_t k = f + 1; k < n; ++k) {
      const auto& y = projection.features[k];
      double sum = 0.0;
      for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        const double delta = x[i] - y[i];
        sum += delta * delta;
        // Tested after each term, so an overflow or NaN ends the run at once instead of spreading
        // into the core distances.
        if (!std::isfinite(sum)) return std::unexpected(distance_error());
      }
      const double d = std::sqrt(sum);
      if (!std::isfinite(d)) return std::unexpected(distance_error());
      at(f, k) = d;
      at(k, f) = d;
    }
  }
  tree.core.resize(n);
  // The row holds the point's zero distance to itself, so with 5 or more nodes index 4 is the
  // fourth nearest other point. With 3 nodes index 2 is the farthest one.
  const uint64_t core_position = std::min(n, kMinClusterSize) - 1;
  for (uint64_t i = 0; i < n; ++i) {
    // A copy, because nth_element reorders its range and the matrix is still needed for the
    // reachability distances.
    std::vector<double> row(distance.begin() + i * n, distance.begin() + (i + 1) * n);
    std::nth_element(row.begin(), row.begin() + core_position, row.end(),
                     [](double a, double b) { return compare_total_f64(a, b) < 0; });
    tree.core[i] = row[core_position];
    if (!std::isfinite(tree.core[i])) return std::unexpected(distance_error());
  }
  // Mutual reachability: a pair at distance 1 with core distances 2 and 3 counts as 3 apart, which
  // pushes sparse points away from dense ones.
  const auto reach = [&](uint64_t a, uint64_t b) {
    return std::max({at(a, b), tree.core[a], tree.core[b]});
  };
  std::vector<uint8_t> in_tree(n, 0);
  std::vector<double> best(n, 0.0);
  std::vector<uint64_t> parent(n, 0);
  in_tree[0] = 1;
  for (uint64_t l = 1; l < n; ++l) best[l] = reach(0, l);
  for (uint64_t round = 1; round < n; ++round) {
    KW_TRY(context.checkpoint());
    uint64_t pick = kNone;
    for (uint64_t k = 0; k < n; ++k) {
      if (in_tree[k]) continue;
      // Equal weights are decided by the edge's ends, so the tree is the same on every run even
      // when many distances tie.
      if (pick == kNone ||
          key_less(best[k], std::min(k, parent[k]), std::max(k, parent[k]), best[pick],
                   std::min(pick, parent[pick]), std::max(pick, parent[pick]))) {
        pick = k;
      }
    }
    if (pick == kNone) {
      return std::unexpected(
          AlgorithmError::execution_failed("HDBSCAN reachability graph is disconnected"));
    }
    if (!std::isfinite(best[pick])) return std::unexpected(distance_error());
    // The smaller end goes first, the form in which label extraction compares tied edges.
    tree.edges.push_back({std::min(pick, parent[pick]), std::max(pick, parent[pick]), best[pick]});
    in_tree[pick] = 1;
    // Only the new tree node can offer a better link, so comparing against it alone keeps `best`
    // and `parent` right for the nodes still outside.
    for (uint64_t l = 0; l < n; ++l) {
      if (in_tree[l]) continue;
      const double r = reach(pick, l);
      if (key_less(r, std::min(l, pick), std::max(l, pick), best[l], std::min(l, parent[l]),
                   std::max(l, parent[l]))) {
        best[l] = r;
        parent[l] = pick;
      }
    }
  }
  return tree;
}

// Sorts its own copy of the edges, builds the merge tree, condenses it, selects clusters and
// labels their points. The edges must form a spanning tree of the n points; with fewer than 5
// points all stay noise.
AlgoResult<std::vector<int64_t>> extract_hdbscan_labels(std::vector<HdbscanEdge> edges, uint64_t n,
                                                        const AlgorithmExecutionContext& context) {
  std::vector<int64_t> labels(n, -1);
  if (n < kMinClusterSize) return labels;
  // With n - 1 edges and the cycle test below, the edges can only form one tree over all points.
  if (edges.size() != n - 1 || n >= (uint64_t{1} << 32)) return std::unexpected(hierarchy_error());
  std::sort(edges.begin(), edges.end(), [](const HdbscanEdge& a, const HdbscanEdge& b) {
    return key_less(a.weight, a.first, a.second, b.weight, b.first, b.second);
  });
  HierarchySteps steps(context);
  std::vector<LinkageNode> nodes(n);
  for (uint64_t i = 0; i < n; ++i) nodes[i].representative = i;
  std::vector<uint64_t> set_parent(n);
  // The linkage node that stands for a set, current only at the set's root; look it up through
  // `find`.
  std::vector<uint64_t> set_node(n);
  for (uint64_t i = 0; i < n; ++i) set_parent[i] = set_node[i] = i;
  const auto find = [&](uint64_t i) {
    uint64_t root = i;
    while (set_parent[root] != root) root = set_parent[root];
    // Second pass: hangs the nodes on the path directly under the root, so later lookups are
    // short.
    while (set_parent[i] != root) {
      const uint64_t next = set_parent[i];
      set_parent[i] = root;
      i = next;
    }
    return root;
  };
  for (const HdbscanEdge& edge : edges) {
    KW_TRY(steps.step());
    if (edge.first >= n || edge.second >= n || !std::isfinite(edge.weight) || edge.weight < 0.0) {
      return std::unexpected(hierarchy_error());
    }
    const uint64_t ra = find(edge.first);
    const uint64_t rb = find(edge.second);
    if (ra == rb) return std::unexpected(hierarchy_error());
    uint64_t left = set_node[ra];
    uint64_t right = set_node[rb];
    // The side with the smaller representative goes left, which is why the merged node can take
    // the left one's representative.
    if (nodes[right].representative < nodes[left].representative) std::swap(left, right);
    LinkageNode merged;
    merged.left = left;
    merged.right = right;
    merged.distance = edge.weight;
    merged.size = nodes[left].size + nodes[right].size;
    merged.representative = nodes[left].representative;
    nodes.push_back(merged);
    const uint64_t low = std::min(ra, rb);
    set_parent[std::max(ra, rb)] = low;
    set_node[low] = nodes.size() - 1;
  }
  const uint64_t root = set_node[find(0)];
  if (nodes[root].size != n) return std::unexpected(hierarchy_error());

  // Bounds lambda where points coincide. A point leaves a given cluster once, so its stability
  // sums to at most n times the cap, half the largest double.
  const double cap = std::numeric_limits<double>::max() / (2.0 * static_cast<double>(n));
  const auto lambda = [&](const LinkageNode& node) {
    return node.distance == 0.0 ? cap : std::min(1.0 / node.distance, cap);
  };
  std::vector<CondensedCluster> clusters(1);
  clusters[0].root = root;
  clusters[0].representative = nodes[root].representative;
  // Pairs of a linkage node and the condensed cluster it belongs to; the explicit stack keeps
  // deep, chain-like trees off the call stack.
  std::vector<std::pair<uint64_t, uint64_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    KW_TRY(steps.step());
    const auto [p, c] = stack.back();
    stack.pop_back();
    const LinkageNode node = nodes[p];
    if (node.left == kNone && node.right == kNone) continue;
    if (node.left == kNone || node.right == kNone) return std::unexpected(hierarchy_error());
    if (!std::isfinite(node.distance) || node.distance < 0.0) {
      return std::unexpected(distance_error());
    }
    const double l = lambda(node);
    const uint64_t a = nodes[node.left].size;
    const uint64_t b = nodes[node.right].size;
    // A true split: all points leave the cluster at this lambda, and both sides start as new
    // clusters born there.
    if (a >= kMinClusterSize && b >= kMinClusterSize) {
      KW_TRY(accumulate_stability(clusters[c], node.size, l));
      const uint64_t left_cluster = clusters.size();
      clusters.push_back({{}, node.left, nodes[node.left].representative, l, 0.0});
      const uint64_t right_cluster = clusters.size();
      clusters.push_back({{}, node.right, nodes[node.right].representative, l, 0.0});
      clusters[c].children.push_back(left_cluster);
      clusters[c].children.push_back(right_cluster);
      stack.emplace_back(node.right, right_cluster);
      stack.emplace_back(node.left, left_cluster);
    } else if (a >= kMinClusterSize) {
      // The small side drops out and the large one carries on as the same cluster: when 12 points
      // part into 9 and 3, only the 3 are counted here.
      KW_TRY(accumulate_stability(clusters[c], b, l));
      stack.emplace_back(node.left, c);
    } else if (b >= kMinClusterSize) {
      KW_TRY(accumulate_stability(clusters[c], a, l));
      stack.emplace_back(node.right, c);
    } else {
      // Neither side is large enough, so the cluster ends and all its remaining points leave
      // together, as when 8 part into 4 and 4.
      KW_TRY(accumulate_stability(clusters[c], node.size, l));
    }
  }

  // Excess of mass: post-order best values, then the highest selected clusters.
  std::vector<uint8_t> selected(clusters.size(), 0);
  std::vector<double> best(clusters.size(), 0.0);
  std::vector<uint64_t> taken;
  // Starts below cluster 0, so the cluster of all points is never selected; data without a true
  // split stays noise throughout.
  for (const uint64_t top : clusters[0].children) {
    std::vector<std::pair<uint64_t, bool>> order = {{top, false}};
    while (!order.empty()) {
      const auto [c, expanded] = order.back();
      order.pop_back();
      if (!expanded) {
        KW_TRY(steps.step());
        // Goes back under its children, so it is met again only after their best values are known.
        order.emplace_back(c, true);
        const auto& children = clusters[c].children;
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          order.emplace_back(*it, false);
        }
        continue;
      }
      if (clusters[c].children.empty()) {
        selected[c] = 1;
        best[c] = clusters[c].stability;
        continue;
      }
      double sum = -0.0;
      for (const uint64_t child : clusters[c].children) sum += best[child];
      // A tie keeps the parent: stability 3 against children of 1 and 2 selects the parent, while
      // 2.5 leaves the choice to the children and passes 3 upward.
      selected[c] = clusters[c].stability >= sum ? 1 : 0;
      best[c] = std::max(clusters[c].stability, sum);
    }
    // Goes down from the top and stops at the first selected cluster, so taken clusters never
    // nest. Childless clusters are selected, so each branch ends in one.
    std::vector<uint64_t> walk = {top};
    while (!walk.empty()) {
      const uint64_t c = walk.back();
      walk.pop_back();
      if (selected[c]) {
        taken.push_back(c);
        continue;
      }
      const auto& children = clusters[c].children;
      for (auto it = children.rbegin(); it != children.rend(); ++it) walk.push_back(*it);
    }
  }
  std::sort(taken.begin(), taken.end(), [&](uint64_t a, uint64_t b) {
    return clusters[a].representative < clusters[b].representative;
  });
  for (uint64_t id = 0; id < taken.size(); ++id) {
    // Walks the whole linkage subtree, so points that dropped out while the cluster was condensed
    // get its label too.
    std::vector<uint64_t> visit = {clusters[taken[id]].root};
    while (!visit.empty()) {
      KW_TRY(steps.step());
      const uint64_t at = visit.back();
      visit.pop_back();
      const LinkageNode& node = nodes[at];
      if (node.left == kNone && node.right == kNone) {
        labels[at] = static_cast<int64_t>(id);
        continue;
      }
      if (node.left == kNone || node.right == kNone) return std::unexpected(hierarchy_error());
      visit.push_back(node.right);
      visit.push_back(node.left);
    }
  }
  return labels;
}

// Passes on only the edges, since their weights already include the core distances.
AlgoResult<AlgorithmOutput> run_hdbscan(const AlgorithmProjection& projection,
                                        const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(auto tree, compute_reachability_mst(projection, context));
  KW_ASSIGN_OR_RETURN(const auto labels,
                      extract_hdbscan_labels(std::move(tree.edges), projection.nodes.size(),
                                             context));
  return emit_vector_community_rows(projection, labels, kClusterHdbscan, context);
}

}  // namespace kw::algorithms
