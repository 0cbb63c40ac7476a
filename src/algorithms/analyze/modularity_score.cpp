#include "algorithms/analyze/modularity_score.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <tuple>
#include <functional>
#include <string_view>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/projection/projection_slices.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

#include <arrow/util/thread_pool.h>

namespace kw::algorithms {

namespace {

AlgoResult<double> require_finite(double value) {
  if (!std::isfinite(value)) return std::unexpected(failed("modularity accumulation exceeds finite range"));
  return value;
}

bool same_uuid_order(const UuidBytes& a, const UuidBytes& b) { return compare_uuid(a, b) < 0; }

constexpr uint64_t kLowHalf = 0xFFFFFFFFULL;

// Entries per slice of the parallel passes.
constexpr size_t kSlice = size_t{1} << 14;

// The weights' checks: the first bad one in rank order, and whether every sum is exact in any
// order.
void check_weights(RankedModularityEdges& collected) {
  const size_t count = collected.count;
  const RankedModularityEdges::Record* const records = collected.records.get();
  const size_t slices = (count + kSlice - 1) / kSlice;
  std::vector<size_t> first_bad(slices, count);
  std::vector<uint8_t> whole(slices, 1);
  std::vector<double> totals(slices, 0.0);
  // Each whole weight at most 2^52, so a slice's total stays exact below 2^52 * 2^14 and is
  // compared with the bound only at its end.
  constexpr double kWholeBound = 4503599627370496.0;  // 2^52
  relational::parallel_ranges(count, kSlice, [&](size_t begin, size_t end) {
    const size_t slice = begin / kSlice;
    double total = 0.0;
    bool all_whole = true;
    for (size_t r = begin; r < end; ++r) {
      const double w = records[r].weight;
      if (!std::isfinite(w) || w < 0.0) {
        first_bad[slice] = std::min(first_bad[slice], r);
        all_whole = false;
        continue;
      }
      if (w > kWholeBound || w != std::trunc(w)) all_whole = false;
      if (all_whole) total += w;
    }
    whole[slice] = all_whole;
    totals[slice] = total;
  });
  collected.first_bad_weight = slices == 0 ? count : std::ranges::min(first_bad);
  bool exact = std::ranges::all_of(whole, [](uint8_t w) { return w != 0; });
  double sum = 0.0;
  for (const double total : totals) {
    sum += total;
    if (sum > kWholeBound) exact = false;
  }
  collected.exact_in_any_order = exact;
}

std::shared_ptr<RankedModularityEdges> make_ranked(size_t count) {
  auto collected = std::make_shared<RankedModularityEdges>();
  collected->records = std::make_unique_for_overwrite<RankedModularityEdges::Record[]>(count);
  collected->count = count;
  return collected;
}

// What `collect_weighted_uuid_edges` gives for a plain layout, endpoints as node ranks: every
// edge once in edge UUID order, its last listing kept. Its steps and failure are the caller's.
// The layout needs only its shape checked beforehand: none when an entry's target lies outside
// the nodes, found in the same walk. One thread, in listing order.
std::shared_ptr<const RankedModularityEdges> collect_ranked_edges_in_order(
    const AlgorithmProjection& projection, const ProjectionOrder& order) {
  constexpr uint64_t kUnseen = UINT64_MAX;
  constexpr uint64_t kFetchAhead = 16;
  auto collected = make_ranked(order.edge_ranks);
  RankedModularityEdges::Record* const records = collected->records.get();
  relational::parallel_ranges(order.edge_ranks, size_t{1} << 16, [&](size_t begin, size_t end) {
    std::fill(records + begin, records + end, RankedModularityEdges::Record{kUnseen, 0.0});
  });
  bool consistent = true;
  const auto& uuids = projection.node_uuids;
  // Equal ranks are equal UUIDs only while node UUIDs are unique; otherwise the comparison is
  // on the UUIDs themselves.
  const auto same = [&](uint32_t a, uint32_t b) {
    return a == b ||
           (order.first_repeated_rank && uuids[order.by_rank[a]] == uuids[order.by_rank[b]]);
  };
  const size_t n = projection.nodes.size();
  for (size_t p = 0; p < n; ++p) {
    const uint32_t from = order.node_rank[p];
    for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
      // The held records are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < order.edge_rank.size()) {
        __builtin_prefetch(records + order.edge_rank[i + kFetchAhead], 1);
      }
      const auto& entry = projection.entries[i];
      if (entry.target >= n) return nullptr;
      const uint32_t to = order.node_rank[entry.target];
      const uint32_t rank = order.edge_rank[i];
      const uint64_t held = records[rank].ends;
      if (held != kUnseen) {
        const auto lower = static_cast<uint32_t>(held >> 32);
        const auto upper = static_cast<uint32_t>(held & kLowHalf);
        const bool same_ends = (same(lower, from) && same(upper, to)) ||
                               (same(lower, to) && same(upper, from));
        if (!same_ends || !(records[rank].weight == entry.weight)) consistent = false;
      }
      records[rank] = {packed_ends(from, to), entry.weight};
    }
  }
  collected->consistent = consistent;
  check_weights(*collected);
  return collected;
}

