/*
 * Orders the nodes of a projection with Kahn's algorithm, and separately decides whether a
 * directed projection is free of cycles. Both computations count incoming adjacency entries per
 * node position, then release nodes whose count falls to zero. The sort releases them through a
 * heap keyed by UUID, so its result is deterministic, while the yes/no test uses a plain queue
 * because order cannot change its answer. Nodes are handled as positions into the projection's
 * arrays, and UUIDs are looked up when sort rows are written. Errors and cancellation travel back
 * as unexpected values.
 */
#include "algorithms/dag_topology.h"

#include <functional>
#include <queue>

#include "algorithms/analyze_catalogue.h"
#include "algorithms/analyze_uuid_graph.h"
#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError failed(const char* text) { return AlgorithmError::execution_failed(text); }

// Strict ordering of two node positions by UUID, with the value in nodes as the tie-break. It
// holds a bare pointer, so the projection must outlive the comparator, and both positions must be
// within node_uuids.
struct ReadyOrder {
  const AlgorithmProjection* projection;
  bool operator()(uint64_t a, uint64_t b) const {
    const auto c = compare_uuid(projection->node_uuids[a], projection->node_uuids[b]);
    return c != 0 ? c < 0 : projection->nodes[a] < projection->nodes[b];
  }
};

}  // namespace

AlgoResult<std::vector<uint64_t>> compute_topological_order(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (!projection.directed) return std::unexpected(failed("DAG topology requires directed adjacency"));
  const size_t n = projection.nodes.size();
  // The heap comparator and the row writer in TopologicalSortObject index node_uuids by position,
  // so a short array has to be refused before either runs.
  if (projection.node_uuids.size() < n) {
    return std::unexpected(failed("selected DAG node has no UUID identity"));
  }
  SteppedCheckpoint steps(context, kStride4096);
  std::vector<uint64_t> indegree(n, 0);
  for (size_t p = 0; p < n; ++p) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      // Checking each target in this pass is what lets the release loop below index indegree
      // without a bounds test.
      if (entry.target >= n) {
        return std::unexpected(failed("DAG adjacency references an unselected node"));
      }
      if (indegree[entry.target] == UINT64_MAX) {
        return std::unexpected(failed("DAG indegree exceeds platform range"));
      }
      // Parallel edges count separately: two entries from A to B give B an indegree of 2, and the
      // release loop takes both away again before B becomes ready.
      ++indegree[entry.target];
    }
  }
  // Positions ordered by (UUID, surrogate): a binary heap gives the same removals as an
  // ordered set since every key is distinct.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::function<bool(uint64_t, uint64_t)>>
      ready([order = ReadyOrder{&projection}](uint64_t a, uint64_t b) { return order(b, a); });
  for (size_t p = 0; p < n; ++p) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (indegree[p] == 0) ready.push(p);
  }
  std::vector<uint64_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const uint64_t s = ready.top();
    ready.pop();
    order.push_back(s);
    for (const auto& entry : projection.neighbours_at(s)) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      uint64_t& count = indegree[entry.target];
      // The counter is unsigned, so decrementing zero would wrap to a huge value and the node
      // would not be released.
      if (count == 0) return std::unexpected(failed("DAG indegree underflow"));
      if (--count == 0) ready.push(entry.target);
    }
  }
  // Nodes on a cycle, and those reachable from one, keep a nonzero count. With edges 0→1, 1→2 and
  // 2→1, only position 0 is released, so the order holds 1 entry against n = 3. An empty graph
  // passes with 0 = 0.
  if (order.size() != n) return std::unexpected(failed("selected graph contains a cycle"));
  return order;
}

AlgorithmCapability TopologicalSortObject::capability() const {
  return analyze_capability(analyze_index::kTopologicalSort);
}

AlgoResult<AlgorithmOutput> TopologicalSortObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto order = compute_topological_order(projection, context);
  if (!order) return std::unexpected(std::move(order).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(order->size());
  for (size_t i = 0; i < order->size(); ++i) {
    // Each order entry is a node position, so it is translated to its UUID here; the second column
    // is the rank, starting at 0.
    output.rows.push_back({AlgorithmValue(projection.node_uuids[(*order)[i]]),
                           AlgorithmValue(static_cast<uint64_t>(i))});
  }
  return output;
}

AlgorithmCapability IsDagObject::capability() const {
  return analyze_capability(analyze_index::kIsDag);
}

AlgoResult<AlgorithmOutput> IsDagObject::execute(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) const {
  AlgorithmOutput output = empty_output(capability().id);
  // An undirected request is answered false without looking at the adjacency, even when the
  // projection is empty.
  if (!directed_) {
    output.rows.push_back({AlgorithmValue(false)});
    return output;
  }
  const size_t n = projection.nodes.size();
  std::vector<uint64_t> indegree(n, 0);
  SteppedCheckpoint steps(context, kStride16384);
  for (size_t p = 0; p < n; ++p) {
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= n) {
        return std::unexpected(failed("adjacency references an unselected node"));
      }
      if (indegree[entry.target] == UINT64_MAX) {
        return std::unexpected(failed("is_dag indegree exceeds platform range"));
      }
      ++indegree[entry.target];
    }
  }
  // The vector serves as a FIFO whose head index advances while entries stay in place, so its
  // final size is the number of released nodes.
  std::vector<uint64_t> queue;
  queue.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    if (indegree[p] == 0) queue.push_back(p);
  }
  SteppedCheckpoint taken(context, kStride16384);
  for (size_t head = 0; head < queue.size(); ++head) {
    if (auto st = taken.before(); !st) return std::unexpected(std::move(st).error());
    for (const auto& entry : projection.neighbours_at(queue[head])) {
      // No zero guard is needed: a position enters the queue at most once, so each entry counted
      // above is subtracted at most once.
      if (--indegree[entry.target] == 0) queue.push_back(entry.target);
    }
  }
  // A directed projection without nodes yields true, since both sides are 0.
  output.rows.push_back({AlgorithmValue(queue.size() == n)});
  return output;
}

}  // namespace kw::algorithms
