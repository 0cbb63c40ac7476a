#include "algorithms/analyze/analyze_lowlink.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <optional>
#include <tuple>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/projection/projection_slices.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

// Node indexes and edge ranks are 32-bit (the projection's ranks are); this marks none.
constexpr uint32_t kLowlinkNone = UINT32_MAX;

// The first listing of one edge UUID (held at its rank): its ends as dense indexes and its
// surrogate; `ends == kNoEnds` until one is met.
struct HeldEdge {
  uint64_t ends;  // the lower end in the high half
  uint64_t surrogate;

  uint32_t lower() const { return static_cast<uint32_t>(ends >> 32); }
  uint32_t upper() const { return static_cast<uint32_t>(ends); }
};

constexpr uint64_t kNoEnds = UINT64_MAX;

// One neighbour of a node and the rank of the edge that joins them.
struct Arc {
  uint32_t node;
  uint32_t rank;
};

// What the search reads of a node, together: one cache line per neighbour looked at.
struct NodeState {
  uint32_t discovery = kLowlinkNone;
  uint32_t low = 0;
  uint32_t parent_rank = kLowlinkNone;
  uint32_t parent = kLowlinkNone;
};

struct Frame {
  uint64_t next;
  uint64_t end;
  uint32_t node;
  uint32_t children;
};

// `count` calls of `steps.before()`: a checkpoint before every step whose number is a multiple
// of the stride. The stretches between are counted at once.
AlgoStatus before_each(SteppedCheckpoint& steps, uint64_t stride, uint64_t count) {
  while (count > 0) {
    const uint64_t into = steps.count() % stride;
    if (into == 0 || into + 1 == stride) {
      if (auto st = steps.before(); !st) return st;
      --count;
      continue;
    }
    // Up to the step before the next multiple: no checkpoint falls inside.
    const uint64_t run = std::min(count, stride - 1 - into);
    if (auto st = steps.after_n(run); !st) return st;
    count -= run;
  }
  return {};
}

// The walk below made on the CPU pool, for unique node UUIDs and plain rows: every listing
// other than a loop writes its record at its rank, then every such listing is compared with
// what its rank holds. All listings of a rank agree exactly when each agrees with the one
// written last, so the outcome and the records do not depend on which was. None, with nothing
// decided, when a target lies outside the nodes: the walk meets it in its order.
struct HeldAtOnce {
  bool consistent = true;
  // Every edge listed exactly once at each of its ends: the projection's rows are then the
  // search's neighbour rows as they stand (loops aside).
  bool once_at_each_end = false;
};

std::optional<HeldAtOnce> hold_edges_at_once(const AlgorithmProjection& projection,
                                             const ProjectionOrder& kept, HeldEdge* held) {
  const size_t n = projection.nodes.size();
  const auto& entries = projection.entries;
  const auto& offsets = projection.offsets;
  const auto& dense_of = kept.node_rank;
  const size_t ranks = kept.edge_ranks;
  // Whether some listing of a rank lies at its lower end, and at its upper end.
  const auto at_lower = std::make_unique<uint8_t[]>(ranks);
  const auto at_upper = std::make_unique<uint8_t[]>(ranks);
  std::atomic<bool> outside = false;
  std::atomic<uint64_t> listed = 0;  // listings other than loops
  for_entry_slices(projection, [&](size_t row, size_t begin, size_t end) {
    uint64_t counted = 0;
    for (size_t i = begin; i < end; ++i) {
      while (offsets[row + 1] <= i) ++row;
      const auto& entry = entries[i];
      if (entry.target >= n) {
        outside.store(true, std::memory_order_relaxed);
        return;
      }
      const uint32_t u = dense_of[row];
      const uint32_t w = dense_of[entry.target];
      if (w == u) continue;
      ++counted;
      const uint32_t rank = kept.edge_rank[i];
      HeldEdge& slot = held[rank];
      std::atomic_ref(slot.ends).store(packed_ends(u, w),
                                       std::memory_order_relaxed);
      std::atomic_ref(slot.surrogate).store(entry.edge_id, std::memory_order_relaxed);
      std::atomic_ref(u < w ? at_lower[rank] : at_upper[rank]).store(1, std::memory_order_relaxed);
    }
    listed.fetch_add(counted, std::memory_order_relaxed);
  });
  if (outside.load()) return std::nullopt;
  std::atomic<bool> consistent = true;
  for_entry_slices(projection, [&](size_t row, size_t begin, size_t end) {
    bool agree = true;
    for (size_t i = begin; i < end; ++i) {
      while (offsets[row + 1] <= i) ++row;
      const auto& entry = entries[i];
      const uint32_t u = dense_of[row];
      const uint32_t w = dense_of[entry.target];
      if (w == u) continue;
      const HeldEdge& slot = held[kept.edge_rank[i]];
      agree &= slot.ends == packed_ends(u, w) &&
               slot.surrogate == entry.edge_id;
    }
    if (!agree) consistent.store(false, std::memory_order_relaxed);
  });
  HeldAtOnce outcome;
  outcome.consistent = consistent.load();
  if (!outcome.consistent) return outcome;
  // With every held rank listed at both ends, twice as many listings as held ranks leaves
  // exactly one at each end.
  std::atomic<uint64_t> held_ranks = 0;
  std::atomic<bool> both_ends = true;
  relational::parallel_ranges(ranks, size_t{1} << 16, [&](size_t begin, size_t end) {
    uint64_t counted = 0;
    bool both = true;
    for (size_t r = begin; r < end; ++r) {
      if (held[r].ends == kNoEnds) continue;
      ++counted;
      both &= at_lower[r] != 0 && at_upper[r] != 0;
    }
    held_ranks.fetch_add(counted, std::memory_order_relaxed);
    if (!both) both_ends.store(false, std::memory_order_relaxed);
  });
  outcome.once_at_each_end = both_ends.load() && listed.load() == 2 * held_ranks.load();
  return outcome;
}