// The same list made on the CPU pool, for node UUIDs that are unique: every listing writes its
// record at its rank, then every listing is compared with what its rank holds. All listings of
// a rank agree exactly when each agrees with the one that was written last, so the outcome and
// the records do not depend on which was. A NaN weight, which agrees with nothing, is left to
// the walk in listing order. None when an entry's target lies outside the nodes.
std::shared_ptr<const RankedModularityEdges> collect_ranked_edges_at_once(
    const AlgorithmProjection& projection, const ProjectionOrder& order) {
  auto collected = make_ranked(order.edge_ranks);
  RankedModularityEdges::Record* const records = collected->records.get();
  const size_t n = projection.nodes.size();
  const size_t ranks = order.edge_ranks;
  // Where a rank's listings lie: at its lower end, at its upper end; for a loop, met once and
  // met twice.
  const auto first_side = std::make_unique<uint8_t[]>(ranks);
  const auto second_side = std::make_unique<uint8_t[]>(ranks);
  std::atomic<bool> outside = false;
  std::atomic<bool> nan = false;
  std::atomic<uint64_t> loop_listings = 0;
  for_entry_slices(projection, [&](size_t row, size_t begin, size_t end) {
    uint64_t loops = 0;
    for (size_t i = begin; i < end; ++i) {
      while (projection.offsets[row + 1] <= i) ++row;
      const auto& entry = projection.entries[i];
      if (entry.target >= n) {
        outside.store(true, std::memory_order_relaxed);
        return;
      }
      if (std::isnan(entry.weight)) nan.store(true, std::memory_order_relaxed);
      const uint32_t rank = order.edge_rank[i];
      const uint32_t from = order.node_rank[row];
      const uint32_t to = order.node_rank[entry.target];
      std::atomic_ref(records[rank].ends).store(packed_ends(from, to), std::memory_order_relaxed);
      std::atomic_ref(records[rank].weight).store(entry.weight, std::memory_order_relaxed);
      if (from != to) {
        std::atomic_ref(from < to ? first_side[rank] : second_side[rank])
            .store(1, std::memory_order_relaxed);
      } else {
        // Loops are few: an exchange tells the second listing from the first.
        ++loops;
        if (std::atomic_ref(first_side[rank]).exchange(1, std::memory_order_relaxed) != 0) {
          std::atomic_ref(second_side[rank]).store(1, std::memory_order_relaxed);
        }
      }
    }
    loop_listings.fetch_add(loops, std::memory_order_relaxed);
  });
  if (outside.load()) return nullptr;
  if (nan.load()) return collect_ranked_edges_in_order(projection, order);
  std::atomic<bool> consistent = true;
  for_entry_slices(projection, [&](size_t row, size_t begin, size_t end) {
    bool agree = true;
    for (size_t i = begin; i < end; ++i) {
      while (projection.offsets[row + 1] <= i) ++row;
      const auto& entry = projection.entries[i];
      const uint32_t rank = order.edge_rank[i];
      const RankedModularityEdges::Record& held = records[rank];
      agree &= held.ends == packed_ends(order.node_rank[row], order.node_rank[entry.target]) &&
               held.weight == entry.weight;
    }
    if (!agree) consistent.store(false, std::memory_order_relaxed);
  });
  collected->consistent = consistent.load();
  check_weights(*collected);
  if (!collected->consistent) return collected;
  // Each rank met at both ends (a loop twice), and twice as many listings of each kind as
  // ranks of that kind: then exactly once at each end (a loop exactly twice).
  std::atomic<uint64_t> loop_ranks = 0;
  std::atomic<bool> both = true;
  relational::parallel_ranges(ranks, size_t{1} << 16, [&](size_t begin, size_t end) {
    uint64_t loops = 0;
    bool met = true;
    for (size_t r = begin; r < end; ++r) {
      const uint64_t ends = records[r].ends;
      loops += (ends >> 32) == (ends & kLowHalf);
      met &= first_side[r] != 0 && second_side[r] != 0;
    }
    loop_ranks.fetch_add(loops, std::memory_order_relaxed);
    if (!met) both.store(false, std::memory_order_relaxed);
  });
  const uint64_t loop_count = loop_ranks.load();
  collected->once_at_each_end =
      both.load() && loop_listings.load() == 2 * loop_count &&
      projection.entries.size() - loop_listings.load() == 2 * (ranks - loop_count);
  return collected;
}

