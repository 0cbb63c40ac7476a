#include "algorithms/projection_order.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "algorithms/algorithm_projection.h"
#include "algorithms/analyze_uuid_graph.h"
#include "algorithms/uuid_key_sort.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;

using Key = std::pair<uint64_t, uint64_t>;

void rank_nodes(const AlgorithmProjection& projection, ProjectionOrder& order) {
  const size_t n = std::min(projection.nodes.size(), projection.node_uuids.size());
  std::vector<std::pair<Key, uint32_t>> keyed(n);
  for (size_t p = 0; p < n; ++p) keyed[p] = {uuid_key(projection.node_uuids[p]), static_cast<uint32_t>(p)};
  sort_uuid_keyed(keyed);
  order.node_rank.assign(n, 0);
  order.by_rank.resize(n);
  for (size_t r = 0; r < n; ++r) {
    order.by_rank[r] = keyed[r].second;
    order.node_rank[keyed[r].second] = static_cast<uint32_t>(r);
    if (r > 0 && !order.first_repeated_rank && keyed[r].first == keyed[r - 1].first) {
      order.first_repeated_rank = r;
    }
  }
}

// Dense ranks over the given (UUID key, item) pairs, written per item.
void rank_keys(std::vector<std::pair<Key, uint32_t>>& keyed, std::vector<uint32_t>& rank_of,
               uint64_t& ranks) {
  sort_uuid_keyed(keyed);
  rank_of.assign(keyed.size(), 0);
  uint32_t rank = 0;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].first != keyed[i - 1].first) ++rank;
    rank_of[keyed[i].second] = rank;
  }
  ranks = keyed.empty() ? 0 : uint64_t{rank} + 1;
}

// Ranges of items on the CPU pool; every range writes only its own items.
constexpr size_t kRange = size_t{1} << 16;

// Entries of one edge id carry one UUID when the projection was read from storage: the ids
// are ranked once each. A projection built otherwise, or with ids too sparse for a table by id,
// falls back to one key per entry. When every edge id is known to name one UUID, later entries
// of an id are not compared with its first (those look-ups would each miss the cache).
void rank_edges(const AlgorithmProjection& projection, ProjectionOrder& order,
                bool ids_name_one_uuid) {
  const auto& entries = projection.entries;
  const size_t m = entries.size();
  const uint64_t id_bound = 4 * static_cast<uint64_t>(m) + 1024;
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
};

void note_edge_ids_name_one_uuid(const AlgorithmProjection& projection) {
  auto& held = *projection.order_slot.held;
  const std::lock_guard lock(held.mutex);
  held.unique_ids = projection.entries.size();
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
