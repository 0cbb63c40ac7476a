/*
 * Finds the longest path of a directed acyclic graph, by edge count or by summed weight, with ties
 * going to the path that is smallest in node order. Nodes are taken in topological order, and each
 * one offers its finished path, extended by one arc, to its successors. Paths are stored as
 * predecessor links instead of lists, so an extension costs constant time and only ties need a
 * walk up the links. A cycle shows up as nodes that never become ready and is reported as an
 * error.
 */
#include "algorithms/structure/dag_longest_path.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <queue>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

constexpr uint32_t kNoNode = UINT32_MAX;

// The best path of every taken node as a forest of predecessor links: the path of v is the
// chain from root[v] down to v, `depth[v]` nodes long.
struct PathForest {
  std::vector<uint32_t> pred;
  std::vector<uint32_t> root;
  std::vector<uint64_t> depth;

  explicit PathForest(uint32_t n) : pred(n, kNoNode), root(n), depth(n, 1) {
    for (uint32_t v = 0; v < n; ++v) root[v] = v;
  }

  // Path order of path(a) + tail and path(b) + tail (tail empty when `tail` is kNoNode). Node
  // numbers follow UUID order, so numbers compare as UUIDs do.
  std::strong_ordering compare(uint32_t a, uint32_t b, uint32_t tail) const {
    // The same path with the same tail; this also keeps a node from being compared with itself
    // below.
    if (a == b) return std::strong_ordering::equal;
    if (root[a] != root[b]) return root[a] <=> root[b];
    // Same first node: lift the deeper end to the other's depth, remembering the node just
    // below the meeting level on the deeper side.
    uint32_t x = a;
    uint32_t y = b;
    uint32_t below_x = kNoNode;
    uint32_t below_y = kNoNode;
    while (depth[x] > depth[y]) {
      below_x = x;
      x = pred[x];
    }
    while (depth[y] > depth[x]) {
      below_y = y;
      y = pred[y];
    }
    if (x == y) {
      // One path is a prefix of the other; the next element decides against the tail.
      if (below_x != kNoNode) {
        if (tail == kNoNode) return std::strong_ordering::greater;
        return below_x <=> tail;
      }
      if (tail == kNoNode) return std::strong_ordering::less;
      return tail <=> below_y;
    }
    // Both ends are now at equal depth under one root but on different nodes, so climbing in step
    // reaches a shared parent before either leaves its root. x and y are then the first elements
    // that differ. For paths 0, 1, 4 and 0, 2 the lift takes 4 up to 1, and 1 against 2 decides.
    while (pred[x] != pred[y]) {
      x = pred[x];
      y = pred[y];
    }
    return x <=> y;
  }
};

AlgorithmError dag_failed(bool weighted, std::string_view what) {
  return member_failure(weighted ? "dag_longest_path_weighted" : "dag_longest_path", what);
}

}  // namespace