// The records of edges listed once at each end by one row each (`edges_listed_once_at_each_end`)
// with no NaN weight: each written from its listing at its lower end (a loop's two listings
// write the same record), on the CPU pool.
std::shared_ptr<RankedModularityEdges> records_at_lower_ends_ranked(
    const AlgorithmProjection& projection, const ProjectionOrder& order) {
  auto collected = make_ranked(order.edge_ranks);
  RankedModularityEdges::Record* const records = collected->records.get();
  for_entry_slices(projection, [&](size_t row, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      while (projection.offsets[row + 1] <= i) ++row;
      const auto& entry = projection.entries[i];
      const uint32_t from = order.node_rank[row];
      const uint32_t to = order.node_rank[entry.target];
      if (from > to) continue;
      const uint32_t rank = order.edge_rank[i];
      std::atomic_ref(records[rank].ends).store(packed_ends(from, to), std::memory_order_relaxed);
      std::atomic_ref(records[rank].weight).store(entry.weight, std::memory_order_relaxed);
    }
  });
  collected->once_at_each_end = true;
  check_weights(*collected);
  return collected;
}

// The same records from any ranks of the projection: node ranks taken alone (the edges' were
// not needed so far) are completed first.
std::shared_ptr<RankedModularityEdges> records_at_lower_ends(const AlgorithmProjection& projection,
                                                             const ProjectionOrder& order) {
  if (order.edge_rank.size() == projection.entries.size()) {
    return records_at_lower_ends_ranked(projection, order);
  }
  return records_at_lower_ends_ranked(projection, *projection_order(projection));
}

// The same list for edges listed once at each end by one row each: their listings agree unless
// a weight is NaN, and every edge is once at each end. Only the weights are read first; when
// every sum they give is exact in any order the rows give the sums, and no record is made
// (`records` stays empty until a run needs them). NaN or bad weights take the route above,
// which finds their records and failures.
std::shared_ptr<const RankedModularityEdges> collect_edges_listed_at_each_end(
    const AlgorithmProjection& projection, const ProjectionOrder& order) {
  const auto& entries = projection.entries;
  const size_t m = entries.size();
  const size_t n = projection.nodes.size();
  constexpr double kWholeBound = 4503599627370496.0;  // 2^52
  constexpr uint64_t kEntryTotalBound = uint64_t{1} << 53;
  std::atomic<bool> outside = false;
  std::atomic<bool> nan_or_bad = false;
  std::atomic<bool> whole = true;
  std::atomic<uint64_t> entry_total = 0;
  relational::parallel_ranges(m, size_t{1} << 16, [&](size_t begin, size_t end) {
    bool out = false;
    bool unusable = false;
    bool all_whole = true;
    uint64_t total = 0;
    for (size_t i = begin; i < end; ++i) {
      const double w = entries[i].weight;
      out |= entries[i].target >= n;
      if (!std::isfinite(w) || w < 0.0) {
        unusable = true;
      } else if (w > kWholeBound || w != std::trunc(w)) {
        all_whole = false;
      } else if (all_whole) {
        // At most 2^52 each: the total stays far below overflow while it is capped here.
        total = std::min(total + static_cast<uint64_t>(w), kEntryTotalBound + 1);
      }
    }
    if (out) outside.store(true, std::memory_order_relaxed);
    if (unusable) nan_or_bad.store(true, std::memory_order_relaxed);
    if (!all_whole) whole.store(false, std::memory_order_relaxed);
    entry_total.fetch_add(total, std::memory_order_relaxed);
  });
  if (outside.load()) return nullptr;
  if (nan_or_bad.load()) {
    return collect_ranked_edges_at_once(projection, *projection_order(projection));
  }
  // Each edge's weight is listed twice, so its total is half the entries'.
  if (!whole.load() || entry_total.load() > kEntryTotalBound) {
    return records_at_lower_ends(projection, order);
  }
  auto collected = std::make_shared<RankedModularityEdges>();
  collected->count = m / 2;
  collected->first_bad_weight = collected->count;
  collected->exact_in_any_order = true;
  collected->once_at_each_end = true;
  return collected;
}

std::shared_ptr<const RankedModularityEdges> collect_ranked_edges(
    const AlgorithmProjection& projection, const ProjectionOrder& order, ModularityRoute route) {
  if (route == ModularityRoute::kFastest && !order.first_repeated_rank &&
      projection.nodes.size() < kLowHalf) {
    if (edges_listed_once_at_each_end(projection)) {
      return collect_edges_listed_at_each_end(projection, order);
    }
    return collect_ranked_edges_at_once(projection, *projection_order(projection));
  }
  return collect_ranked_edges_in_order(projection, *projection_order(projection));
}

