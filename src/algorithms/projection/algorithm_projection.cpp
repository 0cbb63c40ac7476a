#include "algorithms/projection/algorithm_projection.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "algorithms/framework/message_format.h"
#include "algorithms/projection/projection_reads.h"
#include "algorithms/framework/result_order.h"
#include "contract/reserve_more.h"
#include "contract/uuid/uuid.h"
#include "exec/adjacency/adjacency_state.h"
#include "relational/memory_budget.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms {

using detail::as_execution;
using detail::column_type_error;
using detail::fixed_binary_column;
using detail::for_each_weight_batch;
using detail::IdIndex;
using detail::kAbsent;
using detail::projection_of_nodes;
using detail::sort_entries_by_edge;
using detail::uint64_column;
using detail::uuid_at;
using detail::uuid_hash;
using detail::weight_type_error;
using detail::weight_value;

namespace {

// Slots of the used edge ids. Dense ids take their own value as slot, so no sort is needed;
// sparse ids are sorted and indexed. Either way slots ascend with the edge id.
class EdgeSlots {
 public:
  // `ids` may hold repeats and any order; it is consumed.
  void build(std::vector<uint64_t>&& ids, uint64_t max_id) {
    direct_ = max_id < 4 * static_cast<uint64_t>(ids.size()) + 1024;
    if (direct_) {
      used_.assign(max_id + 1, 0);
      for (uint64_t id : ids) used_[id] = 1;
      count_ = used_.size();
    } else {
      std::ranges::sort(ids);
      const auto [first, last] = std::ranges::unique(ids);
      ids.erase(first, last);
      index_.build(ids);
      count_ = ids.size();
    }
    uuids.resize(count_);
    has_uuid.assign(count_, 0);
  }
  uint64_t find(uint64_t id) const {
    if (direct_) return id < used_.size() && used_[id] != 0 ? id : kAbsent;
    return index_.find(id);
  }
  size_t count() const { return count_; }

  std::vector<UuidBytes> uuids;
  std::vector<uint8_t> has_uuid;
  std::vector<double> weights;  // NaN until a value is read

 private:
  bool direct_ = false;
  size_t count_ = 0;
  std::vector<uint8_t> used_;
  IdIndex index_;
};

// The used slots by edge UUID: open addressing over the UUID's bits, slots of one UUID chained.
// Sorting a million UUIDs and searching them once per property row cost more than the read.
class UuidSlotTable final {
 public:
  explicit UuidSlotTable(const EdgeSlots& slots) : slots_(slots), next_(slots.count(), kAbsent) {
    size_t used = 0;
    for (size_t i = 0; i < slots.count(); ++i) used += slots.has_uuid[i];
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, used * 2));
    mask_ = capacity - 1;
    heads_.assign(capacity, kAbsent);
    for (size_t i = 0; i < slots.count(); ++i) {
      if (!slots.has_uuid[i]) continue;
      uint64_t& head = heads_[probe(slots.uuids[i])];
      next_[i] = head;
      head = i;
    }
  }
  // The first slot of the UUID, or kAbsent.
  uint64_t find(const UuidBytes& uuid) const { return heads_[probe(uuid)]; }
  uint64_t next(uint64_t slot) const { return next_[slot]; }

 private:
  // The bucket that holds the UUID's chain, or the empty bucket where it would go.
  size_t probe(const UuidBytes& uuid) const {
    size_t at = uuid_hash(uuid) & mask_;
    while (heads_[at] != kAbsent && slots_.uuids[heads_[at]] != uuid) at = (at + 1) & mask_;
    return at;
  }

  const EdgeSlots& slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> heads_;
  std::vector<uint64_t> next_;
};