// Neighbour rows in compressed form: the search's own, or the projection's.
struct ArcRows {
  const uint64_t* offsets;
  const Arc* arcs;

  uint64_t begin(uint32_t v) const { return offsets[v]; }
  uint64_t end(uint32_t v) const { return offsets[v + 1]; }
  Arc arc(uint64_t i) const { return arcs[i]; }
};

struct ProjectionRows {
  const AlgorithmProjection& projection;
  const uint32_t* edge_rank;

  uint64_t begin(uint32_t v) const { return projection.offsets[v]; }
  uint64_t end(uint32_t v) const { return projection.offsets[v + 1]; }
  Arc arc(uint64_t i) const {
    return {static_cast<uint32_t>(projection.entries[i].target), edge_rank[i]};
  }
};

// The low-link search from every node in index order, one step per node taken and per
// neighbour met; a neighbour that is the node itself (a loop) is passed over without one.
template <typename Rows>
AlgoStatus search_cuts(size_t n, const Rows& rows, SteppedCheckpoint& steps,
                       std::vector<uint8_t>& articulation, std::vector<uint8_t>& bridge) {
  std::vector<NodeState> state(n);
  std::vector<Frame> stack;
  uint32_t d = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (state[root].discovery != kLowlinkNone) continue;
    state[root].discovery = state[root].low = d++;
    stack.push_back({rows.begin(root), rows.end(root), root, 0});
    while (!stack.empty()) {
      if (auto st = steps.before(); !st) return st;
      Frame& top = stack.back();
      const uint32_t u = top.node;
      while (top.next < top.end && rows.arc(top.next).node == u) ++top.next;
      if (top.next < top.end) {
        const Arc arc = rows.arc(top.next++);
        if (top.next < top.end) __builtin_prefetch(&state[rows.arc(top.next).node]);
        NodeState& next = state[arc.node];
        if (next.discovery == kLowlinkNone) {
          ++top.children;
          next.parent_rank = arc.rank;
          next.parent = u;
          next.discovery = next.low = d++;
          stack.push_back({rows.begin(arc.node), rows.end(arc.node), arc.node, 0});
        } else if (state[u].parent_rank != arc.rank) {
          state[u].low = std::min(state[u].low, next.discovery);
        }
        continue;
      }
      const uint32_t children = top.children;
      stack.pop_back();
      const NodeState& done = state[u];
      if (done.parent_rank != kLowlinkNone) {
        NodeState& parent = state[done.parent];
        parent.low = std::min(parent.low, done.low);
        if (done.low > parent.discovery) bridge[done.parent_rank] = 1;
        if (parent.parent_rank != kLowlinkNone && done.low >= parent.discovery) {
          articulation[done.parent] = 1;
        }
      } else if (children >= 2) {
        articulation[u] = 1;
      }
    }
  }
  return {};
}

}  // namespace

