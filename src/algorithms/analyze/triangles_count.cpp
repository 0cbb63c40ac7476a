#include "algorithms/analyze/triangles_count.h"

#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>

#include "algorithms/framework/checked_arithmetic.h"
#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/projection/projection_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

AlgoStatus enter(const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return st;
  return check_fixed_rows(context, 1);
}

// Triangles u < v < w, each found once from its smallest corner.
AlgoResult<uint64_t> count_ordered_triangles(const NeighbourSets& sets, SteppedCheckpoint& steps,
                                             bool step_each_pair, std::string_view overflow) {
  uint64_t count = 0;
  // The neighbours of u marked with u + 1: one load per membership test instead of a search.
  std::vector<uint32_t> marked(sets.size(), 0);
  for (uint32_t u = 0; u < sets.size(); ++u) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    // Rows are sorted: the larger neighbours are a suffix.
    const auto larger = [](std::span<const uint32_t> row, uint32_t than) {
      return row.subspan(static_cast<size_t>(std::ranges::upper_bound(row, than) - row.begin()));
    };
    const auto nu = larger(sets.of(u), u);
    for (const uint32_t v : nu) marked[v] = u + 1;
    for (const uint32_t v : nu) {
      if (step_each_pair) {
        if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      }
      for (const uint32_t w : larger(sets.of(v), v)) {
        if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
        if (marked[w] != u + 1) continue;
        if (count == UINT64_MAX) return std::unexpected(AlgorithmError::execution_failed(std::string(overflow)));
        ++count;
      }
    }
  }
  return count;
}

// The simple undirected graph of a plain layout: no loops, no parallels. Nodes are numbered by
// rank (a node's index in the UUID index the list route builds; rows then sorted) or by
// position (rows in listing order); the triangles and the step totals are the same either way.
struct RankedSimpleGraph {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> targets;
  // Per node, the neighbours of larger rank: the suffix the list route walks.
  std::vector<uint32_t> larger;

  size_t size() const { return offsets.size() - 1; }
  uint64_t degree(uint32_t v) const { return offsets[v + 1] - offsets[v]; }
};

size_t pool_threads() {
  return static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
}

// Per-node scratch arrays for tasks on the CPU pool: a task takes one and gives it back as it
// found it, so a few arrays serve many node ranges.
template <typename T>
class ScratchArrays final {
 public:
  explicit ScratchArrays(size_t size) : size_(size) {}
  std::vector<T> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::vector<T> array = std::move(free_.back());
        free_.pop_back();
        return array;
      }
    }
    return std::vector<T>(size_, T{});
  }
  void give(std::vector<T> array) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(array));
  }

 private:
  const size_t size_;
  std::mutex mutex_;
  std::vector<std::vector<T>> free_;
};

// Node ranges of about equal work, from the running total of the work before each node
// (n + 1 values); more ranges than threads, so an uneven range does not hold up the rest.
std::vector<size_t> balanced_ranges(std::span<const uint64_t> before) {
  const size_t n = before.size() - 1;
  const size_t pieces = std::clamp<size_t>(pool_threads() * 8, 1, std::max<size_t>(n, 1));
  std::vector<size_t> bounds(pieces + 1, n);
  bounds[0] = 0;
  const uint64_t total = before[n];
  for (size_t k = 1; k < pieces; ++k) {
    const auto wanted = static_cast<uint64_t>(static_cast<unsigned __int128>(total) * k / pieces);
    const auto at = std::lower_bound(before.begin(), before.end() - 1, wanted) - before.begin();
    bounds[k] = std::max(bounds[k - 1], static_cast<size_t>(at));
  }
  return bounds;
}

// `body(begin, end)` over the ranges on the CPU pool.
template <typename Body>
void on_ranges(const std::vector<size_t>& bounds, Body&& body) {
  (void)relational::parallel_for(bounds.size() - 1, pool_threads(),
                                 [&](size_t k) -> relational::RelStatus {
                                   body(bounds[k], bounds[k + 1]);
                                   return {};
                                 });
}