Status read_edge_uuids(const std::filesystem::path& root, bool typed_edges,
                       const ProjectionRequest& request, EdgeSlots& slots) {
  KW_ASSIGN_OR_RETURN(const auto batches,
                      as_execution(storage::read_edge_batches(root, storage::kAnyRelation,
                                                              typed_edges)));
  for (const auto& batch : batches) {
    const auto* ids = uint64_column(*batch, "edge_id");
    if (ids == nullptr) return fail(column_type_error("edge_id", "UInt64"));
    const auto* uuids = fixed_binary_column(*batch, "edge_uuid");
    if (uuids == nullptr) return fail(column_type_error("edge_uuid", "FixedSizeBinary"));
    const arrow::StringArray* rel_names = nullptr;
    if (const auto rel = batch->GetColumnByName("rel_type_name");
        rel != nullptr && rel->type_id() == arrow::Type::STRING) {
      rel_names = static_cast<const arrow::StringArray*>(rel.get());
    }
    const bool filter_rel = rel_names != nullptr && request.relationship != storage::kAnyRelation;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row) || uuids->IsNull(row)) continue;
      const uint64_t slot = slots.find(ids->Value(row));
      if (slot == kAbsent) continue;
      if (filter_rel &&
          (rel_names->IsNull(row) || rel_names->GetView(row) != request.relationship)) {
        continue;
      }
      if (uuids->byte_width() != 16) return fail(KwError::execution("UUID value is not 16 bytes"));
      slots.uuids[slot] = uuid_at(*uuids, row);
      slots.has_uuid[slot] = 1;
    }
  }
  return ok();
}

// The weight of every used edge that has one.
Status read_edge_weights(const std::filesystem::path& root, const ProjectionRequest& request,
                         EdgeSlots& slots) {
  const std::string& property = *request.weight_property;
  const UuidSlotTable by_uuid(slots);
  return for_each_weight_batch(
      root, request,
      [&](const arrow::FixedSizeBinaryArray& uuids, const arrow::Array& column,
          int64_t rows) -> Status {
        for (int64_t row = 0; row < rows; ++row) {
          if (uuids.IsNull(row)) continue;
          const uint64_t first = by_uuid.find(uuid_at(uuids, row));
          if (first == kAbsent) continue;
          if (column.IsNull(row)) continue;
          const auto value = weight_value(column, row);
          if (!value) return fail(weight_type_error(property));
          // Parallel rows of one UUID: the later value holds.
          for (uint64_t e = first; e != kAbsent; e = by_uuid.next(e)) slots.weights[e] = *value;
        }
        return ok();
      });
}

}  // namespace

std::span<const ProjectedEdge> AlgorithmProjection::neighbours_at(uint64_t position) const {
  if (position + 1 >= offsets.size()) return {};
  return std::span(entries).subspan(offsets[position], offsets[position + 1] - offsets[position]);
}

std::optional<uint64_t> AlgorithmProjection::position_of(uint64_t surrogate) const {
  const auto it = std::ranges::lower_bound(nodes, surrogate);
  if (it == nodes.end() || *it != surrogate) return std::nullopt;
  return static_cast<uint64_t>(it - nodes.begin());
}

std::optional<uint64_t> AlgorithmProjection::position_of_uuid(const UuidBytes& uuid) const {
  return by_uuid_.find(node_uuids, uuid);
}

std::span<const ProjectedEdge> AlgorithmProjection::neighbours(uint64_t surrogate) const {
  const auto position = position_of(surrogate);
  return position ? neighbours_at(*position) : std::span<const ProjectedEdge>{};
}

AlgoResult<std::vector<UuidNeighbour>> AlgorithmProjection::neighbours_of_uuid(
    const UuidBytes& uuid) const {
  std::vector<UuidNeighbour> out;
  const auto position = position_of_uuid(uuid);
  if (!position) return out;
  for (const auto& entry : neighbours_at(*position)) {
    if (entry.target >= node_uuids.size()) {
      return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
    }
    out.push_back({entry.edge_uuid, node_uuids[entry.target], entry.weight});
  }
  return out;
}

std::vector<UuidBytes> AlgorithmProjection::node_uuids_of(
    std::span<const uint64_t> surrogates) const {
  std::vector<UuidBytes> out;
  out.reserve(surrogates.size());
  for (uint64_t s : surrogates) {
    if (const auto p = position_of(s)) out.push_back(node_uuids[*p]);
  }
  return out;
}