// The ranked edges from the slot, made there by the first run over the slot's projection; none
// (and the slot left as it was) when the projection's layout is not plain.
std::shared_ptr<const RankedModularityEdges> kept_ranked_edges(
    const AlgorithmProjection& projection, const ProjectionOrder& order,
    ModularityEdgeSlot* slot, ModularityRoute route) {
  if (slot == nullptr) return collect_ranked_edges(projection, order, route);
  const std::lock_guard lock(slot->mutex);
  if (slot->filled_for != nullptr && slot->filled_for != &projection) {
    return collect_ranked_edges(projection, order, route);
  }
  if (slot->edges == nullptr) {
    auto made = collect_ranked_edges(projection, order, route);
    if (made == nullptr) return nullptr;
    slot->edges = std::move(made);
    slot->filled_for = &projection;
  }
  return slot->edges;
}

// The edges with their records: made here, for this run only, when they were left out.
std::shared_ptr<const RankedModularityEdges> with_records(
    const AlgorithmProjection& projection, const ProjectionOrder& order,
    const std::shared_ptr<const RankedModularityEdges>& edges) {
  if (edges->records != nullptr || edges->count == 0) return edges;
  return records_at_lower_ends(projection, order);
}

// The ranks a run starts from: node ranks alone when every edge is listed once at each end
// (the edges are ranked later only if a course needs them), else all of them.
std::shared_ptr<const ProjectionOrder> ranks_for_modularity(const AlgorithmProjection& projection) {
  return edges_listed_once_at_each_end(projection) ? node_uuid_order(projection)
                                                   : projection_order(projection);
}

// Whether the slot holds this projection's edges: its layout was found plain when they were
// made.
bool slot_holds(ModularityEdgeSlot* slot, const AlgorithmProjection& projection) {
  if (slot == nullptr) return false;
  const std::lock_guard lock(slot->mutex);
  return slot->filled_for == &projection && slot->edges != nullptr;
}

struct Checked {
  size_t s;
  size_t t;
  double w;
};

using RankedEdge = RankedModularityEdges::Record;

size_t lower_end(const Checked& e) { return e.s; }
size_t upper_end(const Checked& e) { return e.t; }
size_t lower_end(const RankedEdge& e) { return static_cast<size_t>(e.ends >> 32); }
size_t upper_end(const RankedEdge& e) { return static_cast<size_t>(e.ends & kLowHalf); }
double weight_of(const Checked& e) { return e.w; }
double weight_of(const RankedEdge& e) { return e.weight; }

// A node's strength beside its community: the sums below read both for each end, one fetch.
struct NodeSums {
  double strength = 0.0;
  uint64_t community = 0;
};

// Total weight, node strengths and the weight inside each community, in edge order; the number
// of edges summed before a sum left the finite range (all of them when none did).
template <typename Edges>
size_t accumulate_edges(size_t count, Edges&& edge_at, std::span<NodeSums> nodes, double& m,
                        std::vector<double>& internal) {
  const auto finite_add = [](double& slot, double value) {
    const double sum = slot + value;
    if (!std::isfinite(sum)) return false;
    slot = sum;
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto edge = edge_at(i);
    const size_t s = lower_end(edge);
    const size_t t = upper_end(edge);
    const double w = weight_of(edge);
    if (!finite_add(m, w)) return i;
    if (s == t) {
      const double twice = 2 * w;
      if (!std::isfinite(twice) || !finite_add(nodes[s].strength, twice)) return i;
    } else if (!finite_add(nodes[s].strength, w) || !finite_add(nodes[t].strength, w)) {
      return i;
    }
    const uint64_t c = nodes[s].community;
    if (c == nodes[t].community && !finite_add(internal[c], w)) return i;
  }
  return count;
}

