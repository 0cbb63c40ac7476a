/*
 * Turns the stored node and edge tables into an in-memory graph in compressed row form: sorted
 * nodes, one offset per row, and entries whose targets are node positions. Edges come straight
 * from the topology rows when the provider has no index that covers the request, and from its
 * adjacency map otherwise. Both paths count the entries of each row, place them, sort them by edge
 * id, and attach UUIDs and optional weights. When the provider is an AdjacencyState for the same
 * root, finished node sets and projections are kept in it under a text key and shared between
 * calls.
 */
#include "algorithms/algorithm_projection.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include "algorithms/message_format.h"
#include <unordered_map>

#include "contract/uuid.h"
#include "exec/adjacency_state.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms {

namespace {

// Marks an empty bucket, an unknown id and the end of a chain. Slots, rows and positions are
// indexes into vectors, so none of them reaches this value.
constexpr uint64_t kAbsent = UINT64_MAX;

// Surrogate to slot: a plain array when the ids are dense enough, a hash map otherwise.
class IdIndex final {
 public:
  // Picks one of three lookups from the shape of the ids, and find must test them in the same
  // order. Meant to run once on a fresh object, since the hash map is not cleared first. With no
  // ids, the empty map answers each lookup with kAbsent.
  void build(std::span<const uint64_t> ids) {
    // Ascending ids without gaps, the usual case, are their slots shifted: no table to miss in.
    contiguous_ = !ids.empty() && ids.back() >= ids.front() &&
                  ids.back() - ids.front() + 1 == ids.size() &&
                  std::ranges::adjacent_find(ids, std::ranges::greater_equal{}) == ids.end();
    if (contiguous_) {
      first_ = ids.front();
      count_ = ids.size();
      return;
    }
    uint64_t max = 0;
    for (uint64_t id : ids) max = std::max(max, id);
    // The array may be about four times larger than the id count, plus 1024 entries that let small
    // sets qualify. For 100 ids the largest must be below 1424; beyond that the hash map costs
    // less memory than the gaps.
    dense_ = !ids.empty() && max < 4 * static_cast<uint64_t>(ids.size()) + 1024;
    if (dense_) {
      slots_.assign(max + 1, kAbsent);
      for (size_t i = 0; i < ids.size(); ++i) slots_[ids[i]] = i;
    } else {
      sparse_.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) sparse_.emplace(ids[i], i);
    }
  }
  uint64_t find(uint64_t id) const {
    // One unsigned comparison covers both ends. With first_ 5 and count_ 3, id 7 gives slot 2,
    // while id 4 wraps round to a huge number and fails the test.
    if (contiguous_) return id - first_ < count_ ? id - first_ : kAbsent;
    if (dense_) return id < slots_.size() ? slots_[id] : kAbsent;
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? kAbsent : it->second;
  }

 private:
  bool contiguous_ = false;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  bool dense_ = false;
  std::vector<uint64_t> slots_;
  std::unordered_map<uint64_t, uint64_t> sparse_;
};

// A storage failure keeps its text inside an execution error; a refused name stays as it is.
template <typename T>
Result<T> as_execution(Result<T> read) {
  if (!read && read.error().kind() == KwError::Kind::kStorage) {
    return fail(KwError::execution(read.error().message()));
  }
  return read;
}

KwError column_type_error(std::string_view column, std::string_view type) {
  return KwError::execution(format_message("{} is not {}", column, type));
}

// Copies 16 bytes whatever the column's width, so callers test byte_width and skip null rows
// before they come here.
UuidBytes uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t row) {
  UuidBytes out;
  std::memcpy(out.data(), array.GetValue(row), 16);
  return out;
}

// Gives nullptr both for a missing column and for one of another type, so callers report the two
// alike. The pointer is borrowed from the batch and must not be used after the batch is gone.
const arrow::FixedSizeBinaryArray* fixed_binary_column(const arrow::RecordBatch& batch,
                                                       std::string_view name) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) return nullptr;
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

const arrow::UInt64Array* uint64_column(const arrow::RecordBatch& batch, std::string_view name) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (column == nullptr || column->type_id() != arrow::Type::UINT64) return nullptr;
  return static_cast<const arrow::UInt64Array*>(column.get());
}

constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// The value of one weight cell as f64, or nullopt for a type that is not numeric or an integer
// beyond 2^53.
std::optional<double> weight_value(const arrow::Array& column, int64_t row) {
  // The Value calls read the cell without looking at the null flags, so callers test IsNull first.
  // NaN and infinite values pass through here and are refused later, when the finished entries are
  // checked.
  switch (column.type_id()) {
    case arrow::Type::DOUBLE:
      return static_cast<const arrow::DoubleArray&>(column).Value(row);
    case arrow::Type::FLOAT:
      return static_cast<const arrow::FloatArray&>(column).Value(row);
    case arrow::Type::INT64: {
      const int64_t v = static_cast<const arrow::Int64Array&>(column).Value(row);
      // 2^53 itself is accepted. The next integer, 9007199254740993, has no exact double and would
      // turn into 9007199254740992, so it is refused rather than rounded.
      if (v > (int64_t{1} << 53) || v < -(int64_t{1} << 53)) return std::nullopt;
      return static_cast<double>(v);
    }
    case arrow::Type::INT32:
      return static_cast<const arrow::Int32Array&>(column).Value(row);
    case arrow::Type::INT16:
      return static_cast<const arrow::Int16Array&>(column).Value(row);
    case arrow::Type::INT8:
      return static_cast<const arrow::Int8Array&>(column).Value(row);
    case arrow::Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Array&>(column).Value(row);
      if (v > (uint64_t{1} << 53)) return std::nullopt;
      return static_cast<double>(v);
    }
    case arrow::Type::UINT32:
      return static_cast<const arrow::UInt32Array&>(column).Value(row);
    case arrow::Type::UINT16:
      return static_cast<const arrow::UInt16Array&>(column).Value(row);
    case arrow::Type::UINT8:
      return static_cast<const arrow::UInt8Array&>(column).Value(row);
    default:
      return std::nullopt;
  }
}