// The neighbour sets read from the rows of a projection that lists every relationship at both
// ends, nodes numbered by position. Ranges of rows on the CPU pool, each into the room its
// rows' entries take, then packed. `nan_weight`, when given, tells whether an entry's weight is
// NaN.
RankedSimpleGraph rows_by_position(const AlgorithmProjection& projection,
                                   const ProjectionOrder& order, bool* nan_weight = nullptr) {
  const size_t n = order.node_rank.size();
  RankedSimpleGraph graph;
  graph.offsets.assign(n + 1, 0);
  graph.larger.assign(n, 0);
  const auto spread = std::make_unique_for_overwrite<uint32_t[]>(projection.entries.size());
  std::vector<uint32_t> kept(n);
  // The node a target was last kept for, plus one: parallels are dropped without sorting.
  ScratchArrays<uint32_t> stamps(n);
  std::atomic<bool> nan = false;
  on_ranges(balanced_ranges(std::span(projection.offsets).first(n + 1)), [&](size_t low,
                                                                             size_t high) {
    std::vector<uint32_t> kept_for = stamps.take();
    bool any_nan = false;
    for (size_t p = low; p < high; ++p) {
      const auto stamp = static_cast<uint32_t>(p + 1);
      const uint32_t own = order.node_rank[p];
      uint32_t larger = 0;
      const uint64_t first = projection.offsets[p];
      uint64_t out = first;
      for (uint64_t i = first; i < projection.offsets[p + 1]; ++i) {
        const auto& entry = projection.entries[i];
        any_nan |= std::isnan(entry.weight);
        const auto target = static_cast<uint32_t>(entry.target);
        if (target == p || kept_for[target] == stamp) continue;
        kept_for[target] = stamp;
        spread[out++] = target;
        larger += order.node_rank[target] > own ? 1 : 0;
      }
      kept[p] = static_cast<uint32_t>(out - first);
      graph.larger[p] = larger;
    }
    if (any_nan) nan.store(true, std::memory_order_relaxed);
    stamps.give(std::move(kept_for));
  });
  for (size_t p = 0; p < n; ++p) graph.offsets[p + 1] = graph.offsets[p] + kept[p];
  graph.targets.resize(graph.offsets[n]);
  on_ranges(balanced_ranges(graph.offsets), [&](size_t low, size_t high) {
    for (size_t p = low; p < high; ++p) {
      std::copy_n(spread.get() + projection.offsets[p], kept[p],
                  graph.targets.begin() + static_cast<int64_t>(graph.offsets[p]));
    }
  });
  if (nan_weight != nullptr) *nan_weight = nan.load();
  return graph;
}

