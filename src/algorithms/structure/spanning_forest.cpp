#include "algorithms/structure/spanning_forest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/framework/result_order.h"
#include "algorithms/framework/stepped_checkpoint.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kRowStride = 4'096;

// One set per node; union by rank, the second root under the first on equal ranks.
class DisjointSet final {
 public:
  explicit DisjointSet(size_t n) : parent_(n), rank_(n, 0) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }

  // Iterative, re-pointing every node on the way to the root.
  uint64_t find(uint64_t node) {
    uint64_t root = node;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[node] != root) {
      const uint64_t next = parent_[node];
      parent_[node] = root;
      node = next;
    }
    return root;
  }

  void unite(uint64_t first_root, uint64_t second_root) {
    if (rank_[first_root] < rank_[second_root]) {
      parent_[first_root] = second_root;
    } else if (rank_[first_root] > rank_[second_root]) {
      parent_[second_root] = first_root;
    } else {
      parent_[second_root] = first_root;
      if (rank_[first_root] < 255) ++rank_[first_root];
    }
  }

 private:
  std::vector<uint64_t> parent_;
  std::vector<uint8_t> rank_;
};

struct RankedForestEdge {
  uint64_t weight_key = 0;  // total order, flipped when maximising
  uint32_t lo = 0;
  uint32_t hi = 0;
  uint32_t edge = 0;  // edge UUID rank
  uint32_t entry = 0;  // the first listing
};

// What Kruskal's loop reads of an edge.
struct ForestCandidate {
  uint32_t lo;
  uint32_t hi;
  uint32_t edge;  // edge UUID rank
};

// The edges (indexed by edge rank) in ascending (weight key, lo, hi, edge) order, all distinct.
// When the two ends and the edge rank fit in one word beside the weight key, the sort compares
// two words instead of four fields and the candidates are read back from that word.
std::vector<ForestCandidate> sort_forest_edges(const std::vector<RankedForestEdge>& edges,
                                               size_t n) {
  const auto node_bits = static_cast<unsigned>(std::bit_width(n > 0 ? n - 1 : size_t{0}));
  const auto edge_bits =
      static_cast<unsigned>(std::bit_width(edges.empty() ? size_t{0} : edges.size() - 1));
  std::vector<ForestCandidate> sorted;
  sorted.reserve(edges.size());
  if (2 * node_bits + edge_bits > 64) {
    std::vector<RankedForestEdge> copy = edges;
    std::ranges::sort(copy, [](const RankedForestEdge& a, const RankedForestEdge& b) {
      return std::tie(a.weight_key, a.lo, a.hi, a.edge) <
             std::tie(b.weight_key, b.lo, b.hi, b.edge);
    });
    for (const auto& e : copy) sorted.push_back({e.lo, e.hi, e.edge});
    return sorted;
  }
  std::vector<std::pair<uint64_t, uint64_t>> keyed(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    keyed[i] = {e.weight_key, uint64_t{e.lo} << (node_bits + edge_bits) |
                                  uint64_t{e.hi} << edge_bits | e.edge};
  }
  std::ranges::sort(keyed);
  const auto mask = [](unsigned bits) {
    return bits == 0 ? uint64_t{0} : (uint64_t{1} << bits) - 1;
  };
  for (const auto& [weight, ends] : keyed) {
    sorted.push_back({static_cast<uint32_t>(ends >> (node_bits + edge_bits)),
                      static_cast<uint32_t>((ends >> edge_bits) & mask(node_bits)),
                      static_cast<uint32_t>(ends & mask(edge_bits))});
  }
  return sorted;
}

