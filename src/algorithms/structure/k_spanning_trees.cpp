/*
 * Finds the k lightest spanning trees by trying the ways to choose n - 1 non-loop edges and
 * keeping the best k choices that contain no cycle. The execute method turns the projection into
 * node and edge records, the compute function checks them and fixes the candidate order, and the
 * enumeration class walks the selections with explicit backtracking. Trees name their edges by
 * position in the candidate list, so that list must keep its order from the enumeration until the
 * rows are written. An error at any step ends the run with no partial result.
 */
#include "algorithms/structure/k_spanning_trees.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/framework/checked_arithmetic.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

namespace ix = analyze_index;

constexpr uint64_t kStride = 4'096;
constexpr std::string_view kSpanningTreesMember = "minimum_k_spanning_tree";

// The cancel flag at every item, one unit of work at the first and every 4,096th.
class ItemSteps final {
 public:
  explicit ItemSteps(const AlgorithmExecutionContext& context) : context_(context) {}

  AlgoStatus next() {
    const uint64_t item = count_;
    // Saturates instead of wrapping. Items 0, 4096 and 8192 reach the checkpoint; a count stuck at
    // the maximum leaves remainder 4095, so from there on just the cancel flag is tested.
    if (count_ != UINT64_MAX) ++count_;
    if (item % kStride == 0) return context_.checkpoint();
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

// Positions stand in for UUIDs in the tie-break because candidates are sorted by edge UUID: at
// equal weight, edges {0, 2} come before {1, 2}.
bool tree_before(const RankedSpanningTree& a, const RankedSpanningTree& b) {
  if (const auto c = compare_total_f64(a.total_weight, b.total_weight); c != 0) return c < 0;
  return std::ranges::lexicographical_compare(a.edges, b.edges);
}

// Exhaustive enumeration of the (n - 1)-edge selections in candidate order. Each step is one
// level of the selection; the levels live on an explicit stack, so the depth (n - 1) never
// touches the thread's own stack.
class TreeEnumeration final {
 public:
  TreeEnumeration(const KSpanningTrees& result, std::vector<uint32_t> lo, std::vector<uint32_t> hi,
                  uint64_t node_count, uint64_t k, const AlgorithmExecutionContext& context)
      : candidates_(result.candidates),
        lo_(std::move(lo)),
        hi_(std::move(hi)),
        parent_(node_count),
        need_(node_count - 1),
        k_(k),
        context_(context) {}

  // At the top of the loop there is one more open level than there are picked edges. Each pick is
  // either kept by the deeper level it opens or undone at once. The kept list is moved out at the
  // end, so an object can run only once.
  AlgoResult<std::vector<RankedSpanningTree>> run() {
    const uint64_t m = candidates_.size();
    auto entered = enter(0);
    if (!entered) return std::unexpected(std::move(entered).error());
    while (!levels_.empty()) {
      Level& level = levels_.back();
      const uint64_t remaining = need_ - selection_.size();
      // Stops while enough edges are left to fill the selection. With 4 candidates and 2 edges
      // needed, the first level picks 0 to 2 and the second may go up to 3, giving 6 selections.
      if (level.next > m - remaining) {
        levels_.pop_back();
        // Closing a level also undoes the pick that opened it; the outermost level was opened by
        // no pick.
        if (!levels_.empty()) selection_.pop_back();
        continue;
      }
      const auto pick = static_cast<uint32_t>(level.next++);
      selection_.push_back(pick);
      auto opened = enter(uint64_t{pick} + 1);
      if (!opened) return std::unexpected(std::move(opened).error());
      if (!*opened) selection_.pop_back();
    }
    return std::move(kept_);
  }

 private:
  struct Level {
    uint64_t next = 0;
  };

  // One enumeration step; true when it opened a level that still chooses edges.
  AlgoResult<bool> enter(uint64_t start) {
    // Charged on every step, complete selections included, because the number of selections grows
    // combinatorially and this is what bounds the run.
    if (auto st = context_.checkpoint(); !st) return std::unexpected(std::move(st).error());
    if (selection_.size() < need_) {
      const uint64_t remaining = need_ - selection_.size();
      if (candidates_.size() - start < remaining) return false;
      levels_.push_back({start});
      return true;
    }
    if (auto st = consider_selection(); !st) return std::unexpected(std::move(st).error());
    return false;
  }

  uint32_t root(uint32_t v) const {
    while (parent_[v] != v) v = parent_[v];
    return v;
  }

  AlgoStatus consider_selection() {
    // Resets just the endpoints of the selected edges, which spares a pass over all nodes per
    // selection. Entries left by earlier selections are not read, since the links followed below
    // start and end at nodes reset here.
    for (const uint32_t e : selection_) {
      parent_[lo_[e]] = lo_[e];
      parent_[hi_[e]] = hi_[e];
    }
    for (const uint32_t e : selection_) {
      const uint32_t source = root(lo_[e]);
      const uint32_t target = root(hi_[e]);
      // A cycle rejects the selection without being an error. Passing every edge is enough to
      // prove a tree, as n - 1 acyclic edges on n nodes must connect them all.
      if (source == target) return {};
      parent_[target] = source;
    }
    double total = 0.0;
    for (const uint32_t e : selection_) total += candidates_[e].weight;
    // Tested before ranking, so an overflowing tree fails the run even if k better trees are
    // already held.
    if (!std::isfinite(total)) {
      return std::unexpected(failed("spanning-tree total weight overflowed"));
    }
    RankedSpanningTree tree{selection_, total};
    if (kept_.size() < k_) {
      const uint64_t rows = saturating_mul(kept_.size() + 1, need_);
      const uint64_t limit = context_.limits().max_output_rows;
      // Needed only while the list grows, since replacing a tree leaves the row count unchanged.
      // With 3 edges per tree and a limit of 10, three trees make 9 rows and a fourth fails at 12.
      if (rows > limit) {
        return std::unexpected(AlgorithmError::output_row_limit_exceeded(rows, limit));
      }
    } else if (tree_before(tree, kept_.back())) {
      // The list is sorted, so its last tree is the worst and makes room. It exists because k is
      // at least 1.
      kept_.pop_back();
    } else {
      return {};
    }
    // Trees of one run have distinct edge lists, so the order is total and an insertion at the
    // upper bound is the stable sort of the list with the tree appended.
    const auto at = std::ranges::upper_bound(kept_, tree, tree_before);
    kept_.insert(at, std::move(tree));
    return {};
  }

  // A reference into the caller's result, which must outlive the enumeration and leave its
  // candidates unchanged meanwhile.
  const std::vector<WeightedEdge>& candidates_;
  std::vector<uint32_t> lo_;
  std::vector<uint32_t> hi_;
  std::vector<uint32_t> parent_;
  uint64_t need_;
  uint64_t k_;
  const AlgorithmExecutionContext& context_;
  std::vector<Level> levels_;
  std::vector<uint32_t> selection_;
  std::vector<RankedSpanningTree> kept_;
};

}  // namespace

// Arguments are checked before the first checkpoint, so a zero k or a negative weight is reported
// ahead of cancellation.
AlgoResult<KSpanningTrees> compute_minimum_k_spanning_trees(
    std::span<const UuidBytes> node_uuids, std::span<const WeightedEdge> edge_records, uint64_t k,
    const AlgorithmExecutionContext& context) {
  if (k == 0) return std::unexpected(failed("minimum-k spanning trees requires k > 0"));
  for (const WeightedEdge& edge : edge_records) {
    if (edge.weight < 0.0) {
      return std::unexpected(failed("minimum-k spanning trees requires nonnegative edge weights"));
    }
  }
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  uint64_t steps = 0;
  auto graph = build_weighted_undirected_graph(node_uuids, edge_records, context, steps);
  if (!graph) return std::unexpected(std::move(graph).error());

  KSpanningTrees result;
  result.candidates.reserve(graph->edges.size());
  for (const WeightedEdge& edge : graph->edges) {
    // A loop can be in no tree, and each one left in would multiply the selections to try.
    if (edge.lo != edge.hi) result.candidates.push_back(edge);
  }
  std::ranges::stable_sort(result.candidates, [](const WeightedEdge& a, const WeightedEdge& b) {
    return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
  });
  const uint64_t n = node_uuids.size();
  if (n == 0) return result;
  // A single node has exactly one spanning tree, with no edges and weight 0, whatever k is.
  // Returning here also keeps the enumeration's edge need at 1 or more.
  if (n == 1) {
    result.trees.push_back({});
    return result;
  }
  const uint64_t m = result.candidates.size();
  const auto disconnected = [] {
    return std::unexpected(failed("minimum-k spanning trees requires a connected graph"));
  };
  // Too few edges is settled without enumerating, and the bound m - remaining in the enumeration
  // relies on this to stay nonnegative.
  if (m < n - 1) return disconnected();
  std::vector<uint32_t> lo(m);
  std::vector<uint32_t> hi(m);
  for (uint64_t e = 0; e < m; ++e) {
    lo[e] = static_cast<uint32_t>(graph->node_index.at(result.candidates[e].lo));
    hi[e] = static_cast<uint32_t>(graph->node_index.at(result.candidates[e].hi));
  }
  TreeEnumeration enumeration(result, std::move(lo), std::move(hi), n, k, context);
  auto trees = enumeration.run();
  if (!trees) return std::unexpected(std::move(trees).error());
  // Enough edges can still leave a node out: a triangle plus an isolated node has n = 4 and m = 3,
  // but its one selection is a cycle.
  if (trees->empty()) return disconnected();
  result.trees = std::move(*trees);
  return result;
}

AlgorithmCapability MinimumKSpanningTreeObject::capability() const {
  return analyze_capability(ix::kMinimumKSpanningTree);
}

AlgoResult<AlgorithmOutput> MinimumKSpanningTreeObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const size_t n = projection.nodes.size();
  std::vector<UuidBytes> nodes;
  nodes.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(member_failure(kSpanningTreesMember, "node has no UUID identity"));
    }
    nodes.push_back(projection.node_uuids[p]);
  }
  std::vector<WeightedEdge> records;
  records.reserve(projection.entries.size());
  ItemSteps entry_steps(context);
  for (size_t p = 0; p < n; ++p) {
    // An edge listed from both ends gives two records here; the graph builder reduces them to
    // distinct edges.
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = entry_steps.next(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(member_failure(kSpanningTreesMember, "node has no UUID identity"));
      }
      records.push_back({entry.edge_uuid, projection.node_uuids[p],
                         projection.node_uuids[entry.target], entry.weight});
    }
  }
  auto found = compute_minimum_k_spanning_trees(nodes, records, k_, context);
  if (!found) return std::unexpected(std::move(found).error());
  uint64_t row_count = 0;
  for (const auto& tree : found->trees) {
    const auto sum = checked_add(row_count, tree.edges.size());
    if (!sum) {
      return std::unexpected(failed("minimum-k spanning-tree row count exceeds platform range"));
    }
    row_count = *sum;
  }
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(row_count);
  ItemSteps row_steps(context);
  // The first column is the tree's rank from 0, best first. A tree without edges adds no row, so a
  // one-node projection gives empty output.
  for (uint64_t t = 0; t < found->trees.size(); ++t) {
    for (const uint32_t e : found->trees[t].edges) {
      if (auto st = row_steps.next(); !st) return std::unexpected(std::move(st).error());
      const WeightedEdge& edge = found->candidates[e];
      output.rows.push_back({AlgorithmValue(t), AlgorithmValue(edge.edge_uuid),
                             AlgorithmValue(edge.lo), AlgorithmValue(edge.hi),
                             AlgorithmValue(edge.weight)});
    }
  }
  return output;
}

}  // namespace kw::algorithms