void AlgorithmProjection::index_uuids() { by_uuid_.build(node_uuids); }

uint64_t AlgorithmProjection::bytes() const {
  uint64_t total = nodes.capacity() * sizeof(uint64_t) + node_uuids.capacity() * sizeof(UuidBytes) +
                   offsets.capacity() * sizeof(uint64_t) +
                   entries.capacity() * sizeof(ProjectedEdge) + by_uuid_.bytes();
  for (const auto& row : features) total += row.capacity() * sizeof(double);
  return total + search_rows.bytes();
}

void UuidPositionIndex::build(const std::vector<UuidBytes>& uuids) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, uuids.size() * 2));
  slots_.assign(capacity, kAbsent);
  repeat_ = false;
  const size_t mask = capacity - 1;
  for (uint64_t i = 0; i < uuids.size(); ++i) {
    size_t at = uuid_hash(uuids[i]) & mask;
    while (slots_[at] != kAbsent && !uuid_bytes_equal(uuids[slots_[at]], uuids[i])) {
      at = (at + 1) & mask;
    }
    if (slots_[at] == kAbsent) {
      slots_[at] = i;
    } else {
      repeat_ = true;
    }
  }
}

std::optional<uint64_t> UuidPositionIndex::find(const std::vector<UuidBytes>& uuids,
                                                const UuidBytes& uuid) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = uuid_hash(uuid) & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == kAbsent || slot >= uuids.size()) return std::nullopt;
    if (uuid_bytes_equal(uuids[slot], uuid)) return slot;
  }
}

