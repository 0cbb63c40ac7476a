#include "algorithms/projection/projection_order.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <tuple>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/projection/uuid_key_sort.h"
#include "relational/parallel.h"
#include "relational/row_encoding.h"

namespace kw::algorithms {

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;

using Key = std::pair<uint64_t, uint64_t>;

// Ranges of items on the CPU pool; every range writes only its own items.
constexpr size_t kRange = size_t{1} << 16;

// The keys are taken and the ranks written in ranges on the CPU pool; the first repeated rank
// is the smallest any range finds.
void rank_nodes(const AlgorithmProjection& projection, ProjectionOrder& order) {
  const size_t n = std::min(projection.nodes.size(), projection.node_uuids.size());
  // Written in full by the ranges, so neither zeroed nor first touched on one thread.
  const auto keyed_room = std::make_unique_for_overwrite<std::pair<Key, uint32_t>[]>(n);
  const std::span keyed(keyed_room.get(), n);
  relational::parallel_ranges(n, kRange, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      keyed[p] = {uuid_key(projection.node_uuids[p]), static_cast<uint32_t>(p)};
    }
  });
  sort_uuid_keyed(keyed);
  order.node_rank.resize(n);
  order.by_rank.resize(n);
  std::vector<size_t> first_repeat((n + kRange - 1) / kRange, 0);
  relational::parallel_ranges(n, kRange, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      order.by_rank[r] = keyed[r].second;
      order.node_rank[keyed[r].second] = static_cast<uint32_t>(r);
    }
    for (size_t r = std::max<size_t>(begin, 1); r < end; ++r) {
      if (keyed[r].first == keyed[r - 1].first) {
        first_repeat[begin / kRange] = r;
        break;
      }
    }
  });
  for (const size_t r : first_repeat) {
    if (r != 0) {
      order.first_repeated_rank = r;
      break;
    }
  }
}

// Dense ranks over the given (UUID key, item) pairs, written per item. Ranges of the sorted
// pairs on the CPU pool: a range's first rank is the number of key changes before it.
void rank_keys(std::vector<std::pair<Key, uint32_t>>& keyed, std::vector<uint32_t>& rank_of,
               uint64_t& ranks) {
  sort_uuid_keyed(keyed);
  const size_t count = keyed.size();
  rank_of.resize(count);
  const auto changes_at = [&](size_t i) { return i > 0 && keyed[i].first != keyed[i - 1].first; };
  std::vector<uint32_t> range_start((count + kRange - 1) / kRange + 1, 0);
  relational::parallel_ranges(count, kRange, [&](size_t begin, size_t end) {
    uint32_t changes = 0;
    for (size_t i = begin; i < end; ++i) changes += changes_at(i) ? 1 : 0;
    range_start[begin / kRange + 1] = changes;
  });
  for (size_t r = 1; r < range_start.size(); ++r) range_start[r] += range_start[r - 1];
  relational::parallel_ranges(count, kRange, [&](size_t begin, size_t end) {
    uint32_t rank = range_start[begin / kRange];
    for (size_t i = begin; i < end; ++i) {
      rank += changes_at(i) ? 1 : 0;
      rank_of[keyed[i].second] = rank;
    }
  });
  ranks = count == 0 ? 0 : uint64_t{range_start.back()} + 1;
}