AlgoResult<LowLinkResult> analyze_lowlink(const AlgorithmProjection& projection,
                                          const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const size_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) return std::unexpected(failed("low-link node has no UUID identity"));
  // Dense index = rank by (UUID, position); positions ascend with surrogates. The ranks are
  // the projection's kept ones.
  const auto kept = projection_order(projection);
  const std::vector<uint32_t>& dense_of = kept->node_rank;
  const std::vector<uint32_t>& order = kept->by_rank;
  if (dense_of.size() != n) return std::unexpected(failed("low-link node has no UUID identity"));

  SteppedCheckpoint steps(context, kStride16384);
  // One record per edge UUID, the first listing kept; a later listing must agree, which is
  // known only once every entry has been met. First written in slices on the CPU pool: fresh
  // pages cost a fault each.
  const size_t ranks = kept->edge_ranks;
  const auto held = std::make_unique_for_overwrite<HeldEdge[]>(ranks);
  relational::parallel_ranges(ranks, size_t{1} << 16, [&](size_t begin, size_t end) {
    std::fill(held.get() + begin, held.get() + end, HeldEdge{kNoEnds, 0});
  });
  std::optional<HeldAtOnce> at_once;
  if (!kept->first_repeated_rank && has_plain_uuid_shape(projection) &&
      kept->edge_rank.size() == projection.entries.size()) {
    at_once = hold_edges_at_once(projection, *kept, held.get());
  }
  bool consistent = true;
  if (at_once) {
    consistent = at_once->consistent;
    if (auto st = before_each(steps, kStride16384, projection.entries.size()); !st) {
      return std::unexpected(std::move(st).error());
    }
  }
  constexpr uint64_t kFetchAhead = 16;
  for (size_t p = 0; p < n && !at_once; ++p) {
    const uint32_t u = dense_of[p];
    if (u >= n) return std::unexpected(failed("low-link source is outside node selection"));
    const bool listed_row = p + 1 < projection.offsets.size();
    const uint64_t first = listed_row ? projection.offsets[p] : 0;
    const uint64_t last = listed_row ? projection.offsets[p + 1] : 0;
    for (uint64_t i = first; i < last; ++i) {
      const auto& entry = projection.entries[i];
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= n) {
        return std::unexpected(failed("low-link edge endpoint is outside node selection"));
      }
      // The held records are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < kept->edge_rank.size()) {
        __builtin_prefetch(&held[kept->edge_rank[i + kFetchAhead]], 1);
      }
      const uint32_t w = dense_of[entry.target];
      if (w == u) continue;
      // Equal UUIDs rank by position, yet the neighbour counts as the lower end.
      const bool neighbour_lower =
          w < u || (kept->first_repeated_rank &&
                    projection.node_uuids[order[w]] == projection.node_uuids[order[u]]);
      // Packed as decided here, not by value: the ends' order follows the rule above.
      const uint64_t ends = neighbour_lower ? uint64_t{w} << 32 | u : uint64_t{u} << 32 | w;
      HeldEdge& slot = held[kept->edge_rank[i]];
      if (slot.ends == kNoEnds) {
        slot = {ends, entry.edge_id};
      } else if (slot.surrogate != entry.edge_id || slot.ends != ends) {
        consistent = false;
      }
    }
  }
  if (!consistent) {
    return std::unexpected(failed("low-link edge UUID has inconsistent adjacency entries"));
  }

  std::vector<uint8_t> articulation(n, 0);
  std::vector<uint8_t> bridge(ranks, 0);
  // Whether the search ran over positions (the projection's rows) rather than dense indexes.
  const bool over_positions = at_once && at_once->once_at_each_end;
  if (over_positions) {
    if (auto st = search_cuts(n, ProjectionRows{projection, kept->edge_rank.data()}, steps,
                              articulation, bridge);
        !st) {
      return std::unexpected(std::move(st).error());
    }
  } else {
    // Neighbour lists in compressed rows, each edge (a UUID met other than as a loop) at both
    // ends. The blocks a search finds do not depend on the order it meets neighbours in, so
    // the rows keep the rank order they are filled in.
    std::vector<uint64_t> offsets(n + 1, 0);
    for (size_t r = 0; r < ranks; ++r) {
      if (held[r].ends == kNoEnds) continue;
      ++offsets[held[r].lower() + 1];
      ++offsets[held[r].upper() + 1];
    }
    for (size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
    const auto adjacency = std::make_unique_for_overwrite<Arc[]>(offsets[n]);
    std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (size_t r = 0; r < ranks; ++r) {
      const HeldEdge& e = held[r];
      if (e.ends == kNoEnds) continue;
      adjacency[fill[e.lower()]++] = {e.upper(), static_cast<uint32_t>(r)};
      adjacency[fill[e.upper()]++] = {e.lower(), static_cast<uint32_t>(r)};
    }
    if (auto st = search_cuts(n, ArcRows{offsets.data(), adjacency.get()}, steps, articulation,
                              bridge);
        !st) {
      return std::unexpected(std::move(st).error());
    }
  }
  LowLinkResult result;
  for (uint32_t v = 0; v < n; ++v) {
    if (articulation[over_positions ? order[v] : v]) {
      result.articulation_points.push_back(projection.nodes[order[v]]);
    }
  }
  std::vector<uint32_t> bridged;
  for (size_t r = 0; r < ranks; ++r) {
    if (bridge[r]) bridged.push_back(static_cast<uint32_t>(r));
  }
  std::ranges::sort(bridged, [&](uint32_t a, uint32_t b) {
    return std::pair(held[a].ends, a) < std::pair(held[b].ends, b);
  });
  result.bridges.reserve(bridged.size());
  for (const uint32_t r : bridged) result.bridges.push_back(held[r].surrogate);
  return result;
}