// Slots of the used edge ids. Dense ids take their own value as slot, so no sort is needed;
// sparse ids are sorted and indexed. Either way slots ascend with the edge id.
class EdgeSlots {
 public:
  // `ids` may hold repeats and any order; it is consumed.
  void build(std::vector<uint64_t>&& ids, uint64_t max_id) {
    // The id count includes repeats, which only makes the direct form a little more likely. Three
    // ids with a largest of 1000 pass, since 1000 < 4 * 3 + 1024, and take 1001 slots.
    direct_ = max_id < 4 * static_cast<uint64_t>(ids.size()) + 1024;
    if (direct_) {
      used_.assign(max_id + 1, 0);
      for (uint64_t id : ids) used_[id] = 1;
      // Gaps are counted as slots too. Ids 2, 5 and 5 give six slots, of which only 2 and 5 are in
      // use, so code that walks the slots has to test has_uuid.
      count_ = used_.size();
    } else {
      // Repeats must go before indexing so that one edge id has exactly one slot. Ids 9000000, 7
      // and 7 become 7 and 9000000, with slots 0 and 1.
      std::ranges::sort(ids);
      const auto [first, last] = std::ranges::unique(ids);
      ids.erase(first, last);
      index_.build(ids);
      count_ = ids.size();
    }
    // Only the UUID vectors are sized here. The weights are sized by the caller, which has to do
    // so before read_edge_weights writes into them.
    uuids.resize(count_);
    has_uuid.assign(count_, 0);
  }
  uint64_t find(uint64_t id) const {
    if (direct_) return id < used_.size() && used_[id] != 0 ? id : kAbsent;
    return index_.find(id);
  }
  size_t count() const { return count_; }

  std::vector<UuidBytes> uuids;
  // Set to 1 once an edge row has supplied the UUID; until then the same element of uuids means
  // nothing.
  std::vector<uint8_t> has_uuid;
  std::vector<double> weights;  // NaN until a value is read

 private:
  bool direct_ = false;
  size_t count_ = 0;
  std::vector<uint8_t> used_;
  IdIndex index_;
};

// The halves are read in the machine's own byte order, so the value suits tables in memory and not
// stored data. The tables keep only the low bits of the result, which is why the last step folds
// the high bits down into them.
uint64_t uuid_hash(const UuidBytes& uuid) {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, uuid.data(), 8);
  std::memcpy(&low, uuid.data() + 8, 8);
  const uint64_t h = (high ^ (low * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// The used slots by edge UUID: open addressing over the UUID's bits, slots of one UUID chained.
// Sorting a million UUIDs and searching them once per property row cost more than the read.
class UuidSlotTable final {
 public:
  explicit UuidSlotTable(const EdgeSlots& slots) : slots_(slots), next_(slots.count(), kAbsent) {
    size_t used = 0;
    for (size_t i = 0; i < slots.count(); ++i) used += slots.has_uuid[i];
    // A power of two lets the mask replace a division, and twice the used count leaves at least
    // half the buckets empty, so every probe ends. 100 used slots ask for 200 buckets and get 256.
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, used * 2));
    mask_ = capacity - 1;
    heads_.assign(capacity, kAbsent);
    for (size_t i = 0; i < slots.count(); ++i) {
      if (!slots.has_uuid[i]) continue;
      // The new slot goes in front of the chain. If slots 3 and 8 carry one UUID, the bucket holds
      // 8, next_[8] is 3 and next_[3] is kAbsent.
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
    // A bucket is compared through its chain's first slot only, which is enough because all slots
    // of a chain have the same UUID.
    size_t at = uuid_hash(uuid) & mask_;
    while (heads_[at] != kAbsent && slots_.uuids[heads_[at]] != uuid) at = (at + 1) & mask_;
    return at;
  }

  // Borrowed, and read on each probe: the slots must outlive the table, and their UUIDs must not
  // change once it is built. Writing weights into them does no harm.
  const EdgeSlots& slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> heads_;
  std::vector<uint64_t> next_;
};

// Reads the edge batches of all relations and keeps the UUIDs of the used edge ids. If several
// rows match one id, the last one read holds. An id that no row matches keeps has_uuid at 0, which
// the caller reports as an error.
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
    // Names are compared only when a relation was asked for and the batch has a string name
    // column; without that column the edge id alone decides. A null name matches no relation.
    const bool filter_rel = rel_names != nullptr && request.relationship != storage::kAnyRelation;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row) || uuids->IsNull(row)) continue;
      const uint64_t slot = slots.find(ids->Value(row));
      if (slot == kAbsent) continue;
      if (filter_rel &&
          (rel_names->IsNull(row) || rel_names->GetView(row) != request.relationship)) {
        continue;
      }
      // Tested only when a row is wanted, so a batch without such rows passes whatever its width.
      // It has to come before uuid_at, which copies 16 bytes.
      if (uuids->byte_width() != 16) return fail(KwError::execution("UUID value is not 16 bytes"));
      slots.uuids[slot] = uuid_at(*uuids, row);
      slots.has_uuid[slot] = 1;
    }
  }
  return ok();
}