// The edge ranks when every edge id is known to name one UUID: any entry of an id stands for
// it, so the ids met are found, numbered in id order and keyed on the CPU pool, with no walk
// in entry order. False, with nothing written, when an id is too large for a table by id.
bool rank_edges_by_id(const AlgorithmProjection& projection, ProjectionOrder& order,
                      uint64_t id_bound) {
  const auto& entries = projection.entries;
  const size_t m = entries.size();
  std::vector<uint64_t> range_max((m + kRange - 1) / kRange, 0);
  relational::parallel_ranges(m, kRange, [&](size_t begin, size_t end) {
    uint64_t top = 0;
    for (size_t i = begin; i < end; ++i) top = std::max(top, entries[i].edge_id);
    range_max[begin / kRange] = top;
  });
  const uint64_t top = range_max.empty() ? 0 : std::ranges::max(range_max);
  if (m == 0 || m >= kNoSlot || top >= id_bound) return false;
  const size_t ids = static_cast<size_t>(top) + 1;
  // Per id, some entry of it; then, once numbered, its slot.
  const auto slot_of = std::make_unique_for_overwrite<uint32_t[]>(ids);
  relational::parallel_ranges(ids, kRange, [&](size_t begin, size_t end) {
    std::fill(slot_of.get() + begin, slot_of.get() + end, kNoSlot);
  });
  relational::parallel_ranges(m, kRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::atomic_ref(slot_of[entries[i].edge_id]).store(static_cast<uint32_t>(i),
                                                        std::memory_order_relaxed);
    }
  });
  std::vector<uint32_t> range_start((ids + kRange - 1) / kRange + 1, 0);
  relational::parallel_ranges(ids, kRange, [&](size_t begin, size_t end) {
    uint32_t met = 0;
    for (size_t id = begin; id < end; ++id) met += slot_of[id] != kNoSlot ? 1 : 0;
    range_start[begin / kRange + 1] = met;
  });
  for (size_t r = 1; r < range_start.size(); ++r) range_start[r] += range_start[r - 1];
  std::vector<std::pair<Key, uint32_t>> distinct(range_start.back());
  relational::parallel_ranges(ids, kRange, [&](size_t begin, size_t end) {
    uint32_t slot = range_start[begin / kRange];
    for (size_t id = begin; id < end; ++id) {
      if (slot_of[id] == kNoSlot) continue;
      distinct[slot] = {uuid_key(entries[slot_of[id]].edge_uuid), slot};
      slot_of[id] = slot++;
    }
  });
  std::vector<uint32_t> slot_rank;
  rank_keys(distinct, slot_rank, order.edge_ranks);
  distinct = {};
  order.edge_rank.resize(m);
  relational::parallel_ranges(m, kRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      order.edge_rank[i] = slot_rank[slot_of[entries[i].edge_id]];
    }
  });
  return true;
}

// Entries of one edge id carry one UUID when the projection was read from storage: the ids
// are ranked once each. A projection built otherwise, or with ids too sparse for a table by id,
// falls back to one key per entry. When every edge id is known to name one UUID, later entries
// of an id are not compared with its first (those look-ups would each miss the cache).
void rank_edges(const AlgorithmProjection& projection, ProjectionOrder& order,
                bool ids_name_one_uuid) {
  const auto& entries = projection.entries;
  const size_t m = entries.size();
  const uint64_t id_bound = 4 * static_cast<uint64_t>(m) + 1024;
  if (ids_name_one_uuid && rank_edges_by_id(projection, order, id_bound)) return;
  if (m > 0) {
    // Grown with the largest id met, so the entries are walked once.
    std::vector<uint32_t> slot_of;
    std::vector<uint32_t> entry_slot(m);
    std::vector<std::pair<Key, uint32_t>> distinct;
    // Room for every entry is only reserved: the pages never touched cost nothing, and the
    // list never moves while it grows.
    distinct.reserve(m);
    bool consistent = true;
    for (size_t i = 0; i < m && consistent; ++i) {
      const uint64_t id = entries[i].edge_id;
      if (id >= id_bound) {
        consistent = false;
        break;
      }
      if (id >= slot_of.size()) {
        slot_of.resize(std::min<uint64_t>(id_bound, std::max<uint64_t>(id + 1, 2 * slot_of.size())),
                       kNoSlot);
      }
      uint32_t& slot = slot_of[id];
      if (slot == kNoSlot) {
        slot = static_cast<uint32_t>(distinct.size());
        distinct.emplace_back(uuid_key(entries[i].edge_uuid), slot);
      } else if (!ids_name_one_uuid) {
        consistent = distinct[slot].first == uuid_key(entries[i].edge_uuid);
      }
      entry_slot[i] = slot;
    }
    if (consistent) {
      slot_of = {};
      std::vector<uint32_t> slot_rank;
      rank_keys(distinct, slot_rank, order.edge_ranks);
      distinct = {};
      order.edge_rank.resize(m);
      relational::parallel_ranges(m, kRange, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) order.edge_rank[i] = slot_rank[entry_slot[i]];
      });
      return;
    }
  }
  std::vector<std::pair<Key, uint32_t>> keyed(m);
  relational::parallel_ranges(m, kRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      keyed[i] = {uuid_key(entries[i].edge_uuid), static_cast<uint32_t>(i)};
    }
  });
  rank_keys(keyed, order.edge_rank, order.edge_ranks);
}