namespace {

// The kept nodes decoded straight into the arrays the stored nodes keep.
struct NodeScan {
  std::vector<uint64_t> nodes;
  std::vector<UuidBytes> node_uuids;
  uint64_t rows = 0;
  bool null_identity = false;
};

NodeScan order_by_id(NodeScan scan);

// Only the identity columns are decoded: the rest of the node file is never read here.
// Every node, from the identity columns read by row groups: no row can be null there.
std::optional<NodeScan> scan_every_node_by_groups(const std::filesystem::path& root) {
  const auto read = detail::read_node_identities_by_groups(root);
  if (!read || read->size() != 1) return std::nullopt;
  const auto& batch = *read->front();
  const auto* uuids = fixed_binary_column(batch, "node_uuid");
  const auto* ids = uint64_column(batch, "node_id");
  if (uuids == nullptr || ids == nullptr || uuids->byte_width() != 16) return std::nullopt;
  NodeScan scan;
  const auto rows = static_cast<size_t>(batch.num_rows());
  scan.rows = rows;
  scan.nodes.assign(ids->raw_values(), ids->raw_values() + rows);
  scan.node_uuids.resize(rows);
  if (rows > 0) std::memcpy(scan.node_uuids.data(), uuids->GetValue(0), rows * 16);
  return scan;
}

// The rows of one batch whose identity columns and type lists hold no null, appended to `scan`;
// with a label only the rows whose type list carries it. `type_values` is set when a label is.
void scan_rows_without_nulls(const arrow::UInt64Array& ids,
                             const arrow::FixedSizeBinaryArray& uuids,
                             const arrow::ListArray& lists, const arrow::UInt32Array* type_values,
                             std::optional<uint32_t> label, NodeScan& scan) {
  const auto rows = static_cast<size_t>(ids.length());
  if (rows == 0) return;
  const size_t at = scan.nodes.size();
  scan.nodes.resize(at + rows);
  scan.node_uuids.resize(at + rows);
  const uint64_t* id_values = ids.raw_values();
  const uint8_t* uuid_bytes = uuids.GetValue(0);
  if (!label) {
    std::memcpy(scan.nodes.data() + at, id_values, rows * sizeof(uint64_t));
    std::memcpy(scan.node_uuids.data() + at, uuid_bytes, rows * 16);
    return;
  }
  const int32_t* offsets = lists.raw_value_offsets();
  const uint32_t* types = type_values->raw_values();
  uint64_t* nodes = scan.nodes.data() + at;
  UuidBytes* node_uuids = scan.node_uuids.data() + at;
  size_t kept = 0;
  for (size_t row = 0; row < rows; ++row) {
    bool carries = false;
    for (int32_t k = offsets[row]; k < offsets[row + 1]; ++k) carries |= types[k] == *label;
    if (!carries) continue;
    nodes[kept] = id_values[row];
    std::memcpy(node_uuids[kept].data(), uuid_bytes + row * 16, 16);
    ++kept;
  }
  scan.nodes.resize(at + kept);
  scan.node_uuids.resize(at + kept);
}

Result<NodeScan> scan_node_topology(const std::filesystem::path& root,
                                    std::optional<uint32_t> label) {
  std::optional<NodeScan> grouped;
  if (!label) grouped = scan_every_node_by_groups(root);
  if (grouped) return order_by_id(std::move(*grouped));
  KW_ASSIGN_OR_RETURN(const auto batches,
                      as_execution(storage::read_node_columns(
                          root, {"node_uuid", "node_id", "type_ids"})));
  NodeScan scan;
  for (const auto& batch : batches) {
    const auto* uuids = fixed_binary_column(*batch, "node_uuid");
    if (uuids == nullptr) return fail(column_type_error("node_uuid", "FixedSizeBinary"));
    const auto* ids = uint64_column(*batch, "node_id");
    if (ids == nullptr) return fail(column_type_error("node_id", "UInt64"));
    const auto types = batch->GetColumnByName("type_ids");
    if (types == nullptr || types->type_id() != arrow::Type::LIST) {
      return fail(KwError::execution("node topology type_ids is not List"));
    }
    const auto& lists = static_cast<const arrow::ListArray&>(*types);
    const arrow::UInt32Array* type_values = nullptr;
    if (label && lists.values()->type_id() == arrow::Type::UINT32) {
      type_values = static_cast<const arrow::UInt32Array*>(lists.values().get());
    }
    if (uuids->byte_width() != 16 && batch->num_rows() > 0) {
      return fail(KwError::execution("UUID value is not 16 bytes"));
    }
    scan.rows += static_cast<uint64_t>(batch->num_rows());
    const bool nulls =
        ids->null_count() != 0 || uuids->null_count() != 0 || lists.null_count() != 0;
    if (nulls) scan.null_identity = true;
    if (!nulls && (!label || (type_values != nullptr && type_values->null_count() == 0))) {
      // Without nulls every row is read as it lies: no per-row checks into Arrow.
      scan_rows_without_nulls(*ids, *uuids, lists, type_values, label, scan);
      continue;
    }
    reserve_more(scan.nodes, static_cast<size_t>(batch->num_rows()));
    reserve_more(scan.node_uuids, static_cast<size_t>(batch->num_rows()));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row) || uuids->IsNull(row)) continue;
      if (label) {
        if (type_values == nullptr) {
          return fail(KwError::execution("node topology type_ids values are not UInt32"));
        }
        bool carries = false;
        if (!lists.IsNull(row)) {
          for (int64_t k = lists.value_offset(row); k < lists.value_offset(row + 1); ++k) {
            if (!type_values->IsNull(k) && type_values->Value(k) == *label) carries = true;
          }
        }
        if (!carries) continue;
      }
      scan.nodes.push_back(ids->Value(row));
      scan.node_uuids.push_back(uuid_at(*uuids, row));
    }
  }
  return order_by_id(std::move(scan));
}

// The node file is written in id order as a rule; otherwise the rows are put in id order, rows
// of one id keeping file order.
NodeScan order_by_id(NodeScan scan) {
  if (!std::ranges::is_sorted(scan.nodes)) {
    std::vector<size_t> order(scan.nodes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, {}, [&](size_t i) { return scan.nodes[i]; });
    std::vector<uint64_t> nodes(order.size());
    std::vector<UuidBytes> node_uuids(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      nodes[i] = scan.nodes[order[i]];
      node_uuids[i] = scan.node_uuids[order[i]];
    }
    scan.nodes = std::move(nodes);
    scan.node_uuids = std::move(node_uuids);
  }
  return scan;
}