// Each row's entries in (edge id, target) order; rows usually arrive in that order already.
void sort_entries_by_edge(AlgorithmProjection& projection) {
  const auto by_edge = [](const ProjectedEdge& a, const ProjectedEdge& b) {
    return std::tie(a.edge_id, a.target) < std::tie(b.edge_id, b.target);
  };
  // Row p runs from offsets[p] up to offsets[p + 1]. Writing the bound as p + 1 < size keeps an
  // empty offsets vector from wrapping below zero.
  for (size_t p = 0; p + 1 < projection.offsets.size(); ++p) {
    const auto first = projection.entries.begin() + static_cast<int64_t>(projection.offsets[p]);
    const auto last = projection.entries.begin() + static_cast<int64_t>(projection.offsets[p + 1]);
    if (!std::is_sorted(first, last, by_edge)) std::sort(first, last, by_edge);
  }
}

// Calls `visit(uuids, column, rows)` for every edge property batch that holds the weight
// column. A property table without the column holds no weights; the property is unknown only
// when no table that was read has it.
template <typename Visit>
Status for_each_weight_batch(const std::filesystem::path& root, const ProjectionRequest& request,
                             Visit&& visit) {
  // The request must carry a weight property; both callers are reached only when it does.
  const std::string& property = *request.weight_property;
  std::vector<std::string> relations;
  if (request.relationship == storage::kAnyRelation) {
    KW_ASSIGN_OR_RETURN(relations, storage::list_edge_property_tables(root));
  } else {
    relations.push_back(request.relationship);
  }
  // These two flags tell "nothing was stored" from "stored without this column". Without any batch
  // the result is ok and no weight is set, so the caller's check for finite weights reports the
  // first edge instead.
  bool any_table = false;
  bool any_column = false;
  for (const auto& relation : relations) {
    KW_ASSIGN_OR_RETURN(const auto batches,
                        as_execution(storage::read_edge_property_file(root, relation)));
    for (const auto& batch : batches) {
      any_table = true;
      const auto* uuids = fixed_binary_column(*batch, "edge_uuid");
      if (uuids == nullptr) return fail(column_type_error("edge_uuid", "FixedSizeBinary"));
      const auto column = batch->GetColumnByName(property);
      if (column == nullptr) continue;
      any_column = true;
      // A column of another width is let through when all its values are null, because the
      // visitors skip null UUIDs and so never copy from it.
      if (uuids->byte_width() != 16 && uuids->length() != uuids->null_count()) {
        return fail(KwError::execution("UUID value is not 16 bytes"));
      }
      KW_TRY(visit(*uuids, *column, batch->num_rows()));
    }
  }
  if (any_table && !any_column) {
    return fail(
        KwError::validation(format_message("edge weight property {} does not exist", property)));
  }
  return ok();
}

KwError weight_type_error(std::string_view property) {
  return KwError::validation(format_message("edge weight property {} must be numeric", property));
}

// The weight of every used edge that has one.
Status read_edge_weights(const std::filesystem::path& root, const ProjectionRequest& request,
                         EdgeSlots& slots) {
  const std::string& property = *request.weight_property;
  // Built from has_uuid and uuids, so read_edge_uuids has to have run. The visitor below changes
  // only the weights, which leaves the table valid through all batches.
  const UuidSlotTable by_uuid(slots);
  return for_each_weight_batch(
      root, request,
      [&](const arrow::FixedSizeBinaryArray& uuids, const arrow::Array& column,
          int64_t rows) -> Status {
        for (int64_t row = 0; row < rows; ++row) {
          if (uuids.IsNull(row)) continue;
          const uint64_t first = by_uuid.find(uuid_at(uuids, row));
          if (first == kAbsent) continue;
          // A null leaves the slot as it is, so it does not erase a value that an earlier row
          // gave.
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

// Offsets hold one more element than there are nodes. With offsets 0, 2, 5, position 1 yields
// entries 2 to 4, and position 2 yields an empty span. The span points into this projection and is
// valid only as long as its entries are unchanged.
std::span<const ProjectedEdge> AlgorithmProjection::neighbours_at(uint64_t position) const {
  if (position + 1 >= offsets.size()) return {};
  return std::span(entries).subspan(offsets[position], offsets[position + 1] - offsets[position]);
}

// A binary search, which relies on nodes being ascending; scan_node_topology sorts them for that
// reason.
std::optional<uint64_t> AlgorithmProjection::position_of(uint64_t surrogate) const {
  const auto it = std::ranges::lower_bound(nodes, surrogate);
  if (it == nodes.end() || *it != surrogate) return std::nullopt;
  return static_cast<uint64_t>(it - nodes.begin());
}

// The index holds positions and no UUIDs of its own, so it has to be given the same node_uuids it
// was built over. An index that was not built finds nothing.
std::optional<uint64_t> AlgorithmProjection::position_of_uuid(const UuidBytes& uuid) const {
  return by_uuid_.find(node_uuids, uuid);
}

std::span<const ProjectedEdge> AlgorithmProjection::neighbours(uint64_t surrogate) const {
  const auto position = position_of(surrogate);
  return position ? neighbours_at(*position) : std::span<const ProjectedEdge>{};
}

// An unknown UUID gives an empty list, just like a node without edges, and not an error. Entry
// targets are positions, so they index node_uuids directly.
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

// Unknown surrogates are left out, so the result can be shorter than the input and its elements
// need not line up: three surrogates with an unknown one in the middle give two UUIDs.
std::vector<UuidBytes> AlgorithmProjection::node_uuids_of(
    std::span<const uint64_t> surrogates) const {
  std::vector<UuidBytes> out;
  out.reserve(surrogates.size());
  for (uint64_t s : surrogates) {
    if (const auto p = position_of(s)) out.push_back(node_uuids[*p]);
  }
  return out;
}

// Has to run again whenever node_uuids changes, since the index refers to its elements by
// position.
void AlgorithmProjection::index_uuids() { by_uuid_.build(node_uuids); }

namespace {

}  // namespace

// Builds an open addressing table of positions with at least half the buckets empty, so that
// probes end. Even an empty input gets 16 buckets. Replaces whatever an earlier build left behind.
void UuidPositionIndex::build(const std::vector<UuidBytes>& uuids) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, uuids.size() * 2));
  slots_.assign(capacity, kAbsent);
  repeat_ = false;
  const size_t mask = capacity - 1;
  for (uint64_t i = 0; i < uuids.size(); ++i) {
    size_t at = uuid_hash(uuids[i]) & mask;
    while (slots_[at] != kAbsent && uuids[slots_[at]] != uuids[i]) at = (at + 1) & mask;
    // The first position of a repeated UUID keeps the bucket, and a later one only sets repeat_.
    // Lookups therefore return the lowest position.
    if (slots_[at] == kAbsent) {
      slots_[at] = i;
    } else {
      repeat_ = true;
    }
  }
}

std::optional<uint64_t> UuidPositionIndex::find(const std::vector<UuidBytes>& uuids,
                                                const UuidBytes& uuid) const {
  // An unbuilt index has no buckets; without this test the mask would wrap to all ones and the
  // first probe would read outside the vector.
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = uuid_hash(uuid) & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    // An empty bucket ends the search. The bound guards the case where the caller passes fewer
    // UUIDs than the index was built over.
    if (slot == kAbsent || slot >= uuids.size()) return std::nullopt;
    if (uuids[slot] == uuid) return slot;
  }
}