// The forest of a projection whose node UUIDs are unique, on its kept UUID ranks: node ranks
// order endpoints as their UUIDs do and edge ranks order edge UUIDs, so the edge order, the
// accepted edges, the steps and the failures are those of `build_spanning_forest`.
AlgoResult<AlgorithmOutput> ranked_spanning_forest(const AlgorithmProjection& projection,
                                                   const ProjectionOrder& order, bool maximise,
                                                   AlgorithmOutput output,
                                                   const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // The same stride as the list route's work counter, so both charge the same checkpoints.
  SteppedCheckpoint steps(context, kRowStride);
  const size_t n = projection.nodes.size();
  if (auto st = steps.after_n(n); !st) return std::unexpected(std::move(st).error());
  constexpr uint32_t kUnseen = UINT32_MAX;
  constexpr uint64_t kFetchAhead = 16;
  std::vector<RankedForestEdge> edges(order.edge_ranks, RankedForestEdge{0, 0, 0, 0, kUnseen});
  // One step per entry, a failure after the step of the entry that fails: the steps are
  // charged at once, up to that entry.
  const auto fail_at = [&](uint64_t entry, const char* text) -> AlgorithmError {
    if (auto st = steps.after_n(entry + 1); !st) return std::move(st).error();
    return AlgorithmError::execution_failed(text);
  };
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  for (size_t p = 0; p < n; ++p) {
    const uint32_t from = order.node_rank[p];
    for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
      // The held records are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < order.edge_rank.size()) {
        __builtin_prefetch(&edges[order.edge_rank[i + kFetchAhead]], 1);
      }
      const auto& entry = projection.entries[i];
      if (!std::isfinite(entry.weight)) {
        return std::unexpected(fail_at(i, "weighted graph requires finite edge weights"));
      }
      const uint32_t to = order.node_rank[entry.target];
      const uint32_t rank = order.edge_rank[i];
      RankedForestEdge& held = edges[rank];
      const uint64_t bits = std::bit_cast<uint64_t>(entry.weight);
      if (held.entry == kUnseen) {
        held = {bits, std::min(from, to), std::max(from, to), rank, static_cast<uint32_t>(i)};
      } else if (held.lo != std::min(from, to) || held.hi != std::max(from, to) ||
                 held.weight_key != bits) {
        return std::unexpected(
            fail_at(i, "weighted graph edge UUID has inconsistent adjacency entries"));
      }
    }
  }
  if (auto st = steps.after_n(projection.entries.size()); !st) {
    return std::unexpected(std::move(st).error());
  }
  for (auto& e : edges) {
    const auto key = static_cast<uint64_t>(total_order_key(std::bit_cast<double>(e.weight_key))) ^
                     (uint64_t{1} << 63);
    e.weight_key = maximise ? ~key : key;
  }
  // The merge sort's element writes, charged per pass; the keys are distinct, so any sort
  // gives its order.
  const size_t m = edges.size();
  for (size_t width = 1; width < m; width *= 2) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    if (auto st = steps.after_n(m); !st) return std::unexpected(std::move(st).error());
  }
  const std::vector<ForestCandidate> sorted = sort_forest_edges(edges, n);
  std::vector<uint32_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
  const auto find = [&](uint32_t v) {
    uint32_t root = v;
    while (parent[root] != root) root = parent[root];
    while (parent[v] != root) v = std::exchange(parent[v], root);
    return root;
  };
  // One step per edge met; the row limit fails at the edge that passes it, after its step.
  const uint64_t row_limit = context.limits().max_output_rows;
  std::vector<ForestCandidate> forest;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& edge = sorted[i];
    if (i % kRowStride == 0 && context.is_cancelled()) {
      return std::unexpected(AlgorithmError::cancelled());
    }
    if (edge.lo == edge.hi) continue;
    const uint32_t first = find(edge.lo);
    const uint32_t second = find(edge.hi);
    if (first == second) continue;
    parent[second] = first;
    if (forest.size() >= row_limit) {
      if (auto st = steps.after_n(i + 1); !st) {
        return std::unexpected(std::move(st).error());
      }
      return std::unexpected(AlgorithmError::output_row_limit_exceeded(forest.size() + 1, row_limit));
    }
    forest.push_back(edge);
  }
  if (auto st = steps.after_n(sorted.size()); !st) {
    return std::unexpected(std::move(st).error());
  }
  // The accepted edges' listings lie anywhere in the entries: fetch ahead.
  constexpr size_t kFetchRows = 8;
  output.rows.reserve(forest.size());
  for (size_t i = 0; i < forest.size(); ++i) {
    if ((i + 1) % kRowStride == 0) {
      if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    }
    if (i + kFetchRows < forest.size()) {
      __builtin_prefetch(&projection.entries[edges[forest[i + kFetchRows].edge].entry]);
    }
    const auto& edge = forest[i];
    const auto& entry = projection.entries[edges[edge.edge].entry];
    output.rows.push_back({AlgorithmValue(entry.edge_uuid),
                           AlgorithmValue(projection.node_uuids[order.by_rank[edge.lo]]),
                           AlgorithmValue(projection.node_uuids[order.by_rank[edge.hi]]),
                           AlgorithmValue(entry.weight)});
  }
  return output;
}

}  // namespace

