// The simple graph of the modularity members as flat rows, built from the projection's entries
// or from the listed ends of the stored rows.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_ranges.h"

namespace kw::algorithms {

namespace {

// Inputs (stored rows or nodes) a thread reads at a time.
constexpr size_t kInputRange = size_t{1} << 15;
// Row entries a thread counts or copies at least at a time.
constexpr uint64_t kRowEntries = uint64_t{1} << 15;

// The parts a pass over `items` splits into: at most one per thread, as each part keeps a count
// for every key, and one alone for a few items.
size_t part_count(const AlgorithmExecutionContext& context, uint64_t items) {
  if (items <= kInputRange) return 1;
  return std::min<size_t>(std::max<size_t>(context.threads(), 1), items / kInputRange);
}

// Places values by key: `emit(r, visit)` calls `visit(key, value)` for the items of part r. Key
// k's values land in out[start[k], start[k + 1]), in part order and within a part in the order
// emitted, so the placement is the same at any thread count; each part counts its keys apart.
template <typename Position, typename Emit>
void place_by_key(const AlgorithmExecutionContext& context, uint64_t keys, size_t parts,
                  const Emit& emit, std::vector<uint64_t>& start,
                  std::vector<Position, UnfilledAllocator<Position>>& out) {
  std::vector<Position> at(parts * keys, 0);
  const auto each_part = [&](const auto& body) {
    if (parts == 1) {
      body(size_t{0});
      return;
    }
    const size_t threads = std::min(parts, std::max<size_t>(context.threads(), 1));
    (void)relational::parallel_for(parts, threads, [&](size_t r) -> relational::RelStatus {
      body(r);
      return {};
    });
  };
  each_part([&](size_t r) {
    Position* const count = at.data() + r * keys;
    emit(r, [count](uint64_t key, uint64_t) { ++count[key]; });
  });
  // Each part's first place in each key, keys after one another.
  start.assign(keys + 1, 0);
  in_ranges(context, keys, kInputRange, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      uint64_t sum = 0;
      for (size_t r = 0; r < parts; ++r) sum += at[r * keys + k];
      start[k + 1] = sum;
    }
  });
  for (uint64_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  in_ranges(context, keys, kInputRange, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      uint64_t place = start[k];
      for (size_t r = 0; r < parts; ++r) {
        const uint64_t count = at[r * keys + k];
        at[r * keys + k] = static_cast<Position>(place - start[k]);
        place += count;
      }
    }
  });
  unfilled_room(out, start[keys]);
  each_part([&](size_t r) {
    Position* const next = at.data() + r * keys;
    Position* const room = out.data();
    const uint64_t* const first = start.data();
    emit(r, [&](uint64_t key, uint64_t value) {
      room[first[key] + next[key]++] = static_cast<Position>(value);
    });
  });
}

// The rows of the simple graph over `n` vertices whose pairs `pairs(begin, end, visit)` gives,
// calling `visit(u, v)` for every pair of the inputs [begin, end) (u != v, both below n), each
// row listing its neighbours ascending, once each, weight 1.0. Both ends go into each other's
// rows in input order; placing those rows again, row after row, lists every row ascending
// without a sort, and repeats side by side.
template <typename Position, typename Pairs>
CommunityCsr csr_of_pairs(uint64_t n, uint64_t inputs, const Pairs& pairs,
                          const AlgorithmExecutionContext& context) {
  std::vector<uint64_t> start;
  std::vector<Position, UnfilledAllocator<Position>> ends;
  {
    const size_t parts = part_count(context, inputs);
    const uint64_t per_part = (inputs + parts - 1) / parts;
    place_by_key<Position>(
        context, n, parts,
        [&](size_t r, const auto& visit) {
          pairs(r * per_part, std::min(inputs, (r + 1) * per_part), [&](uint64_t u, uint64_t v) {
            visit(u, v);
            visit(v, u);
          });
        },
        start, ends);
  }
  std::vector<uint64_t> sorted_start;
  std::vector<Position, UnfilledAllocator<Position>> sorted;
  {
    const size_t parts = part_count(context, start[n]);
    const uint64_t share = std::max<uint64_t>(1, (start[n] + parts - 1) / parts);
    const std::vector<uint64_t> rows =
        weighed_ranges(n, share, [&](uint64_t v) { return start[v + 1] - start[v]; });
    place_by_key<Position>(
        context, n, rows.size() - 1,
        [&](size_t r, const auto& visit) {
          for (uint64_t v = rows[r]; v < rows[r + 1]; ++v) {
            for (uint64_t e = start[v]; e < start[v + 1]; ++e) visit(ends[e], v);
          }
        },
        sorted_start, sorted);
  }
  decltype(ends)().swap(ends);
  // Ranges of rows of about equal entries: the hubs' rows hold many of them.
  const size_t threads = std::max<size_t>(context.threads(), 1);
  const uint64_t share =
      std::max<uint64_t>(kRowEntries, (sorted_start[n] + 4 * threads - 1) / (4 * threads));
  const std::vector<uint64_t> rows = weighed_ranges(
      n, share, [&](uint64_t v) { return sorted_start[v + 1] - sorted_start[v]; });
  std::vector<uint64_t> kept(n + 1, 0);
  in_weighed_ranges(context, rows, [&](uint64_t begin, uint64_t end) {
    for (uint64_t v = begin; v < end; ++v) {
      uint64_t distinct = 0;
      for (uint64_t e = sorted_start[v]; e < sorted_start[v + 1]; ++e) {
        distinct += e == sorted_start[v] || sorted[e] != sorted[e - 1];
      }
      kept[v + 1] = distinct;
    }
  });
  for (uint64_t v = 0; v < n; ++v) kept[v + 1] += kept[v];
  CommunityCsr graph;
  unfilled_room(graph.targets, kept[n]);
  unfilled_room(graph.weights, kept[n]);
  in_weighed_ranges(context, rows, [&](uint64_t begin, uint64_t end) {
    std::fill(graph.weights.begin() + static_cast<ptrdiff_t>(kept[begin]),
              graph.weights.begin() + static_cast<ptrdiff_t>(kept[end]), 1.0);
    for (uint64_t v = begin; v < end; ++v) {
      uint64_t* out = graph.targets.data() + kept[v];
      for (uint64_t e = sorted_start[v]; e < sorted_start[v + 1]; ++e) {
        if (e == sorted_start[v] || sorted[e] != sorted[e - 1]) *out++ = sorted[e];
      }
    }
  });
  graph.offsets = std::move(kept);
  return graph;
}