namespace {

// The outcome of one pass over the node rows. kept holds only rows with the wanted label and both
// identities, whereas rows and null_identity cover every row read, so rows can exceed the size of
// kept.
struct NodeScan {
  std::vector<std::pair<uint64_t, UuidBytes>> kept;
  uint64_t rows = 0;
  bool null_identity = false;
};

// Only the identity columns are decoded: the rest of the node file is never read here.
Result<NodeScan> scan_node_topology(const std::filesystem::path& root,
                                    std::optional<uint32_t> label) {
  KW_ASSIGN_OR_RETURN(const auto batches,
                      as_execution(storage::read_node_columns(
                          root, {"node_uuid", "node_id", "type_ids"})));
  NodeScan scan;
  auto& kept = scan.kept;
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
    // Stays null when no label is asked for, or when the list values have another type. The second
    // case becomes an error only when a row has to be tested, so an empty batch gets through.
    if (label && lists.values()->type_id() == arrow::Type::UINT32) {
      type_values = static_cast<const arrow::UInt32Array*>(lists.values().get());
    }
    if (uuids->byte_width() != 16 && batch->num_rows() > 0) {
      return fail(KwError::execution("UUID value is not 16 bytes"));
    }
    scan.rows += static_cast<uint64_t>(batch->num_rows());
    if (ids->null_count() != 0 || uuids->null_count() != 0 || lists.null_count() != 0) {
      scan.null_identity = true;
    }
    kept.reserve(kept.size() + static_cast<size_t>(batch->num_rows()));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row) || uuids->IsNull(row)) continue;
      if (label) {
        if (type_values == nullptr) {
          return fail(KwError::execution("node topology type_ids values are not UInt32"));
        }
        bool carries = false;
        if (!lists.IsNull(row)) {
          // List offsets count from the start of the child array, so they index type_values
          // without adjustment. With offsets 0, 2, 3, row 1 looks at value 2 only. A null list
          // carries no label.
          for (int64_t k = lists.value_offset(row); k < lists.value_offset(row + 1); ++k) {
            if (!type_values->IsNull(k) && type_values->Value(k) == *label) carries = true;
          }
        }
        if (!carries) continue;
      }
      kept.emplace_back(ids->Value(row), uuid_at(*uuids, row));
    }
  }
  // Ascending ids are what position_of and the contiguous form of IdIndex depend on. The sort is
  // stable, so rows that share an id stay in file order.
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The node file is written in id order as a rule.
  if (!std::ranges::is_sorted(kept, by_id)) std::ranges::stable_sort(kept, by_id);
  return scan;
}

// Splits the pairs into two vectors in which one index means the same node. The UUID index is
// built once node_uuids is complete, and the clean flag reads its repeat mark, so that order has
// to stay.
StoredNodes stored_nodes_of(NodeScan scan) {
  StoredNodes out;
  out.nodes.reserve(scan.kept.size());
  out.node_uuids.reserve(scan.kept.size());
  for (const auto& [id, uuid] : scan.kept) {
    out.nodes.push_back(id);
    out.node_uuids.push_back(uuid);
  }
  out.by_uuid.build(out.node_uuids);
  out.rows = scan.rows;
  out.clean = !scan.null_identity && !out.by_uuid.saw_repeat();
  return out;
}

}  // namespace

Result<std::vector<std::pair<uint64_t, UuidBytes>>> read_node_topology(
    const std::filesystem::path& root, std::optional<uint32_t> label) {
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  return std::move(scan.kept);
}