// The same sums over ranked edges whose sums are exact in any order (whole numbers below 2^53):
// slices on the CPU pool, each with sums of its own, added up after. Every sum is the one the
// walk in edge order forms.
void accumulate_exactly(const RankedModularityEdges& edges, std::span<NodeSums> nodes, double& m,
                        std::vector<double>& internal) {
  // Each slice sums into arrays as long as the nodes and communities: slices are capped so that
  // these stay within a fixed budget and no larger than the edge work they spread.
  constexpr size_t kPartialBudget = size_t{32} << 20;  // doubles, 256 MiB
  const size_t width = std::max<size_t>(1, nodes.size() + internal.size());
  const size_t slices = std::clamp<size_t>(
      std::min({edges.count / (size_t{1} << 16), kPartialBudget / width, edges.count / width}), 1,
      static_cast<size_t>(std::max(1, arrow::GetCpuThreadPoolCapacity())));
  struct Partial {
    double m = 0.0;
    std::vector<double> strength;
    std::vector<double> internal;
  };
  // Allocated here, not on the pool, so running out of memory reaches the caller.
  std::vector<Partial> partials(slices);
  for (Partial& part : partials) {
    part.strength.assign(nodes.size(), 0.0);
    part.internal.assign(internal.size(), 0.0);
  }
  const size_t per_slice = (edges.count + slices - 1) / slices;
  (void)relational::parallel_for(slices, slices, [&](size_t k) -> relational::RelStatus {
    Partial& part = partials[k];
    const size_t begin = std::min(edges.count, k * per_slice);
    const size_t end = std::min(edges.count, begin + per_slice);
    for (size_t r = begin; r < end; ++r) {
      const auto s = static_cast<size_t>(edges.records[r].ends >> 32);
      const auto t = static_cast<size_t>(edges.records[r].ends & kLowHalf);
      const double w = edges.records[r].weight;
      part.m += w;
      part.strength[s] += w;
      part.strength[t] += w;
      const uint64_t c = nodes[s].community;
      if (c == nodes[t].community) part.internal[c] += w;
    }
    return {};
  });
  for (const Partial& part : partials) {
    m += part.m;
    for (size_t c = 0; c < internal.size(); ++c) internal[c] += part.internal[c];
  }
  relational::parallel_ranges(nodes.size(), size_t{1} << 16, [&](size_t begin, size_t end) {
    for (const Partial& part : partials) {
      for (size_t v = begin; v < end; ++v) nodes[v].strength += part.strength[v];
    }
  });
}

// The same sums from the projection's rows, for ranked edges made `once_at_each_end` whose sums
// are exact in any order: a node's strength is its row's total, m half the total of all rows
// and a community's internal weight half of what its rows send inside it. Slices of rows on the
// CPU pool, each with sums of its own per community; false, with nothing summed, when the
// communities are too many for that.
bool accumulate_rows(const AlgorithmProjection& projection, const ProjectionOrder& order,
                     std::span<NodeSums> nodes, double& m, std::vector<double>& internal) {
  constexpr size_t kMaxCommunities = 4096;
  constexpr size_t kRows = size_t{1} << 12;
  const size_t count = internal.size();
  if (count > kMaxCommunities) return false;
  const size_t n = projection.nodes.size();
  const size_t slices = (n + kRows - 1) / kRows;
  // Each position's community in two bytes: one small load per entry, where the node sums
  // would take a rank and then a record.
  static_assert(kMaxCommunities <= UINT16_MAX + 1);
  std::vector<uint16_t> community_at(n);
  relational::parallel_ranges(n, size_t{1} << 16, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      community_at[p] = static_cast<uint16_t>(nodes[order.node_rank[p]].community);
    }
  });
  std::vector<double> totals(slices, 0.0);
  std::vector<double> inside(slices * count, 0.0);
  relational::parallel_ranges(n, kRows, [&](size_t begin, size_t end) {
    const size_t slice = begin / kRows;
    double* const within = inside.data() + slice * count;
    double total = 0.0;
    for (size_t p = begin; p < end; ++p) {
      NodeSums& node = nodes[order.node_rank[p]];
      const uint16_t own = community_at[p];
      double strength = 0.0;
      for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
        const auto& entry = projection.entries[i];
        strength += entry.weight;
        if (community_at[entry.target] == own) within[own] += entry.weight;
      }
      node.strength = strength;
      total += strength;
    }
    totals[slice] = total;
  });
  double twice = 0.0;
  for (const double total : totals) twice += total;
  m = twice / 2;
  for (size_t c = 0; c < count; ++c) {
    double sum = 0.0;
    for (size_t slice = 0; slice < slices; ++slice) sum += inside[slice * count + c];
    internal[c] = sum / 2;
  }
  return true;
}