AlgoResult<std::vector<WeightedEdge>> build_spanning_forest(
    std::span<const UuidBytes> nodes, std::span<const WeightedEdge> edge_records, bool maximise,
    const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  uint64_t steps = 0;
  auto graph = build_weighted_undirected_graph(nodes, edge_records, context, steps);
  if (!graph) return std::unexpected(std::move(graph).error());
  std::vector<WeightedEdge> edges = std::move(graph->edges);
  const auto before = [maximise](const WeightedEdge& a, const WeightedEdge& b) {
    if (const auto c = compare_total_f64(a.weight, b.weight); c != 0) {
      return maximise ? c > 0 : c < 0;
    }
    if (const auto c = compare_uuid(a.lo, b.lo); c != 0) return c < 0;
    if (const auto c = compare_uuid(a.hi, b.hi); c != 0) return c < 0;
    return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
  };
  // A stable bottom-up merge sort whose element writes are the charged steps.
  const size_t m = edges.size();
  std::vector<WeightedEdge> scratch(m);
  for (size_t width = 1; width < m; width *= 2) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    for (size_t left = 0; left < m; left += 2 * width) {
      const size_t mid = std::min(left + width, m);
      const size_t right = std::min(left + 2 * width, m);
      size_t i = left;
      size_t j = mid;
      for (size_t k = left; k < right; ++k) {
        if (auto st = work_checkpoint(context, steps); !st) {
          return std::unexpected(std::move(st).error());
        }
        if (i < mid && (j >= right || !before(edges[j], edges[i]))) {
          scratch[k] = edges[i++];
        } else {
          scratch[k] = edges[j++];
        }
      }
    }
    edges.swap(scratch);
  }
  DisjointSet sets(nodes.size());
  const uint64_t row_limit = context.limits().max_output_rows;
  std::vector<WeightedEdge> forest;
  for (const WeightedEdge& edge : edges) {
    if (auto st = work_checkpoint(context, steps); !st) return std::unexpected(std::move(st).error());
    if (edge.lo == edge.hi) continue;
    const uint64_t first = sets.find(graph->node_index.at(edge.lo));
    const uint64_t second = sets.find(graph->node_index.at(edge.hi));
    if (first == second) continue;
    sets.unite(first, second);
    if (forest.size() >= row_limit) {
      return std::unexpected(AlgorithmError::output_row_limit_exceeded(forest.size() + 1, row_limit));
    }
    forest.push_back(edge);
  }
  return forest;
}

AlgorithmCapability SpanningForestObject::capability() const {
  return analyze_capability(index_);
}

AlgoResult<AlgorithmOutput> SpanningForestObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const std::string member(analyze_algorithm_name(index_));
  if (has_plain_uuid_layout(projection) && projection.entries.size() < UINT32_MAX) {
    const auto order = projection_order(projection);
    if (!order->first_repeated_rank) {
      return ranked_spanning_forest(projection, *order, maximise_, empty_output(capability().id),
                                    context);
    }
  }
  const size_t n = projection.nodes.size();
  std::vector<UuidBytes> nodes;
  nodes.reserve(n);
  std::vector<WeightedEdge> records;
  records.reserve(projection.entries.size());
  for (size_t p = 0; p < n; ++p) {
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(member_failure(member, "node has no UUID identity"));
    }
    nodes.push_back(projection.node_uuids[p]);
  }
  for (size_t p = 0; p < n; ++p) {
    for (const auto& entry : projection.neighbours_at(p)) {
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(member_failure(member, "node has no UUID identity"));
      }
      records.push_back({entry.edge_uuid, projection.node_uuids[p],
                         projection.node_uuids[entry.target], entry.weight});
    }
  }
  auto forest = build_spanning_forest(nodes, records, maximise_, context);
  if (!forest) return std::unexpected(std::move(forest).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(forest->size());
  for (size_t i = 0; i < forest->size(); ++i) {
    if ((i + 1) % kRowStride == 0) {
      if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    }
    const WeightedEdge& e = (*forest)[i];
    output.rows.push_back({AlgorithmValue(e.edge_uuid), AlgorithmValue(e.lo), AlgorithmValue(e.hi),
                           AlgorithmValue(e.weight)});
  }
  return output;
}

}  // namespace kw::algorithms