// Shares the node set through the state only if the state serves this same root; any other
// provider gets a fresh scan. The root is therefore not needed in the key.
Result<std::shared_ptr<const StoredNodes>> share_stored_nodes(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root,
    std::optional<uint32_t> label) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  const bool keeps = state != nullptr && state->root() == root;
  std::string key;
  uint64_t epoch = 0;
  if (keeps) {
    // The label's digits can never equal the "-" that stands for no label. The leading text keeps
    // these entries apart from projections, which matters because the cast below does not check
    // the type of what was kept.
    key = std::string("stored nodes") + '\0' + (label ? std::to_string(*label) : "-");
    if (const auto kept = state->derived(key)) {
      return std::static_pointer_cast<const StoredNodes>(kept);
    }
    // Taken before the files are read, so the result is filed under the epoch in which its reading
    // began and not under one reached meanwhile.
    epoch = state->epoch();
  }
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  auto shared = std::make_shared<const StoredNodes>(stored_nodes_of(std::move(scan)));
  if (keeps) state->keep_derived(key, shared, epoch);
  return shared;
}

namespace {

// Starts a projection with nodes and no edges: n + 1 zero offsets make every row empty. The UUID
// index can be taken over as it is because node_uuids is copied in the same order.
AlgorithmProjection projection_of_nodes(const StoredNodes& stored) {
  AlgorithmProjection projection;
  projection.nodes = stored.nodes;
  projection.node_uuids = stored.node_uuids;
  projection.offsets.assign(stored.nodes.size() + 1, 0);
  projection.directed = false;
  projection.adopt_uuid_index(stored.by_uuid);
  return projection;
}

}  // namespace

// Scans the node file on each call and keeps nothing; share_stored_nodes is the way to reuse a
// node set.
Result<AlgorithmProjection> build_node_projection(const std::filesystem::path& root,
                                                  std::optional<uint32_t> label) {
  KW_ASSIGN_OR_RETURN(auto scan, scan_node_topology(root, label));
  return projection_of_nodes(stored_nodes_of(std::move(scan)));
}

namespace {

// Declared ahead because the sharing functions call it; the definition further down belongs to the
// same unnamed namespace.
Result<AlgorithmProjection> read_algorithm_projection(const exec::AdjacencyProvider& adjacency,
                                                      const std::filesystem::path& root,
                                                      bool typed_edges,
                                                      const ProjectionRequest& request);

// Everything a projection is read by; the files themselves are the adjacency state's concern.
std::string projection_key(const std::filesystem::path& root, bool typed_edges,
                           const ProjectionRequest& request) {
  // Each field is written after a null byte with its length in front, so neighbouring fields
  // cannot run together: KNOWS becomes 5:KNOWS. A new request field that affects the result has to
  // be added here, or different requests would share one projection.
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
  // The "w" keeps a property that is itself named "-" apart from having no property: the first
  // gives "w-", the second "-".
  field(request.weight_property ? "w" + *request.weight_property : std::string("-"));
  field(std::to_string(static_cast<int>(request.direction)));
  return key;
}

}  // namespace

Result<std::shared_ptr<const AlgorithmProjection>> share_algorithm_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& root, bool typed_edges,
    const ProjectionRequest& request) {
  // A state that outlives one call keeps the projection of its files for the next; any other
  // provider builds afresh.
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != root) {
    KW_ASSIGN_OR_RETURN(auto projection,
                        read_algorithm_projection(adjacency, root, typed_edges, request));
    return std::make_shared<const AlgorithmProjection>(std::move(projection));
  }
  const std::string key = projection_key(root, typed_edges, request);
  if (const auto kept = state->derived(key)) {
    return std::static_pointer_cast<const AlgorithmProjection>(kept);
  }
  // Read before the projection is, for the same reason as in share_stored_nodes. A failed read
  // returns before keep_derived, so errors are not kept.
  const uint64_t epoch = state->epoch();
  KW_ASSIGN_OR_RETURN(auto projection,
                      read_algorithm_projection(adjacency, root, typed_edges, request));
  auto shared = std::make_shared<const AlgorithmProjection>(std::move(projection));
  state->keep_derived(key, shared, epoch);
  return shared;
}

Result<AlgorithmProjection> build_algorithm_projection(const exec::AdjacencyProvider& adjacency,
                                                       const std::filesystem::path& root,
                                                       bool typed_edges,
                                                       const ProjectionRequest& request) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != root) {
    return read_algorithm_projection(adjacency, root, typed_edges, request);
  }
  KW_ASSIGN_OR_RETURN(const auto shared,
                      share_algorithm_projection(adjacency, root, typed_edges, request));
  // The shared projection is const and may be held by others, so the caller gets a copy of its own
  // to change.
  return AlgorithmProjection(*shared);
}

namespace {

// Whether the provider would answer the request from the topology edge tables rather than
// from a persisted index.
bool answers_from_topology(const exec::AdjacencyProvider& adjacency,
                           const ProjectionRequest& request) {
  if (dynamic_cast<const exec::TopologyAdjacencySource*>(&adjacency) != nullptr) return true;
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr) return false;
  // The local copy of the snapshot has to live through the tests below, since get_if returns a
  // pointer into it.
  const auto snapshot = state->snapshot();
  if (std::holds_alternative<exec::AdjacencyState::NoIndex>(snapshot) ||
      std::holds_alternative<exec::AdjacencyState::Unreadable>(snapshot)) {
    return true;
  }
  const auto* loaded = std::get_if<exec::AdjacencyState::Loaded>(&snapshot);
  // A usable index is passed over only when its manifest lacks this relation and direction. An
  // index that is loaded but not usable gives false, which sends the request on to adjacency_for.
  return loaded != nullptr && loaded->usable &&
         !exec::manifest_covers(loaded->entries, exec::relation_type_key(request.relationship),
                                static_cast<uint8_t>(request.direction));
}