// The simple graph from ranks that hold the edge ranks: every listing checked against the first
// of its edge UUID.
AlgoResult<RankedSimpleGraph> checked_simple_graph(const AlgorithmProjection& projection,
                                                   const ProjectionOrder& order,
                                                   std::string_view member) {
  const size_t n = order.by_rank.size();
  const size_t m = projection.entries.size();
  // The first listing of each edge UUID, ends ordered by rank; every later one must agree.
  constexpr uint64_t kUnseen = UINT64_MAX;
  const std::string label = std::string(member) + " stored-edge projection";
  auto ends_buffer = filled_buffer<uint64_t>(order.edge_ranks, kUnseen, label);
  if (!ends_buffer) return std::unexpected(std::move(ends_buffer).error());
  std::vector<uint64_t> ends = std::move(*ends_buffer);
  // When every listing carries one weight (as when no weight property is read) the weights
  // agree whatever the ranks: no weight is kept per edge UUID. NaN never agrees, so it is kept.
  const auto& entries = projection.entries;
  const bool one_weight =
      m == 0 || (!std::isnan(entries[0].weight) &&
                 std::ranges::all_of(entries, [&](const ProjectedEdge& e) {
                   return std::bit_cast<uint64_t>(e.weight) ==
                          std::bit_cast<uint64_t>(entries[0].weight);
                 }));
  std::vector<double> weights;
  if (!one_weight) {
    auto weights_buffer = filled_buffer<double>(order.edge_ranks, 0.0, label);
    if (!weights_buffer) return std::unexpected(std::move(weights_buffer).error());
    weights = std::move(*weights_buffer);
  }
  // Per edge UUID, whether it was listed at its lower end (1) and at its upper end (2).
  std::vector<uint8_t> sides(order.edge_ranks, 0);
  bool consistent = true;
  constexpr uint64_t kFetchAhead = 16;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t from = order.node_rank[p];
    for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
      // The slots are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < m) {
        __builtin_prefetch(&ends[order.edge_rank[i + kFetchAhead]], 1);
        if (!one_weight) __builtin_prefetch(&weights[order.edge_rank[i + kFetchAhead]], 1);
      }
      const auto& entry = projection.entries[i];
      const uint64_t to = order.node_rank[entry.target];
      const uint64_t key = from < to ? (from << 32 | to) : (to << 32 | from);
      const uint32_t rank = order.edge_rank[i];
      if (ends[rank] == kUnseen) {
        ends[rank] = key;
        if (!one_weight) weights[rank] = entry.weight;
      } else if (ends[rank] != key || (!one_weight && weights[rank] != entry.weight)) {
        consistent = false;
      }
      sides[rank] |= from == to ? 3 : (from < to ? 1 : 2);
    }
  }
  if (!consistent) {
    return std::unexpected(member_failure(member, "edge UUID has inconsistent adjacency entries"));
  }
  weights = {};
  // Every relationship listed at both ends (as the engine's own projections list them): a node's
  // row is its neighbour set, read in order without a scatter.
  if (std::ranges::all_of(sides, [](uint8_t s) { return s == 3; })) {
    return rows_by_position(projection, order);
  }
  sides = {};

  RankedSimpleGraph graph;
  graph.offsets.assign(n + 1, 0);
  for (const uint64_t key : ends) {
    const auto lo = static_cast<uint32_t>(key >> 32);
    const auto hi = static_cast<uint32_t>(key);
    if (lo == hi) continue;
    ++graph.offsets[lo + 1];
    ++graph.offsets[hi + 1];
  }
  for (size_t v = 0; v < n; ++v) graph.offsets[v + 1] += graph.offsets[v];
  graph.targets.resize(graph.offsets[n]);
  {
    std::vector<uint64_t> fill(graph.offsets.begin(), graph.offsets.end() - 1);
    for (const uint64_t key : ends) {
      const auto lo = static_cast<uint32_t>(key >> 32);
      const auto hi = static_cast<uint32_t>(key);
      if (lo == hi) continue;
      graph.targets[fill[lo]++] = hi;
      graph.targets[fill[hi]++] = lo;
    }
  }
  ends = {};
  // Sort and drop parallels per row, compacting in place.
  graph.larger.resize(n);
  uint64_t out = 0;
  uint64_t first = 0;
  for (size_t v = 0; v < n; ++v) {
    const auto begin = graph.targets.begin() + static_cast<int64_t>(first);
    auto end = graph.targets.begin() + static_cast<int64_t>(graph.offsets[v + 1]);
    std::sort(begin, end);
    end = std::unique(begin, end);
    const uint64_t row_start = out;
    for (auto it = begin; it != end; ++it) graph.targets[out++] = *it;
    first = graph.offsets[v + 1];
    graph.offsets[v + 1] = out;
    const auto row = std::span(graph.targets).subspan(row_start, out - row_start);
    graph.larger[v] = static_cast<uint32_t>(row.end() - std::ranges::upper_bound(row, v));
  }
  graph.targets.resize(out);
  return graph;
}