// A 64-bit fingerprint of a UUID, its bits spread evenly.
uint64_t fingerprint(const Key& key) {
  return relational::mix_hash(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
}

// Whether no two rows share an edge UUID, for a projection that lists every row once at each
// end. The fingerprint of each row's UUID, taken at its listing at the lower position, goes to
// a bucket by its top bits; each bucket is then checked on its own, and a fingerprint met twice
// answers no (two UUIDs of one fingerprint only cost the caller its faster course). Slices of
// the entries and the buckets on the CPU pool, with no shared writes. A loop's two listings
// are both at its node: loop UUIDs are sorted apart and must come in pairs, each pair counting
// once (a UUID on two pairs then meets itself in its bucket).
bool rows_name_distinct_uuids(const AlgorithmProjection& projection) {
  const auto& entries = projection.entries;
  const auto& offsets = projection.offsets;
  const size_t m = entries.size();
  if (offsets.empty() || offsets.back() != m) return false;
  const size_t rows = offsets.size() - 1;
  constexpr size_t kSlice = size_t{1} << 15;
  constexpr int kBucketBits = 10;
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  const auto bucket_of = [](uint64_t print) { return print >> (64 - kBucketBits); };
  const size_t slices = (m + kSlice - 1) / kSlice;
  // Per slice its fingerprints and its count per bucket; the loops' fingerprints come last.
  std::vector<std::vector<uint64_t>> prints(slices + 1);
  std::vector<uint32_t> counts((slices + 1) * kBuckets, 0);
  std::vector<std::vector<Key>> loops(slices);
  std::atomic<bool> outside = false;
  relational::parallel_ranges(m, kSlice, [&](size_t begin, size_t end) {
    const size_t slice = begin / kSlice;
    size_t row = static_cast<size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), static_cast<uint64_t>(begin)) -
        offsets.begin() - 1);
    auto& own = prints[slice];
    uint32_t* const own_counts = counts.data() + slice * kBuckets;
    for (size_t i = begin; i < end; ++i) {
      while (offsets[row + 1] <= i) ++row;
      const uint64_t target = entries[i].target;
      if (target >= rows) {
        outside.store(true, std::memory_order_relaxed);
        return;
      }
      if (row == target) {
        loops[slice].push_back(uuid_key(entries[i].edge_uuid));
      } else if (row < target) {
        own.push_back(fingerprint(uuid_key(entries[i].edge_uuid)));
        ++own_counts[bucket_of(own.back())];
      }
    }
  });
  if (outside.load()) return false;
  std::vector<Key> loop_keys;
  for (const auto& own : loops) loop_keys.insert(loop_keys.end(), own.begin(), own.end());
  loops = {};
  std::ranges::sort(loop_keys);
  for (size_t i = 0; i < loop_keys.size(); i += 2) {
    if (i + 1 >= loop_keys.size() || loop_keys[i] != loop_keys[i + 1]) {
      return false;
    }
    prints[slices].push_back(fingerprint(loop_keys[i]));
    ++counts[slices * kBuckets + bucket_of(prints[slices].back())];
  }
  // Each slice's count becomes where its first fingerprint of that bucket goes.
  std::vector<size_t> bucket_start(kBuckets + 1, 0);
  size_t placed = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bucket_start[b] = placed;
    for (size_t slice = 0; slice <= slices; ++slice) {
      const uint32_t count = counts[slice * kBuckets + b];
      counts[slice * kBuckets + b] = static_cast<uint32_t>(placed - bucket_start[b]);
      placed += count;
    }
  }
  bucket_start[kBuckets] = placed;
  const auto bucketed = std::make_unique_for_overwrite<uint64_t[]>(std::max<size_t>(placed, 1));
  relational::parallel_ranges(slices + 1, 1, [&](size_t begin, size_t end) {
    for (size_t slice = begin; slice < end; ++slice) {
      uint32_t* const fill = counts.data() + slice * kBuckets;
      for (const uint64_t print : prints[slice]) {
        const size_t b = bucket_of(print);
        bucketed[bucket_start[b] + fill[b]++] = print;
      }
    }
  });
  prints = {};
  // Each bucket through a small open-addressed table of its own, kept in cache: the low bits
  // place a fingerprint (the top ones are the bucket's).
  std::atomic<bool> distinct = true;
  relational::parallel_ranges(kBuckets, 16, [&](size_t begin, size_t end) {
    std::vector<uint64_t> table;
    for (size_t b = begin; b < end && distinct.load(std::memory_order_relaxed); ++b) {
      const size_t size = bucket_start[b + 1] - bucket_start[b];
      const size_t slots = std::bit_ceil(std::max<size_t>(2 * size, 16));
      // Zero is a free slot; a zero fingerprint is met through `zero_met`.
      table.assign(slots, 0);
      bool zero_met = false;
      for (size_t k = bucket_start[b]; k < bucket_start[b + 1]; ++k) {
        const uint64_t print = bucketed[k];
        if (print == 0) {
          if (zero_met) distinct.store(false, std::memory_order_relaxed);
          zero_met = true;
          continue;
        }
        size_t slot = print & (slots - 1);
        while (table[slot] != 0 && table[slot] != print) slot = (slot + 1) & (slots - 1);
        if (table[slot] == print) {
          distinct.store(false, std::memory_order_relaxed);
          break;
        }
        table[slot] = print;
      }
    }
  });
  return distinct.load();
}

}  // namespace