// The edge rows of one read, addressed by a running row number across its batches.
struct EdgeRows {
  // The column pointers are borrowed from the batches held beside them, so a part is valid only
  // while its EdgeRows lives. names is null when no relation is filtered or the column is absent.
  struct Part {
    const arrow::UInt64Array* ids;
    const arrow::UInt64Array* srcs;
    const arrow::UInt64Array* dsts;
    const arrow::FixedSizeBinaryArray* uuids;
    const arrow::StringArray* names;
    // With batches of 100 and 50 rows these are 0 and 100, so running row 120 is local row 20 of
    // the second part.
    uint64_t first_row;
    // Raw values and null flags: the per-row checks of the arrays are calls into Arrow.
    const uint64_t* id_values;
    const uint64_t* src_values;
    const uint64_t* dst_values;
    bool null_ends;
    bool null_uuids;
  };
  storage::BatchList batches;
  std::vector<Part> parts;
  uint64_t rows = 0;

  // The part holding `row`; `hint` is the part of the previous call.
  size_t part_of(uint64_t row, size_t hint) const {
    // The row must be below rows. Calls mostly move forward, so the previous part usually still
    // fits and the search is skipped.
    if (hint < parts.size() && parts[hint].first_row <= row &&
        (hint + 1 == parts.size() || row < parts[hint + 1].first_row)) {
      return hint;
    }
    // Finds the first part that starts after the row and steps back one. An empty batch shares its
    // first_row with the part that follows; stepping back from the upper bound lands on the later
    // of them, which holds the row.
    const auto it = std::ranges::upper_bound(parts, row, {}, &Part::first_row);
    return static_cast<size_t>(it - parts.begin()) - 1;
  }
};

Result<EdgeRows> read_edge_rows(const std::filesystem::path& root, bool typed_edges,
                                const ProjectionRequest& request) {
  const bool filter = request.relationship != storage::kAnyRelation;
  // Typed edges are asked for under any relation and told apart afterwards by rel_type_name;
  // otherwise the storage read is given the relation itself.
  const std::string_view asked = typed_edges ? storage::kAnyRelation : request.relationship;
  std::vector<std::string> names = {"edge_id", "src_id", "dst_id", "edge_uuid"};
  if (filter) names.emplace_back("rel_type_name");
  auto batches = storage::read_edge_columns(root, asked, typed_edges, names);
  if (!batches) return fail(KwError::execution(batches.error().to_string()));
  EdgeRows rows;
  rows.batches = std::move(*batches);
  for (const auto& batch : rows.batches) {
    EdgeRows::Part part{};
    const std::pair<const char*, const arrow::UInt64Array**> ids[] = {
        {"edge_id", &part.ids}, {"src_id", &part.srcs}, {"dst_id", &part.dsts}};
    int index = 3;
    for (const auto& [name, slot] : ids) {
      *slot = uint64_column(*batch, name);
      if (*slot == nullptr) {
        return fail(KwError::execution("expected UInt64 column at index " + std::to_string(index)));
      }
      ++index;
    }
    part.uuids = fixed_binary_column(*batch, "edge_uuid");
    if (part.uuids == nullptr) return fail(column_type_error("edge_uuid", "FixedSizeBinary"));
    if (filter) {
      const auto column = batch->GetColumnByName("rel_type_name");
      // A missing name column is no error: names stays null, and project_topology_edges then takes
      // the part's rows without comparing names.
      if (column != nullptr) {
        if (column->type_id() != arrow::Type::STRING) {
          return fail(KwError::execution("expected Utf8 column rel_type_name"));
        }
        part.names = static_cast<const arrow::StringArray*>(column.get());
      }
    }
    // Raw pointers from Arrow already include the array's own offset, so they are indexed by the
    // local row.
    part.id_values = part.ids->raw_values();
    part.src_values = part.srcs->raw_values();
    part.dst_values = part.dsts->raw_values();
    part.null_ends =
        part.ids->null_count() != 0 || part.srcs->null_count() != 0 || part.dsts->null_count() != 0;
    part.null_uuids = part.uuids->null_count() != 0;
    // Must be set before the total grows, because it is the number of rows in the parts before
    // this one.
    part.first_row = rows.rows;
    rows.rows += static_cast<uint64_t>(batch->num_rows());
    rows.parts.push_back(part);
  }
  return rows;
}