// What `build_uuid_index`, `index_source_edges` and `NeighbourSets::build` give over a plain
// layout, with their steps charged and their failures in the same order, read straight from the
// projection's ranks: one pass over the entries into a slot per edge UUID, then the rows.
AlgoResult<RankedSimpleGraph> ranked_simple_graph(const AlgorithmProjection& projection,
                                                  const ProjectionOrder& order,
                                                  std::string_view member,
                                                  SteppedCheckpoint& steps) {
  const size_t n = order.by_rank.size();
  if (order.first_repeated_rank) {
    if (auto st = steps.after_n(*order.first_repeated_rank + 1); !st) {
      return std::unexpected(std::move(st).error());
    }
    return std::unexpected(member_failure(member, "node UUIDs must be unique"));
  }
  if (auto st = steps.after_n(n); !st) return std::unexpected(std::move(st).error());
  const size_t m = projection.entries.size();
  if (auto st = steps.after_n(m); !st) return std::unexpected(std::move(st).error());
  // Every edge UUID listed once at each end by one row: its listings agree on their ends and
  // weight unless that weight is NaN (which agrees with nothing), and the rows are the
  // neighbour sets.
  if (edges_listed_once_at_each_end(projection)) {
    bool nan_weight = false;
    auto graph = rows_by_position(projection, order, &nan_weight);
    if (!nan_weight) return graph;
    return std::unexpected(member_failure(member, "edge UUID has inconsistent adjacency entries"));
  }
  // Ranks taken without the edges' serve only the case above.
  if (order.edge_rank.size() != m) {
    return checked_simple_graph(projection, *projection_order(projection), member);
  }
  return checked_simple_graph(projection, order, member);
}

constexpr uint32_t kCancelStride = 4096;

// The triangles of a ranked simple graph. Each is found once, from its corner of least
// (degree, number): walking from the low-degree end keeps the work near the edge count times
// the arboricity, where the rank order pays the squared degree of every hub. Ranges of nodes on
// the CPU pool, each with a mark array of its own; the count is a sum, whatever the order.
AlgoResult<uint64_t> count_oriented_triangles(const RankedSimpleGraph& graph,
                                              const AlgorithmExecutionContext& context) {
  const size_t n = graph.size();
  // Degrees beside each other, half the bytes of the row bounds: one small load per edge.
  std::vector<uint32_t> degree(n);
  relational::parallel_ranges(n, size_t{1} << 16, [&](size_t begin, size_t end) {
    for (size_t v = begin; v < end; ++v) degree[v] = static_cast<uint32_t>(graph.degree(v));
  });
  // Each edge kept at its end of smaller (degree, node): the walk goes from there. A node's
  // kept edges are written at the start of its row's room, so no count precedes the writing,
  // then packed: the walk below reads them tight.
  std::vector<uint64_t> offsets(n + 1, 0);
  std::vector<uint32_t> targets;
  {
    const auto by_rows = balanced_ranges(graph.offsets);
    const auto spread = std::make_unique_for_overwrite<uint32_t[]>(graph.targets.size());
    on_ranges(by_rows, [&](size_t low, size_t high) {
      for (size_t u = low; u < high; ++u) {
        const uint32_t du = degree[u];
        uint64_t out = graph.offsets[u];
        for (uint64_t i = graph.offsets[u]; i < graph.offsets[u + 1]; ++i) {
          const uint32_t t = graph.targets[i];
          const uint32_t dt = degree[t];
          if (du < dt || (du == dt && u < t)) spread[out++] = t;
        }
        offsets[u + 1] = out - graph.offsets[u];
      }
    });
    for (size_t u = 0; u < n; ++u) offsets[u + 1] += offsets[u];
    targets.resize(offsets[n]);
    on_ranges(by_rows, [&](size_t low, size_t high) {
      for (size_t u = low; u < high; ++u) {
        std::copy_n(spread.get() + graph.offsets[u], offsets[u + 1] - offsets[u],
                    targets.begin() + static_cast<int64_t>(offsets[u]));
      }
    });
  }
  // A node's work: its own row and the rows of its neighbours.
  std::vector<uint64_t> work(n + 1, 0);
  on_ranges(balanced_ranges(offsets), [&](size_t low, size_t high) {
    for (size_t u = low; u < high; ++u) {
      uint64_t w = offsets[u + 1] - offsets[u];
      for (uint64_t i = offsets[u]; i < offsets[u + 1]; ++i) {
        w += offsets[targets[i] + 1] - offsets[targets[i]];
      }
      work[u + 1] = w;
    }
  });
  for (size_t u = 0; u < n; ++u) work[u + 1] += work[u];
  // A byte per node, set for the neighbours of one node at a time and cleared after it.
  ScratchArrays<uint8_t> marks(n);
  std::atomic<uint64_t> total = 0;
  std::atomic<bool> cancelled = false;
  on_ranges(balanced_ranges(work), [&](size_t low, size_t high) {
    std::vector<uint8_t> marked = marks.take();
    uint64_t count = 0;
    for (size_t u = low; u < high; ++u) {
      if ((u == low || u % kCancelStride == 0) &&
          (cancelled.load(std::memory_order_relaxed) || context.is_cancelled())) {
        cancelled.store(true, std::memory_order_relaxed);
        break;
      }
      for (uint64_t i = offsets[u]; i < offsets[u + 1]; ++i) marked[targets[i]] = 1;
      for (uint64_t i = offsets[u]; i < offsets[u + 1]; ++i) {
        const uint32_t v = targets[i];
        for (uint64_t j = offsets[v]; j < offsets[v + 1]; ++j) count += marked[targets[j]];
      }
      for (uint64_t i = offsets[u]; i < offsets[u + 1]; ++i) marked[targets[i]] = 0;
    }
    total.fetch_add(count, std::memory_order_relaxed);
    marks.give(std::move(marked));
  });
  if (cancelled.load()) return std::unexpected(AlgorithmError::cancelled());
  return total.load();
}