// `places` bounds the ends the pairs give, two a pair.
template <typename Pairs>
CommunityCsr simple_csr(uint64_t n, uint64_t inputs, uint64_t places, const Pairs& pairs,
                        const AlgorithmExecutionContext& context) {
  // Positions and counts in 32 bits where they fit: half the bytes every pass moves.
  constexpr uint64_t kNarrow = std::numeric_limits<uint32_t>::max();
  if (n <= kNarrow && places <= kNarrow) {
    return csr_of_pairs<uint32_t>(n, inputs, pairs, context);
  }
  return csr_of_pairs<uint64_t>(n, inputs, pairs, context);
}

}  // namespace

AlgoResult<CommunityCsr> build_community_csr(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  // The scan's checkpoints and its refusal of an entry outside the selection come first, in
  // projection order; the rows are built once every entry is known to be selected.
  KW_TRY(scan_simple_entries(projection, context, [](uint64_t, uint64_t) {}));
  const auto pairs = [&](uint64_t begin, uint64_t end, const auto& visit) {
    for (uint64_t u = begin; u < end; ++u) {
      for (const ProjectedEdge& entry : projection.neighbours_at(u)) {
        if (entry.target != u) visit(u, entry.target);
      }
    }
  };
  CommunityCsr graph = simple_csr(n, n, 2 * projection.entries.size(), pairs, context);
  KW_TRY(simple_graph_built(context, graph.offsets[n] / 2, n));
  return graph;
}

AlgoResult<CommunityCsr> build_community_csr(const ListedEdgeEnds& listed,
                                             const AlgorithmExecutionContext& context) {
  const uint64_t n = listed.stored->nodes.size();
  // The steps of the projection's scan: one per node, one per entry; every listed end is a
  // selected node.
  KW_TRY(charge_steps(context, n));
  KW_TRY(charge_steps(context, listed.entries));
  const uint32_t* const from = listed.from.data();
  const uint32_t* const to = listed.to.data();
  const auto pairs = [&](uint64_t begin, uint64_t end, const auto& visit) {
    for (uint64_t r = begin; r < end; ++r) {
      const uint32_t s = from[r];
      const uint32_t t = to[r];
      if (s != ListedEdgeEnds::kUnlisted && s != t) visit(s, t);
    }
  };
  CommunityCsr graph = simple_csr(n, listed.from.size(), 2 * listed.from.size(), pairs, context);
  KW_TRY(simple_graph_built(context, graph.offsets[n] / 2, n));
  return graph;
}

CommunityCsr community_csr(const CommunityAdjacency& adjacency) {
  CommunityCsr graph;
  graph.offsets.reserve(adjacency.size() + 1);
  for (const auto& row : adjacency) {
    for (const auto& [u, w] : row) {
      graph.targets.push_back(u);
      graph.weights.push_back(w);
    }
    graph.offsets.push_back(graph.targets.size());
  }
  return graph;
}

}  // namespace kw::algorithms