// Numbers `count` labels by first appearance: `out[i]` for label i, `first` the index of each
// number's first label; returns how many numbers. Labels go to community numbers through an
// open-addressed table, each number found through its first label: communities are usually
// few, so the table stays in cache and a look-up is one hash and one comparison.
template <typename LabelAt>
uint64_t number_labels(size_t count, const LabelAt& label_at, uint64_t* out,
                       std::vector<size_t>& first) {
  constexpr uint64_t kEmpty = UINT64_MAX;
  std::vector<uint64_t> table(16, kEmpty);
  uint64_t numbers = 0;
  const auto slot_of = [&](std::string_view label, const std::vector<uint64_t>& in) {
    const size_t mask = in.size() - 1;
    size_t b = std::hash<std::string_view>{}(label) * 0x9E3779B97F4A7C15ULL >> 20 & mask;
    while (in[b] != kEmpty && label_at(first[in[b]]) != label) b = (b + 1) & mask;
    return b;
  };
  for (size_t i = 0; i < count; ++i) {
    const std::string_view label = label_at(i);
    const size_t b = slot_of(label, table);
    if (table[b] != kEmpty) {
      out[i] = table[b];
      continue;
    }
    table[b] = numbers;
    first.push_back(i);
    out[i] = numbers++;
    if (2 * numbers > table.size()) {
      std::vector<uint64_t> grown(2 * table.size(), kEmpty);
      for (uint64_t c = 0; c < numbers; ++c) grown[slot_of(label_at(first[c]), grown)] = c;
      table = std::move(grown);
    }
  }
  return numbers;
}

}  // namespace

AlgoResult<std::vector<UuidTriple>> collect_weighted_uuid_edges(
    const AlgorithmProjection& projection, SteppedCheckpoint& steps, std::string_view member) {
  // Every listing, then one record per edge UUID.
  std::vector<UuidTriple> listed;
  listed.reserve(projection.entries.size());
  const size_t n = projection.nodes.size();
  for (size_t p = 0; p < n; ++p) {
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(failed(std::string(member) + " node has no UUID identity"));
    }
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(failed(std::string(member) + " node has no UUID identity"));
      }
      listed.push_back({entry.edge_uuid, projection.node_uuids[p],
                        projection.node_uuids[entry.target], entry.weight});
    }
  }
  {
    // By edge UUID, then listing order, on integer keys.
    std::vector<std::tuple<std::pair<uint64_t, uint64_t>, uint64_t>> order;
    order.reserve(listed.size());
    for (uint64_t i = 0; i < listed.size(); ++i) order.emplace_back(uuid_key(listed[i].edge), i);
    std::ranges::sort(order);
    std::vector<UuidTriple> sorted_listing;
    sorted_listing.reserve(listed.size());
    for (const auto& [key, i] : order) sorted_listing.push_back(listed[i]);
    listed = std::move(sorted_listing);
  }
  std::vector<UuidTriple> edges;
  for (const auto& e : listed) {
    if (!edges.empty() && edges.back().edge == e.edge) {
      const auto& held = edges.back();
      const bool same_ends = (held.source == e.source && held.target == e.target) ||
                             (held.source == e.target && held.target == e.source);
      if (!same_ends || !(held.weight == e.weight)) {
        return std::unexpected(
            failed("one edge UUID identifies inconsistent " + std::string(member) + " data"));
      }
      edges.back() = e;
      continue;
    }
    edges.push_back(e);
  }
  return edges;
}

ModularityCommunities number_communities(const PartitionColumn& partition) {
  ModularityCommunities communities;
  const size_t n = partition.labels.size();
  communities.of_node.resize(n);
  const auto label_of = [&](size_t i) -> std::string_view { return partition.labels[i]; };
  constexpr size_t kChunk = size_t{1} << 15;
  if (n <= kChunk) {
    std::vector<size_t> first;
    communities.count = number_labels(n, label_of, communities.of_node.data(), first);
    return communities;
  }
  // Chunks numbered on the CPU pool, each by first appearance within it; then the chunks'
  // labels, in chunk order and each chunk's own order, numbered the same way give every label
  // the number of its first appearance overall.
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<size_t>> firsts(chunks);
  relational::parallel_ranges(n, kChunk, [&](size_t begin, size_t end) {
    std::vector<size_t>& first = firsts[begin / kChunk];
    number_labels(
        end - begin, [&](size_t i) { return label_of(begin + i); },
        communities.of_node.data() + begin, first);
    for (size_t& node : first) node += begin;
  });
  std::vector<size_t> chunk_start(chunks + 1, 0);
  for (size_t k = 0; k < chunks; ++k) chunk_start[k + 1] = chunk_start[k] + firsts[k].size();
  std::vector<size_t> local_first(chunk_start[chunks]);
  for (size_t k = 0; k < chunks; ++k) {
    std::ranges::copy(firsts[k], local_first.begin() + static_cast<int64_t>(chunk_start[k]));
  }
  std::vector<uint64_t> global(local_first.size());
  std::vector<size_t> first;
  communities.count = number_labels(
      local_first.size(), [&](size_t j) { return label_of(local_first[j]); }, global.data(),
      first);
  relational::parallel_ranges(n, kChunk, [&](size_t begin, size_t end) {
    const uint64_t* const to_global = global.data() + chunk_start[begin / kChunk];
    for (size_t i = begin; i < end; ++i) {
      communities.of_node[i] = to_global[communities.of_node[i]];
    }
  });
  return communities;
}