StoredNodes stored_nodes_of(NodeScan scan) {
  StoredNodes out;
  out.nodes = std::move(scan.nodes);
  out.node_uuids = std::move(scan.node_uuids);
  out.by_uuid.build(out.node_uuids);
  out.rows = scan.rows;
  out.clean = !scan.null_identity && !out.by_uuid.saw_repeat();
  return out;
}

}  // namespace

Result<std::vector<uint64_t>> read_node_topology(const std::filesystem::path& root,
                                                 std::optional<uint32_t> label) {
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  return std::move(scan.nodes);
}

Result<std::shared_ptr<const StoredNodes>> share_stored_nodes(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root,
    std::optional<uint32_t> label) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  const bool keeps = state != nullptr && state->root() == root;
  std::string key;
  uint64_t epoch = 0;
  if (keeps) {
    key = std::string("stored nodes") + '\0' + (label ? std::to_string(*label) : "-");
    if (const auto kept = state->derived(key)) {
      return std::static_pointer_cast<const StoredNodes>(kept);
    }
    epoch = state->epoch();
  }
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  auto shared = std::make_shared<const StoredNodes>(stored_nodes_of(std::move(scan)));
  if (keeps) state->keep_derived(key, shared, epoch, shared->bytes());
  return shared;
}

Result<AlgorithmProjection> build_node_projection(const std::filesystem::path& root,
                                                  std::optional<uint32_t> label) {
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  return projection_of_nodes(stored_nodes_of(std::move(scan)));
}

namespace {

Result<detail::KeptProjection> read_algorithm_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request, bool keep_sides = false);

// Everything a projection is read by; the files themselves are the adjacency state's concern.
std::string projection_key(const std::filesystem::path& root, bool typed_edges,
                           const ProjectionRequest& request) {
  std::string key = "algorithm projection";
  const auto field = [&](std::string_view text) {
    key += '\0';
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  field(root.native());
  field(typed_edges ? "typed" : "untyped");
  field(request.label ? std::to_string(*request.label) : std::string("-"));
  field(request.relationship);
  field(request.weight_property ? "w" + *request.weight_property : std::string("-"));
  field(std::to_string(static_cast<int>(request.direction)));
  return key;
}

// A projection an adjacency state keeps; its entries' room goes to the next projection built
// when the state drops it.
struct RecycledKept final : detail::KeptProjection {
  explicit RecycledKept(detail::KeptProjection kept) : detail::KeptProjection(std::move(kept)) {}
  RecycledKept(const RecycledKept&) = delete;
  RecycledKept& operator=(const RecycledKept&) = delete;
  ~RecycledKept() { detail::give_spare_room(std::move(projection.entries)); }
};

uint64_t kept_bytes(const detail::KeptProjection& kept) {
  return kept.projection.bytes() + kept.outgoing.capacity();
}

// The kept projection as the projection alone, keeping the whole alive.
std::shared_ptr<const AlgorithmProjection> projection_of(
    std::shared_ptr<const detail::KeptProjection> kept) {
  const AlgorithmProjection* projection = &kept->projection;
  return std::shared_ptr<const AlgorithmProjection>(std::move(kept), projection);
}

}  // namespace