AlgorithmCapability ArticulationPoints::capability() const {
  return analyze_capability(analyze_index::kArticulationPoints);
}

AlgoResult<AlgorithmOutput> ArticulationPoints::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto result = analyze_lowlink(projection, context);
  if (!result) return std::unexpected(std::move(result).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(result->articulation_points.size());
  for (const uint64_t surrogate : result->articulation_points) {
    const auto p = projection.position_of(surrogate);
    if (!p || *p >= projection.node_uuids.size()) {
      return std::unexpected(
          AlgorithmError::execution_failed("articulation_points node has no UUID identity"));
    }
    output.rows.push_back({AlgorithmValue(projection.node_uuids[*p])});
  }
  return output;
}

AlgorithmCapability Bridges::capability() const { return analyze_capability(analyze_index::kBridges); }

AlgoResult<AlgorithmOutput> Bridges::execute(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context) const {
  auto result = analyze_lowlink(projection, context);
  if (!result) return std::unexpected(std::move(result).error());
  std::vector<uint64_t> wanted = result->bridges;
  std::ranges::sort(wanted);
  // (source, target, edge) per bridge edge surrogate, first listing wins.
  std::vector<std::tuple<UuidBytes, UuidBytes, UuidBytes>> rows;
  std::vector<uint8_t> seen(wanted.size(), 0);
  // A bit per hashed surrogate of the bridges: most entries are passed over on one probe
  // instead of a search.
  const size_t filter_bits = std::bit_ceil(std::max<size_t>(64 * wanted.size(), 1024));
  const int filter_shift = 64 - std::countr_zero(filter_bits);
  const auto filter_bit = [&](uint64_t id) {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> filter_shift);
  };
  std::vector<uint64_t> filter(filter_bits / 64, 0);
  for (const uint64_t id : wanted) {
    filter[filter_bit(id) / 64] |= uint64_t{1} << (filter_bit(id) % 64);
  }
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(AlgorithmError::execution_failed("bridges endpoint has no UUID identity"));
    }
    const UuidBytes& node = projection.node_uuids[p];
    for (const auto& entry : projection.neighbours_at(p)) {
      const size_t bit = filter_bit(entry.edge_id);
      if ((filter[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const auto it = std::ranges::lower_bound(wanted, entry.edge_id);
      if (it == wanted.end() || *it != entry.edge_id) continue;
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(
            AlgorithmError::execution_failed("bridges endpoint has no UUID identity"));
      }
      const size_t slot = static_cast<size_t>(it - wanted.begin());
      if (seen[slot]) continue;
      seen[slot] = 1;
      const UuidBytes& other = projection.node_uuids[entry.target];
      const bool node_first = compare_uuid(node, other) <= 0;
      rows.emplace_back(node_first ? node : other, node_first ? other : node, entry.edge_uuid);
    }
  }
  std::ranges::sort(rows, [](const auto& a, const auto& b) {
    for (const auto c : {compare_uuid(std::get<0>(a), std::get<0>(b)),
                         compare_uuid(std::get<1>(a), std::get<1>(b)),
                         compare_uuid(std::get<2>(a), std::get<2>(b))}) {
      if (c != 0) return c < 0;
    }
    return false;
  });
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(rows.size());
  for (const auto& [source, target, edge] : rows) {
    output.rows.push_back({AlgorithmValue(edge), AlgorithmValue(source), AlgorithmValue(target)});
  }
  return output;
}

}  // namespace kw::algorithms