void fill_modularity_slot(const AlgorithmProjection& projection, ModularityEdgeSlot& slot,
                          ModularityRoute route) {
  // The entries' targets are checked while the edges are ranked, not in a walk of their own.
  if (!has_plain_uuid_shape(projection)) return;
  const auto order = ranks_for_modularity(projection);
  (void)kept_ranked_edges(projection, *order, &slot, route);
}

void note_matching_partition(const AlgorithmProjection& projection, ModularityEdgeSlot& slot,
                             std::shared_ptr<const PartitionColumn> partition,
                             std::shared_ptr<const ModularityCommunities> communities) {
  if (!slot_holds(&slot, projection) || node_uuid_order(projection)->first_repeated_rank) return;
  const std::lock_guard lock(slot.mutex);
  slot.matched = std::move(partition);
  slot.communities = std::move(communities);
}

ModularityObject::ModularityObject(const PartitionMap& partition) {
  auto flat = std::make_shared<PartitionColumn>();
  flat->uuids.reserve(partition.size());
  flat->labels.reserve(partition.size());
  for (const auto& [uuid, label] : partition) {
    flat->uuids.push_back(uuid);
    flat->labels.push_back(label);
  }
  partition_ = std::move(flat);
}

AlgorithmCapability ModularityObject::capability() const {
  return analyze_capability(analyze_index::kModularity);
}