// The weight of every used edge row. Property tables are written in the order of the edge rows
// as a rule, so each row is first tried against the edge row after the last one matched; a
// UUID table over the used rows serves the rest. A property table without the weight column
// holds no weights; the property is unknown only when no table that was read has it.
Status read_row_weights(const std::filesystem::path& root, const ProjectionRequest& request,
                        const EdgeRows& edges, const std::vector<uint8_t>& used,
                        std::vector<double>& weights) {
  const std::string& property = *request.weight_property;
  // Returns false for a null UUID and leaves out untouched. The hint is updated either way, so a
  // run of nearby rows stays within the quick test of part_of.
  const auto uuid_of_row = [&](uint64_t row, size_t& hint, UuidBytes& out) {
    hint = edges.part_of(row, hint);
    const auto& part = edges.parts[hint];
    const int64_t local = static_cast<int64_t>(row - part.first_row);
    if (part.null_uuids && part.uuids->IsNull(local)) return false;
    std::memcpy(out.data(), part.uuids->GetValue(local), 16);
    return true;
  };
  // Built on the first miss only.
  std::vector<uint64_t> table;
  uint64_t mask = 0;
  // Holds used rows that have a UUID, each in a bucket of its own even when UUIDs repeat. Rows go
  // in ascending order, so a search meets the lowest row of a UUID first.
  const auto build_table = [&] {
    uint64_t count = 0;
    for (const uint8_t u : used) count += u;
    table.assign(std::bit_ceil(std::max<uint64_t>(16, count * 2)), kAbsent);
    mask = table.size() - 1;
    size_t hint = 0;
    UuidBytes uuid;
    for (uint64_t row = 0; row < edges.rows; ++row) {
      if (!used[row] || !uuid_of_row(row, hint, uuid)) continue;
      uint64_t at = uuid_hash(uuid) & mask;
      while (table[at] != kAbsent) at = (at + 1) & mask;
      table[at] = row;
    }
  };
  const auto find_row = [&](const UuidBytes& uuid, uint64_t guess, size_t& hint) -> uint64_t {
    UuidBytes at_guess;
    if (guess < edges.rows && uuid_of_row(guess, hint, at_guess) && at_guess == uuid) return guess;
    // Emptiness serves as the "not built yet" mark, which works because a built table has at least
    // 16 buckets.
    if (table.empty()) build_table();
    // A separate hint, so that jumping around the table does not disturb the one that follows the
    // guess.
    size_t probe_hint = 0;
    UuidBytes held;
    for (uint64_t at = uuid_hash(uuid) & mask; table[at] != kAbsent; at = (at + 1) & mask) {
      if (uuid_of_row(table[at], probe_hint, held) && held == uuid) return table[at];
    }
    return kAbsent;
  };
  uint64_t guess = 0;
  size_t hint = 0;
  return for_each_weight_batch(
      root, request,
      [&](const arrow::FixedSizeBinaryArray& uuids, const arrow::Array& column,
          int64_t rows) -> Status {
        const bool null_uuids = uuids.null_count() != 0;
        const bool null_values = column.null_count() != 0;
        // Doubles are read straight from the buffer, without the type switch per row. NaN and
        // infinity are stored too and refused by the final check.
        const double* doubles =
            column.type_id() == arrow::Type::DOUBLE
                ? static_cast<const arrow::DoubleArray&>(column).raw_values()
                : nullptr;
        for (int64_t row = 0; row < rows; ++row) {
          if (null_uuids && uuids.IsNull(row)) continue;
          const UuidBytes uuid = uuid_at(uuids, row);
          const uint64_t found = find_row(uuid, guess, hint);
          if (found == kAbsent) continue;
          // Advanced even if the row turns out to be unused or its value null, so that the guess
          // keeps pace with the file. If row 10 matched and the next property belongs to row 12,
          // guess 11 misses, the table finds 12, and the guess becomes 13.
          guess = found + 1;
          if (!used[found] || (null_values && column.IsNull(row))) continue;
          if (doubles != nullptr) {
            weights[found] = doubles[row];
            continue;
          }
          const auto value = weight_value(column, row);
          if (!value) return fail(weight_type_error(property));
          weights[found] = *value;
        }
        return ok();
      });
}