// The steps the rank-ordered count takes: one per node, one per larger neighbour when
// `step_each_pair`, and one per (larger neighbour, its larger neighbour) pair.
AlgoStatus charge_ordered_count(const RankedSimpleGraph& graph, bool step_each_pair,
                                SteppedCheckpoint& steps) {
  uint64_t pending = 0;
  const auto charge = [&](uint64_t k) -> AlgoStatus {
    if (pending > UINT64_MAX - k) {
      if (auto st = steps.after_n(pending); !st) return st;
      pending = 0;
    }
    pending += k;
    return {};
  };
  for (uint32_t v = 0; v < graph.size(); ++v) {
    const uint64_t larger = graph.larger[v];
    const uint64_t smaller = graph.degree(v) - larger;
    if (auto st = charge(1); !st) return st;
    if (step_each_pair) {
      if (auto st = charge(larger); !st) return st;
    }
    const auto pairs = checked_mul(smaller, larger);
    if (!pairs) {
      // Out of reach of any graph that fits in memory; charged in two halves all the same.
      if (auto st = charge(saturating_mul(smaller / 2, larger)); !st) return st;
      if (auto st = charge(saturating_mul(smaller - smaller / 2, larger)); !st) return st;
      continue;
    }
    if (auto st = charge(*pairs); !st) return st;
  }
  return steps.after_n(pending);
}

AlgoResult<uint64_t> ranked_triangle_count(const UuidGraphSource& source,
                                           std::string_view member, SteppedCheckpoint& steps,
                                           const AlgorithmExecutionContext& context) {
  auto graph = ranked_simple_graph(*source.projection, *source.order, member, steps);
  if (!graph) return std::unexpected(std::move(graph).error());
  if (auto st = charge_ordered_count(*graph, true, steps); !st) {
    return std::unexpected(std::move(st).error());
  }
  return count_oriented_triangles(*graph, context);
}

AlgoResult<uint64_t> count_wedges(std::span<const uint64_t> degrees, SteppedCheckpoint& steps) {
  uint64_t wedges = 0;
  for (const uint64_t d : degrees) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (d < 2) continue;
    const auto pairs = checked_mul(d, d - 1);
    const auto sum = pairs ? checked_add(wedges, *pairs / 2) : std::nullopt;
    if (!sum) {
      return std::unexpected(
          AlgorithmError::execution_failed("transitivity wedge count exceeds supported range"));
    }
    wedges = *sum;
  }
  return wedges;
}