Result<std::shared_ptr<const AlgorithmProjection>> share_algorithm_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request) {
  // A state that outlives one call keeps the projection of its files for the next; any other
  // provider builds afresh.
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != root) {
    KW_ASSIGN_OR_RETURN(auto kept,
                        read_algorithm_projection(adjacency, root, typed_edges, request));
    return std::make_shared<const AlgorithmProjection>(std::move(kept.projection));
  }
  const std::string key = projection_key(root, typed_edges, request);
  if (const auto kept = state->derived(key)) {
    return projection_of(std::static_pointer_cast<const detail::KeptProjection>(kept));
  }
  const uint64_t epoch = state->epoch();
  // One direction of a kept both-directions projection of the same selection is taken from it
  // when the files would be read the same way for this direction.
  if (request.direction != ProjectionDirection::kBoth) {
    ProjectionRequest both = request;
    both.direction = ProjectionDirection::kBoth;
    const auto held = std::static_pointer_cast<const detail::KeptProjection>(
        state->derived(projection_key(root, typed_edges, both)));
    if (held != nullptr && held->sided && detail::answers_from_topology(adjacency)) {
      auto shared = std::make_shared<const detail::KeptProjection>(
          detail::KeptProjection{detail::one_side_of(*held, request.direction), {}, false});
      state->keep_derived(key, shared, epoch, kept_bytes(*shared));
      return projection_of(std::move(shared));
    }
  }
  // What earlier calls left kept goes first when it and one more of its size would not fit: it
  // is never what pushes this build past the budget.
  state->make_room_for_derived(state->largest_derived());
  // The pages a load or the caller's dropped tables left idle in the allocators would otherwise
  // sit under the build: the peak would be both.
  relational::release_unused_memory();
  KW_ASSIGN_OR_RETURN(auto kept, read_algorithm_projection(adjacency, root, typed_edges, request,
                                                            /*keep_sides=*/true));
  std::shared_ptr<const detail::KeptProjection> shared =
      std::make_shared<const RecycledKept>(std::move(kept));
  state->keep_derived(key, shared, epoch, kept_bytes(*shared));
  // The columns the build decoded and its passes' arrays are freed by now, on every thread that
  // made them; kept idle in the allocators, they would sit under the calls that read the
  // projection.
  relational::release_unused_memory();
  return projection_of(std::move(shared));
}

Result<std::shared_ptr<const ListedEdgeEnds>> share_listed_edge_ends(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  const bool keeps = state != nullptr && state->root() == root;
  const std::string key = projection_key(root, typed_edges, request);
  const std::string ends_key = "listed edge ends" + key;
  uint64_t epoch = 0;
  if (keeps) {
    if (state->derived(key) != nullptr) return std::shared_ptr<const ListedEdgeEnds>();
    if (const auto kept = state->derived(ends_key)) {
      return std::static_pointer_cast<const ListedEdgeEnds>(kept);
    }
    epoch = state->epoch();
  }
  // The pages the read's columns leave and those earlier work left idle are handed back once
  // the ends are read, before the run over them: released before, they would only have the
  // read's own allocations fault fresh pages.
  auto ends = detail::read_listed_edge_ends(adjacency, root, typed_edges, request);
  relational::release_unused_memory();
  if (!ends) return std::unexpected(std::move(ends).error());
  if (!*ends) return std::shared_ptr<const ListedEdgeEnds>();
  auto shared = std::make_shared<const ListedEdgeEnds>(std::move(**ends));
  if (keeps) state->keep_derived(ends_key, shared, epoch, shared->bytes());
  return shared;
}

Result<AlgorithmProjection> build_algorithm_projection(const exec::AdjacencyProvider& adjacency,
                                                       const std::filesystem::path& root,
                                                       bool typed_edges,
                                                       const ProjectionRequest& request) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != root) {
    KW_ASSIGN_OR_RETURN(auto kept,
                        read_algorithm_projection(adjacency, root, typed_edges, request));
    return std::move(kept.projection);
  }
  KW_ASSIGN_OR_RETURN(const auto shared,
                      share_algorithm_projection(adjacency, root, typed_edges, request));
  return AlgorithmProjection(*shared);
}

namespace {

Status read_mapped_projection(const exec::AdjacencyProvider& adjacency,
                              const std::filesystem::path& root, bool typed_edges,
                              const ProjectionRequest& request, AlgorithmProjection& projection);

Result<detail::KeptProjection> read_algorithm_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request, bool keep_sides) {
  KW_ASSIGN_OR_RETURN(auto direct, detail::read_edge_row_projection(adjacency, root, typed_edges,
                                                                    request, keep_sides));
  if (direct) return std::move(*direct);
  detail::KeptProjection kept;
  KW_TRY(read_mapped_projection(adjacency, root, typed_edges, request, kept.projection));
  return kept;
}