// The projection straight from the edge rows: one read of the identity columns, rows placed by
// counting, each entry taking its UUID and weight from its own row. None when a used row has no
// UUID: the general course reports that.
Result<std::optional<AlgorithmProjection>> project_topology_edges(
    const StoredNodes& stored, const std::filesystem::path& root,
    const ProjectionRequest& request, const EdgeRows& edges) {
  // Walks the edge rows twice through one visitor: first to count the entries of each row, then to
  // place them. Both walks must accept the same rows, or the cursors would run past the ends of
  // their rows.
  AlgorithmProjection projection = projection_of_nodes(stored);
  projection.directed = request.direction != ProjectionDirection::kBoth;
  const size_t n = projection.nodes.size();
  IdIndex node_index;
  node_index.build(projection.nodes);
  const bool filter = request.relationship != storage::kAnyRelation;
  const auto direction = request.direction;
  // Calls `visit(row, part, local, from, to)` for every listing whose ends are both selected.
  const auto for_each_listing = [&](auto&& visit) {
    for (const auto& part : edges.parts) {
      const int64_t count = part.ids->length();
      for (int64_t local = 0; local < count; ++local) {
        if (filter && part.names != nullptr) {
          const std::string_view name =
              part.names->IsNull(local) ? std::string_view() : part.names->GetView(local);
          if (name != request.relationship) continue;
        }
        // Tested before the raw values are used, because the value stored under a null is
        // undefined.
        if (part.null_ends && (part.dsts->IsNull(local) || part.ids->IsNull(local) ||
                               part.srcs->IsNull(local))) {
          continue;
        }
        const uint64_t s = node_index.find(part.src_values[local]);
        if (s == kAbsent) continue;
        const uint64_t t = node_index.find(part.dst_values[local]);
        if (t == kAbsent) continue;
        const uint64_t row = part.first_row + static_cast<uint64_t>(local);
        // With kBoth an edge is listed from each end: 3 to 7 adds target 7 to the row of 3 and
        // target 3 to the row of 7. An edge from a node to itself then appears twice in one row.
        if (direction != ProjectionDirection::kIncoming) visit(row, part, local, s, t);
        if (direction != ProjectionDirection::kOutgoing) visit(row, part, local, t, s);
      }
    }
  };
  std::vector<uint64_t> counts(n + 1, 0);
  std::vector<uint8_t> used(edges.rows, 0);
  bool missing_uuid = false;
  for_each_listing([&](uint64_t row, const EdgeRows::Part& part, int64_t local, uint64_t from,
                       uint64_t) {
    // Counted one place further on so that the running sum turns counts into starts. Rows with 2,
    // 0 and 3 entries give 0, 2, 0, 3 and then the offsets 0, 2, 2, 5.
    ++counts[from + 1];
    used[row] = 1;
    if (part.null_uuids && part.uuids->IsNull(local)) missing_uuid = true;
  });
  if (missing_uuid) return std::optional<AlgorithmProjection>();
  for (size_t p = 0; p < n; ++p) counts[p + 1] += counts[p];
  projection.offsets = counts;
  // Without entries the property tables are not read at all, so an unknown weight property goes
  // unreported here, as it does on the adjacency path.
  if (counts[n] == 0) return std::optional<AlgorithmProjection>(std::move(projection));
  std::vector<double> weights;
  if (request.weight_property) {
    // NaN stands for "no value read", so the finite check at the end catches missing weights along
    // with bad ones.
    weights.assign(edges.rows, std::nan(""));
    KW_TRY(read_row_weights(root, request, edges, used, weights));
  }
  used = {};
  projection.entries.resize(counts[n]);
  // Without the total at the end, counts[p] is the start of row p and can serve as its write
  // cursor. The offsets were copied out earlier because the cursors move.
  counts.pop_back();
  std::vector<uint64_t>& cursor = counts;
  for_each_listing([&](uint64_t row, const EdgeRows::Part& part, int64_t local, uint64_t from,
                       uint64_t to) {
    auto& entry = projection.entries[cursor[from]++];
    std::memcpy(entry.edge_uuid.data(), part.uuids->GetValue(local), 16);
    entry.edge_id = part.id_values[local];
    entry.target = to;
    if (!weights.empty()) entry.weight = weights[row];
  });
  // Sorted before the weights are checked, so the edge named in an error does not depend on the
  // order of the file. UUID and weight move with their entry.
  sort_entries_by_edge(projection);
  if (request.weight_property) {
    // The first failing entry in (source, edge id, target) order is the one reported.
    for (const auto& entry : projection.entries) {
      if (!std::isfinite(entry.weight)) {
        return fail(KwError::validation(
            format_message("edge weight is missing, NULL, NaN, or infinite for edge {}",
                           Uuid(entry.edge_uuid).to_string())));
      }
    }
  }
  return std::optional<AlgorithmProjection>(std::move(projection));
}

Result<AlgorithmProjection> read_algorithm_projection(const exec::AdjacencyProvider& adjacency,
                                                      const std::filesystem::path& root,
                                                      bool typed_edges,
                                                      const ProjectionRequest& request) {
  if (answers_from_topology(adjacency, request)) {
    KW_ASSIGN_OR_RETURN(const auto edges, read_edge_rows(root, typed_edges, request));
    KW_ASSIGN_OR_RETURN(const auto stored, share_stored_nodes(adjacency, root, request.label));
    KW_ASSIGN_OR_RETURN(auto direct,
                        project_topology_edges(*stored, root, request, edges));
    // An empty result means a used row had no UUID; control then falls through to the adjacency
    // map, whose path reports such edges.
    if (direct) return std::move(*direct);
  }
  KW_ASSIGN_OR_RETURN(const auto map, adjacency.adjacency_for(
                                          request.relationship,
                                          static_cast<uint8_t>(request.direction)));
  KW_ASSIGN_OR_RETURN(const auto stored, share_stored_nodes(adjacency, root, request.label));
  AlgorithmProjection projection = projection_of_nodes(*stored);
  projection.directed = request.direction != ProjectionDirection::kBoth;
  const size_t n = projection.nodes.size();
  IdIndex node_index;
  node_index.build(projection.nodes);

  // Count, then place: the rows are the selected sources, each entry an edge whose other end
  // is selected too. The lists are gathered by position once so that the hash map is walked
  // a single time and every neighbour is looked up once.
  std::vector<const exec::AdjacencyList*> lists(n, nullptr);
  size_t listed = 0;
  // The map's order does not matter, since each list is filed under its node's position. Only
  // pointers are stored, so the map has to stay alive until the entries are placed.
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
      // Stored even when absent: the second walk takes one target per neighbour in this same order
      // and would slip out of step otherwise.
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
      // A single running index is enough here because rows are walked in ascending position, so
      // each row's entries land exactly between its two offsets.
      auto& entry = projection.entries[fill++];
      entry.edge_id = edge_id;
      entry.target = t;
      // Ids may repeat, for instance when an edge is listed from both of its ends;
      // EdgeSlots::build allows for that.
      used_ids.push_back(edge_id);
      max_edge_id = std::max(max_edge_id, edge_id);
    }
  }
  targets = {};
  sort_entries_by_edge(projection);
  if (projection.entries.empty()) return projection;

  EdgeSlots slots;
  slots.build(std::move(used_ids), max_edge_id);
  slots.weights.assign(slots.count(), std::nan(""));
  // UUIDs come first because the weights are matched by UUID: read_edge_weights builds its table
  // from the slots filled here.
  KW_TRY(read_edge_uuids(root, typed_edges, request, slots));
  if (request.weight_property) KW_TRY(read_edge_weights(root, request, slots));

  // The first failing entry in (source, edge id, target) order is the one reported.
  for (auto& entry : projection.entries) {
    // Cannot be kAbsent, since the id of every entry was handed to build, so the slot is used
    // without a test.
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
  return projection;
}

}  // namespace

}  // namespace kw::algorithms