AlgoResult<double> ranked_transitivity(const UuidGraphSource& source, std::string_view member,
                                       SteppedCheckpoint& steps,
                                       const AlgorithmExecutionContext& context) {
  auto graph = ranked_simple_graph(*source.projection, *source.order, member, steps);
  if (!graph) return std::unexpected(std::move(graph).error());
  // The list route steps once more per relationship before its wedge count. Edges listed once
  // at each end are half the entries (their UUIDs unranked, perhaps).
  const uint64_t relationships = edges_listed_once_at_each_end(*source.projection)
                                     ? source.projection->entries.size() / 2
                                     : source.order->edge_ranks;
  if (auto st = steps.after_n(relationships); !st) {
    return std::unexpected(std::move(st).error());
  }
  std::vector<uint64_t> degrees(graph->size());
  for (uint32_t v = 0; v < graph->size(); ++v) degrees[v] = graph->degree(v);
  auto wedges = count_wedges(degrees, steps);
  if (!wedges) return std::unexpected(std::move(wedges).error());
  if (*wedges == 0) return 0.0;
  if (auto st = charge_ordered_count(*graph, false, steps); !st) {
    return std::unexpected(std::move(st).error());
  }
  auto triangles = count_oriented_triangles(*graph, context);
  if (!triangles) return std::unexpected(std::move(triangles).error());
  return transitivity_ratio(*triangles, *wedges);
}

}  // namespace

AlgoResult<uint64_t> run_triangle_count(std::span<const UuidBytes> nodes,
                                        std::span<const UuidTriple> edges,
                                        const AlgorithmExecutionContext& context) {
  return run_triangle_count(UuidGraphSource::of_lists(nodes, edges), context);
}

AlgoResult<uint64_t> run_triangle_count(const UuidGraphSource& source,
                                        const AlgorithmExecutionContext& context) {
  constexpr std::string_view kMember = "triangle_count";
  if (auto st = enter(context); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  if (source.projection != nullptr) return ranked_triangle_count(source, kMember, steps, context);
  auto index = build_uuid_index(source, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_source_edges(source, *index, true, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const auto sets = NeighbourSets::build(index->size(), *indexed, true);
  return count_ordered_triangles(sets, steps, true, "triangle_count exceeds supported range");
}

AlgoResult<double> transitivity_ratio(uint64_t triangles, uint64_t wedges) {
  const auto closed = checked_mul(triangles, 3);
  if (!closed) {
    return std::unexpected(
        AlgorithmError::execution_failed("transitivity closed-wedge count exceeds supported range"));
  }
  return static_cast<double>(*closed) / static_cast<double>(wedges);
}

AlgoResult<double> run_transitivity(std::span<const UuidBytes> nodes,
                                    std::span<const UuidTriple> edges,
                                    const AlgorithmExecutionContext& context) {
  return run_transitivity(UuidGraphSource::of_lists(nodes, edges), context);
}

AlgoResult<double> run_transitivity(const UuidGraphSource& source,
                                    const AlgorithmExecutionContext& context) {
  constexpr std::string_view kMember = "transitivity";
  if (auto st = enter(context); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  if (source.projection != nullptr) return ranked_transitivity(source, kMember, steps, context);
  auto index = build_uuid_index(source, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_source_edges(source, *index, true, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  for (size_t i = 0; i < indexed->size(); ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  const auto sets = NeighbourSets::build(index->size(), *indexed, true);
  std::vector<uint64_t> degrees(sets.size());
  for (uint32_t v = 0; v < sets.size(); ++v) degrees[v] = sets.of(v).size();
  auto wedges = count_wedges(degrees, steps);
  if (!wedges) return std::unexpected(std::move(wedges).error());
  if (*wedges == 0) return 0.0;
  auto triangles = count_ordered_triangles(sets, steps, false,
                                           "transitivity triangle count exceeds supported range");
  if (!triangles) return std::unexpected(std::move(triangles).error());
  return transitivity_ratio(*triangles, *wedges);
}

}  // namespace kw::algorithms