struct ProjectionOrderSlot::Held {
  std::mutex mutex;
  std::shared_ptr<const ProjectionOrder> order;
  size_t nodes = 0;
  size_t node_uuids = 0;
  size_t entries = 0;
  // Node ranks alone, for members that never read edge ranks, and the counts they were taken at.
  std::shared_ptr<const ProjectionOrder> node_order;
  size_t node_order_nodes = 0;
  size_t node_order_uuids = 0;
  // The entry count at which every edge id was seen to name one UUID.
  std::optional<size_t> unique_ids;
  // The entry count at which every row was seen listed once at each end.
  std::optional<size_t> rows_at_both_ends;
  // Whether no two of those rows share an edge UUID, and the entry count it was found at.
  std::optional<size_t> distinct_checked_at;
  bool distinct = false;
};

void note_edge_ids_name_one_uuid(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  held.unique_ids = projection.entries.size();
}

void note_rows_listed_at_both_ends(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  held.rows_at_both_ends = projection.entries.size();
}

bool rows_listed_at_both_ends(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  return held.rows_at_both_ends == projection.entries.size();
}

bool edges_listed_once_at_each_end(const AlgorithmProjection& projection) {
  const size_t m = projection.entries.size();
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  if (held.rows_at_both_ends != m) return false;
  // Rows are listed twice each, so as many distinct UUIDs as half the entries means no two
  // rows share one.
  if (held.order != nullptr && held.entries == m && held.order->edge_rank.size() == m) {
    return held.order->edge_ranks * 2 == m;
  }
  if (held.distinct_checked_at != m) {
    held.distinct = rows_name_distinct_uuids(projection);
    held.distinct_checked_at = m;
  }
  return held.distinct;
}

ProjectionOrderSlot::ProjectionOrderSlot() : held(std::make_shared<Held>()) {}

void carry_side_order(const AlgorithmProjection& both, std::span<const uint8_t> outgoing,
                      uint8_t keep, const AlgorithmProjection& side) {
  std::shared_ptr<const ProjectionOrder> held_order;
  {
    auto& held = *both.order_slot.held;
    const std::lock_guard lock(held.mutex);
    if (held.order == nullptr || held.nodes != both.nodes.size() ||
        held.node_uuids != both.node_uuids.size() || held.entries != both.entries.size()) {
      return;
    }
    held_order = held.order;
  }
  if (outgoing.size() != both.entries.size() || held_order->edge_rank.size() != outgoing.size()) {
    return;
  }
  auto order = std::make_shared<ProjectionOrder>();
  order->node_rank = held_order->node_rank;
  order->by_rank = held_order->by_rank;
  order->first_repeated_rank = held_order->first_repeated_rank;
  order->edge_ranks = held_order->edge_ranks;
  order->edge_rank.reserve(side.entries.size());
  for (size_t i = 0; i < outgoing.size(); ++i) {
    if (outgoing[i] == keep) order->edge_rank.push_back(held_order->edge_rank[i]);
  }
  if (order->edge_rank.size() != side.entries.size()) return;
  auto& held = *side.order_slot.held;
  const std::lock_guard lock(held.mutex);
  held.order = std::move(order);
  held.nodes = side.nodes.size();
  held.node_uuids = side.node_uuids.size();
  held.entries = side.entries.size();
}

std::shared_ptr<const ProjectionOrder> projection_order(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  // A projection changed after its ranks were taken gets new ones.
  if (held.order != nullptr && held.nodes == projection.nodes.size() &&
      held.node_uuids == projection.node_uuids.size() &&
      held.entries == projection.entries.size()) {
    return held.order;
  }
  auto order = std::make_shared<ProjectionOrder>();
  rank_nodes(projection, *order);
  rank_edges(projection, *order, held.unique_ids == projection.entries.size());
  held.order = std::move(order);
  held.nodes = projection.nodes.size();
  held.node_uuids = projection.node_uuids.size();
  held.entries = projection.entries.size();
  return held.order;
}

std::shared_ptr<const ProjectionOrder> node_uuid_order(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  const size_t nodes = projection.nodes.size();
  const size_t uuids = projection.node_uuids.size();
  if (held.order != nullptr && held.nodes == nodes && held.node_uuids == uuids) return held.order;
  if (held.node_order != nullptr && held.node_order_nodes == nodes &&
      held.node_order_uuids == uuids) {
    return held.node_order;
  }
  auto order = std::make_shared<ProjectionOrder>();
  rank_nodes(projection, *order);
  held.node_order = std::move(order);
  held.node_order_nodes = nodes;
  held.node_order_uuids = uuids;
  return held.node_order;
}

}  // namespace kw::algorithms