AlgoResult<LongestDagPath> compute_dag_longest_path(std::span<const UuidBytes> nodes,
                                                    std::span<const UuidTriple> edges,
                                                    bool weighted,
                                                    const AlgorithmExecutionContext& context) {
  const std::string_view member = weighted ? "dag_longest_path_weighted" : "dag_longest_path";
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  // The output is a single row whatever the graph, so the row limit can be tested before any
  // indexing.
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, member, steps);
  if (!index) return std::unexpected(std::move(index).error());
  if (weighted) {
    // Only weighted runs read the weights as costs, so only they reject infinities and NaN.
    for (const auto& e : edges) {
      if (!std::isfinite(e.weight)) {
        return std::unexpected(dag_failed(true, "edge weights must be finite"));
      }
    }
  }
  auto indexed = index_edges(*index, edges, false, member, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const uint32_t n = static_cast<uint32_t>(index->size());

  // Successors with parallel edges merged, keeping the largest weight.
  std::vector<IndexedEdge> arcs = std::move(*indexed);
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  // Among parallel arcs the heaviest sorts first, and unique keeps the first of each run, so the
  // order of these two steps must stay.
  std::ranges::sort(arcs, [](const IndexedEdge& a, const IndexedEdge& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    return compare_total_f64(a.weight, b.weight) > 0;
  });
  const auto [first, last] = std::ranges::unique(
      arcs, [](const IndexedEdge& a, const IndexedEdge& b) {
        return a.source == b.source && a.target == b.target;
      });
  arcs.erase(first, last);
  // Counts go one slot to the right, so that after the running sum the arcs of v lie at offsets[v]
  // up to offsets[v + 1]. With three nodes, two arcs out of node 0 and one out of node 1, the
  // counts 0, 2, 1, 0 become 0, 2, 3, 3. indegree counts merged arcs too, matching the one
  // decrement per arc below.
  std::vector<uint64_t> offsets(n + 1, 0);
  std::vector<uint64_t> indegree(n, 0);
  for (const auto& a : arcs) {
    ++offsets[a.source + 1];
    ++indegree[a.target];
  }
  for (uint32_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];

  PathForest forest(n);
  std::vector<uint64_t> hops(n, 0);
  // Every node starts as a path of its own with cost 0, so a path may begin anywhere. If the only
  // arc into w offers -3, w keeps its own path.
  std::vector<double> cost(n, 0.0);
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (uint32_t v = 0; v < n; ++v) {
    if (indegree[v] == 0) ready.push(v);
  }
  uint64_t processed = 0;
  while (!ready.empty()) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    // v has no open incoming arcs, so its value and path are final. Links therefore lead only to
    // finished nodes, and a stored path does not change later.
    const uint32_t v = ready.top();
    ready.pop();
    ++processed;
    for (uint64_t i = offsets[v]; i < offsets[v + 1]; ++i) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      const uint32_t w = arcs[i].target;
      std::strong_ordering value_order = std::strong_ordering::equal;
      double candidate_cost = 0.0;
      uint64_t candidate_hops = 0;
      if (weighted) {
        candidate_cost = arcs[i].weight + cost[v];
        // Finite weights can still add up to infinity, which would spoil later comparisons.
        if (!std::isfinite(candidate_cost)) {
          return std::unexpected(dag_failed(true, "accumulated cost must be finite"));
        }
        value_order = compare_total_f64(candidate_cost, cost[w]);
      } else {
        if (hops[v] == UINT64_MAX) {
          return std::unexpected(dag_failed(false, "hop count exceeds supported range"));
        }
        candidate_hops = hops[v] + 1;
        value_order = candidate_hops <=> hops[w];
      }
      // The candidate path(v) + w against w's path: path(pred) + w, or w alone.
      const bool take =
          value_order > 0 ||
          (value_order == 0 && (forest.pred[w] == kNoNode
                                    ? forest.root[v] < w
                                    : forest.compare(v, forest.pred[w], w) < 0));
      if (take) {
        forest.pred[w] = v;
        forest.root[w] = forest.root[v];
        forest.depth[w] = forest.depth[v] + 1;
        hops[w] = candidate_hops;
        cost[w] = candidate_cost;
      }
      // Tested before the decrement, as an unsigned 0 would wrap round to a huge count.
      if (indegree[w] == 0) return std::unexpected(dag_failed(weighted, "indegree underflow"));
      if (--indegree[w] == 0) ready.push(w);
    }
  }
  // Nodes on a cycle, or reachable from one, keep an open incoming arc and are never pushed, so
  // the count falls short.
  if (processed != n) {
    return std::unexpected(dag_failed(weighted, "requires a directed acyclic graph"));
  }
  LongestDagPath result;
  // An empty graph is no error: it gives the default result, and execute still writes one row.
  if (n == 0) return result;
  uint32_t best = 0;
  for (uint32_t v = 1; v < n; ++v) {
    if (weighted) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    }
    const auto order = weighted ? compare_total_f64(cost[v], cost[best]) : hops[v] <=> hops[best];
    // The full paths break ties here, with no tail, so the choice does not depend on which end
    // node has the lower number.
    if (order > 0 || (order == 0 && forest.compare(v, best, kNoNode) < 0)) best = v;
  }
  if (weighted) {
    result.cost = cost[best];
  } else {
    // A double holds every whole number up to 2 to the power 53 exactly; above that, neighbouring
    // counts could round to the same value.
    if (hops[best] > (uint64_t{1} << 53)) {
      return std::unexpected(
          dag_failed(false, "hop count cannot be represented exactly as Float64"));
    }
    result.cost = static_cast<double>(hops[best]);
  }
  result.path.resize(forest.depth[best]);
  uint32_t at = best;
  // Links lead from the end to the root, so the list is filled from the back. depth counts nodes,
  // so an unweighted path of cost 3 has 4 entries.
  for (size_t i = result.path.size(); i-- > 0;) {
    result.path[i] = index->uuid(at);
    at = forest.pred[at];
  }
  return result;
}

AlgorithmCapability DagLongestPathObject::capability() const {
  return analyze_capability(weighted_ ? analyze_index::kDagLongestPathWeighted
                                      : analyze_index::kDagLongestPath);
}

AlgoResult<AlgorithmOutput> DagLongestPathObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto graph = collect_uuid_graph(projection, context,
                                  weighted_ ? "dag_longest_path_weighted" : "dag_longest_path");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto result = compute_dag_longest_path(graph->nodes, graph->edges, weighted_, context);
  if (!result) return std::unexpected(std::move(result).error());
  AlgorithmOutput output = empty_output(capability().id);
  AlgorithmRow row;
  row.reserve(2);
  // The column order is cost first, then the path as one list value.
  row.emplace_back(result->cost);
  row.emplace_back(std::move(result->path));
  output.rows.push_back(std::move(row));
  return output;
}

}  // namespace kw::algorithms