// The general course: the provider's adjacency map, then the edge UUIDs and weights by edge id.
Status read_mapped_projection(const exec::AdjacencyProvider& adjacency,
                              const std::filesystem::path& root, bool typed_edges,
                              const ProjectionRequest& request, AlgorithmProjection& projection) {
  KW_ASSIGN_OR_RETURN(const auto map, adjacency.adjacency_for(
                                          request.relationship,
                                          static_cast<uint8_t>(request.direction)));
  KW_ASSIGN_OR_RETURN(const auto stored, share_stored_nodes(adjacency, root, request.label));
  projection = projection_of_nodes(*stored);
  projection.directed = request.direction != ProjectionDirection::kBoth;
  const size_t n = projection.nodes.size();
  IdIndex node_index;
  node_index.build(projection.nodes);

  // Count, then place: the rows are the selected sources, each entry an edge whose other end
  // is selected too. The lists are gathered by position once so that the hash map is walked
  // a single time and every neighbour is looked up once.
  std::vector<const exec::AdjacencyList*> lists(n, nullptr);
  size_t listed = 0;
  for (const auto& [source, list] : *map) {
    const uint64_t p = node_index.find(source);
    if (p == kAbsent) continue;
    lists[p] = &list;
    listed += list.size();
  }
  std::vector<uint64_t> targets;
  targets.reserve(listed);
  std::vector<uint64_t> counts(n + 1, 0);
  for (size_t p = 0; p < n; ++p) {
    if (lists[p] == nullptr) continue;
    for (const auto& pair : *lists[p]) {
      const uint64_t t = node_index.find(pair.second);
      targets.push_back(t);
      if (t != kAbsent) ++counts[p + 1];
    }
  }
  for (size_t p = 0; p < n; ++p) counts[p + 1] += counts[p];
  projection.offsets = counts;
  projection.entries.resize(counts[n]);
  std::vector<uint64_t> used_ids;
  used_ids.reserve(counts[n]);
  uint64_t max_edge_id = 0;
  size_t next = 0;
  size_t fill = 0;
  for (size_t p = 0; p < n; ++p) {
    if (lists[p] == nullptr) continue;
    for (const auto& [edge_id, neighbour] : *lists[p]) {
      const uint64_t t = targets[next++];
      if (t == kAbsent) continue;
      auto& entry = projection.entries[fill++];
      entry.edge_id = edge_id;
      entry.target = t;
      used_ids.push_back(edge_id);
      max_edge_id = std::max(max_edge_id, edge_id);
    }
  }
  targets = {};
  sort_entries_by_edge(projection);
  if (projection.entries.empty()) return ok();

  EdgeSlots slots;
  slots.build(std::move(used_ids), max_edge_id);
  slots.weights.assign(slots.count(), std::nan(""));
  KW_TRY(read_edge_uuids(root, typed_edges, request, slots));
  if (request.weight_property) KW_TRY(read_edge_weights(root, request, slots));

  // The first failing entry in (source, edge id, target) order is the one reported.
  for (auto& entry : projection.entries) {
    const uint64_t slot = slots.find(entry.edge_id);
    if (!slots.has_uuid[slot]) {
      return fail(
          KwError::execution(format_message("adjacency edge {} has no topology UUID", entry.edge_id)));
    }
    entry.edge_uuid = slots.uuids[slot];
    if (request.weight_property) {
      const double w = slots.weights[slot];
      if (!std::isfinite(w)) {
        return fail(KwError::validation(
            format_message("edge weight is missing, NULL, NaN, or infinite for edge {}",
                        Uuid(entry.edge_uuid).to_string())));
      }
      entry.weight = w;
    }
  }
  return ok();
}

}  // namespace

}  // namespace kw::algorithms