AlgoResult<AlgorithmOutput> ModularityObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // One cadence for the collection and the computation after it.
  SteppedCheckpoint steps(context, kStride4096);
  // A plain layout reads the projection's kept UUID ranks instead of sorting UUIDs.
  std::shared_ptr<const ProjectionOrder> order;
  ModularityEdgeSlot* const slot = edges_.get();
  const bool held = slot_holds(slot, projection);
  if (held || has_plain_uuid_layout(projection)) order = ranks_for_modularity(projection);
  std::vector<UuidTriple> edges;
  std::shared_ptr<const RankedModularityEdges> kept;
  if (order != nullptr) {
    kept = kept_ranked_edges(projection, *order, edges_.get(), route_);
    // Every listing is a step and the consistency failure comes after the last.
    if (auto st = steps.after_n(projection.entries.size()); !st) {
      return std::unexpected(std::move(st).error());
    }
    if (!kept->consistent) {
      return std::unexpected(failed("one edge UUID identifies inconsistent modularity data"));
    }
  } else {
    auto collected = collect_weighted_uuid_edges(projection, steps, "modularity");
    if (!collected) return std::unexpected(std::move(collected).error());
    edges = std::move(*collected);
  }
  const size_t edge_count = order != nullptr ? kept->count : edges.size();
  const size_t n = projection.nodes.size();
  const auto& limits = context.limits();
  if (n > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, limits.max_nodes));
  }
  const uint64_t doubled = edge_count > UINT64_MAX / 2 ? UINT64_MAX : 2 * edge_count;
  if (doubled > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(doubled, limits.max_edges));
  }
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (projection.directed) return std::unexpected(failed("modularity requires an undirected graph"));
  std::vector<UuidBytes> sorted;
  bool matched = false;
  std::shared_ptr<const ModularityCommunities> communities;
  // The slot holds this projection's edges now if this run filled it.
  const bool holds = held || slot_holds(slot, projection);
  if (order != nullptr) {
    if (order->first_repeated_rank) {
      return std::unexpected(failed("modularity node UUIDs must be unique"));
    }
    if (holds) {
      const std::lock_guard lock(slot->mutex);
      matched = slot->matched.lock() == partition_;
      if (matched) communities = slot->communities;
    }
    if (!matched) {
      sorted.reserve(n);
      for (const uint32_t p : order->by_rank) sorted.push_back(projection.node_uuids[p]);
    }
  } else {
    sorted.assign(projection.node_uuids.begin(), projection.node_uuids.begin() + n);
    std::ranges::sort(sorted, same_uuid_order);
    if (std::ranges::adjacent_find(sorted) != sorted.end()) {
      return std::unexpected(failed("modularity node UUIDs must be unique"));
    }
  }
  if (!matched) {
    if (partition_->uuids.size() != sorted.size() ||
        !std::ranges::equal(partition_->uuids, sorted)) {
      return std::unexpected(failed("partition mapping must exactly match selection"));
    }
  }
  if (n == 0) return std::unexpected(AlgorithmError::modularity_undefined());

  // Communities numbered by first appearance in ascending node UUID order; the labels are in
  // that order, so node i of `sorted` has label i.
  if (communities == nullptr || communities->of_node.size() != n) {
    communities = std::make_shared<const ModularityCommunities>(number_communities(*partition_));
  }
  if (holds && !matched) {
    const std::lock_guard lock(slot->mutex);
    slot->matched = partition_;
    slot->communities = communities;
  }
  const std::vector<uint64_t>& community = communities->of_node;
  std::vector<Checked> checked;
  if (order != nullptr) {
    // Node UUIDs are unique here, so a node's rank is its index in `sorted`. The weights were
    // checked when the edges were made; the steps are charged up to the first bad one.
    const uint64_t scanned = kept->first_bad_weight;
    const bool bad = scanned != kept->count;
    if (auto st = steps.after_n(bad ? scanned + 1 : scanned); !st) {
      return std::unexpected(std::move(st).error());
    }
    if (bad) {
      return std::unexpected(failed("modularity weights must be finite and nonnegative"));
    }
  } else {
    checked.reserve(edge_count);
    std::vector<std::pair<uint64_t, uint64_t>> node_keys;
    node_keys.reserve(n);
    for (const auto& uuid : sorted) node_keys.push_back(uuid_key(uuid));
    const auto node_of = [&](const UuidBytes& uuid) -> std::optional<size_t> {
      const auto key = uuid_key(uuid);
      const auto it = std::ranges::lower_bound(node_keys, key);
      if (it == node_keys.end() || *it != key) return std::nullopt;
      return static_cast<size_t>(it - node_keys.begin());
    };
    // The listing ascends by edge UUID; two records of one edge must agree.
    const UuidTriple* previous = nullptr;
    for (const auto& e : edges) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (!std::isfinite(e.weight) || e.weight < 0.0) {
        return std::unexpected(failed("modularity weights must be finite and nonnegative"));
      }
      if (previous != nullptr && previous->edge == e.edge &&
          (previous->source != e.source || previous->target != e.target ||
           previous->weight != e.weight)) {
        return std::unexpected(failed("modularity edge UUID is inconsistent"));
      }
      previous = &e;
      const auto s = node_of(e.source);
      const auto t = s ? node_of(e.target) : std::nullopt;
      if (!s || !t) return std::unexpected(failed("modularity edge endpoint is outside selection"));
      checked.push_back({std::min(*s, *t), std::max(*s, *t), e.weight});
    }
  }

  std::vector<double> internal(communities->count, 0.0);
  std::vector<double> total(communities->count, 0.0);
  std::vector<NodeSums> sums(n);
  for (size_t u = 0; u < n; ++u) sums[u].community = community[u];
  double m = 0.0;
  {
    // One step per edge; a sum that leaves the finite range fails after its own step.
    size_t summed = edge_count;
    if (order == nullptr) {
      summed = accumulate_edges(
          edge_count, [&](size_t i) { return checked[i]; }, std::span(sums), m, internal);
    } else if (route_ == ModularityRoute::kFastest && kept->exact_in_any_order) {
      if (!kept->once_at_each_end ||
          !accumulate_rows(projection, *order, std::span(sums), m, internal)) {
        accumulate_exactly(*with_records(projection, *order, kept), std::span(sums), m,
                           internal);
      }
    } else {
      const auto recorded = with_records(projection, *order, kept);
      summed = accumulate_edges(
          edge_count, [&](size_t r) { return recorded->records[r]; },
          std::span(sums), m, internal);
    }
    if (auto st = steps.after_n(summed == edge_count ? summed : summed + 1); !st) {
      return std::unexpected(std::move(st).error());
    }
    if (summed != edge_count) {
      return std::unexpected(failed("modularity accumulation exceeds finite range"));
    }
  }
  if (m == 0.0) return std::unexpected(AlgorithmError::modularity_undefined());
  auto two_m = require_finite(m + m);
  if (!two_m) return std::unexpected(std::move(two_m).error());
  {
    // One step per node, each before its sum: the sums first, then the steps up to the first
    // that fails (all of them when none does), charged at once.
    size_t added = 0;
    while (added < n) {
      const double sum = total[sums[added].community] + sums[added].strength;
      if (!std::isfinite(sum)) break;
      total[sums[added].community] = sum;
      ++added;
    }
    if (auto st = steps.after_n(added == n ? n : added + 1); !st) {
      return std::unexpected(std::move(st).error());
    }
    if (added != n) {
      return std::unexpected(failed("modularity accumulation exceeds finite range"));
    }
  }
  double q = 0.0;
  for (size_t c = 0; c < communities->count; ++c) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const double share = total[c] / *two_m;
    auto term = require_finite(internal[c] / m - share * share);
    if (!term) return std::unexpected(std::move(term).error());
    auto next_q = require_finite(q + *term);
    if (!next_q) return std::unexpected(std::move(next_q).error());
    q = *next_q;
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(q)});
  return output;
}

}  // namespace kw::algorithms
