/*
 * Counts the triangles of an undirected graph and, from the same kind of neighbour sets, its
 * transitivity ratio. Each run checks cancellation and limits, numbers the nodes, indexes the
 * edges and builds sorted neighbour rows, with one step counter passed through so that long loops
 * keep reaching checkpoints. The ratio run first counts wedges, the pairs of neighbours around a
 * node, and enters the triangle count only when there are some.
 */
#include "algorithms/triangles_count.h"

#include <algorithm>

#include "algorithms/checked_arithmetic.h"

namespace kw::algorithms {

namespace {

// Checks the single result row against the limits before the graph is read.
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
  // On four mutually linked nodes, u = 0 finds 012, 013 and 023, u = 1 finds 123, and the later
  // corners find none: 4 in total. A neighbour listed twice in a row would be counted twice, so
  // rows must hold each neighbour once.
  for (uint32_t u = 0; u < sets.size(); ++u) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    // Rows are sorted: the larger neighbours are a suffix.
    const auto larger = [](std::span<const uint32_t> row, uint32_t than) {
      return row.subspan(static_cast<size_t>(std::ranges::upper_bound(row, than) - row.begin()));
    };
    const auto nu = larger(sets.of(u), u);
    // Stamping with u + 1 saves clearing the array for each u: marks left by smaller nodes never
    // equal the current stamp, and 0 stays free for nodes not yet marked.
    for (const uint32_t v : nu) marked[v] = u + 1;
    for (const uint32_t v : nu) {
      // The flag changes only how often steps are taken, not the count.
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
  auto index = build_uuid_index(source, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_source_edges(source, *index, true, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const auto sets = NeighbourSets::build(index->size(), *indexed, true);
  return count_ordered_triangles(sets, steps, true, "triangle_count exceeds supported range");
}

// A triangle closes three wedges, one at each corner, hence the factor 3. A triangle with one
// extra edge at a corner has degrees 3, 2, 2 and 1, so 3 + 1 + 1 = 5 wedges and a ratio of 3 / 5 =
// 0.6. The caller must pass a nonzero wedge count; run_transitivity returns earlier for zero.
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
  auto index = build_uuid_index(source, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_source_edges(source, *index, true, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  // The loop reads no edge; it takes one step per indexed edge ahead of the build, which is not
  // given the step counter.
  for (size_t i = 0; i < indexed->size(); ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  const auto sets = NeighbourSets::build(index->size(), *indexed, true);
  uint64_t wedges = 0;
  for (uint32_t v = 0; v < sets.size(); ++v) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const uint64_t d = sets.of(v).size();
    // Below two neighbours there is no pair, and for d = 0 the unsigned d - 1 would wrap.
    if (d < 2) continue;
    const auto pairs = checked_mul(d, d - 1);
    const auto sum = pairs ? checked_add(wedges, *pairs / 2) : std::nullopt;
    if (!sum) {
      return std::unexpected(
          AlgorithmError::execution_failed("transitivity wedge count exceeds supported range"));
    }
    wedges = *sum;
  }
  // Without wedges the ratio would be 0 / 0, so the result is set to 0.0 and the triangle count is
  // skipped.
  if (wedges == 0) return 0.0;
  auto triangles = count_ordered_triangles(sets, steps, false,
                                           "transitivity triangle count exceeds supported range");
  if (!triangles) return std::unexpected(std::move(triangles).error());
  return transitivity_ratio(*triangles, wedges);
}

}  // namespace kw::algorithms
