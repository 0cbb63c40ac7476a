/*
 * Turns Arrow columns of stored nodes and edges into the values a projection is built from, and
 * words the errors that go with them. The weight scan goes table by table and hands each batch's
 * UUID column, with the weight column beside it, to a callback that can read single cells through
 * the small helpers here. The one state shared between calls is a recycled entry buffer: one call
 * parks it, a later one takes it away, both under its lock.
 */
#include "algorithms/projection/projection_reads.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "runtime/fork_safe_mutex.h"
#include "relational/parallel.h"

namespace kw::algorithms::detail {

KwError column_type_error(std::string_view column, std::string_view type) {
  return KwError::execution(format_message("{} is not {}", column, type));
}

// The caller makes sure that the column is 16 bytes wide and that the row is not null; neither is
// looked at here.
UuidBytes uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t row) {
  UuidBytes out;
  std::memcpy(out.data(), array.GetValue(row), 16);
  return out;
}

// The pointer is borrowed from the batch and must not outlive it. A missing column and one of
// another type both give null, so a caller reports the two alike.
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

// The cell is read without a look at the validity bitmap, so null rows have to be dealt with
// before the call.
std::optional<double> weight_value(const arrow::Array& column, int64_t row) {
  switch (column.type_id()) {
    case arrow::Type::DOUBLE:
      return static_cast<const arrow::DoubleArray&>(column).Value(row);
    case arrow::Type::FLOAT:
      return static_cast<const arrow::FloatArray&>(column).Value(row);
    case arrow::Type::INT64: {
      const int64_t v = static_cast<const arrow::Int64Array&>(column).Value(row);
      // A double holds every integer up to 2^53 exactly, but 2^53 + 1 would round to 2^53 and
      // change the weight, so larger magnitudes are refused.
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

KwError weight_type_error(std::string_view property) {
  return KwError::validation(format_message("edge weight property {} must be numeric", property));
}

namespace {

struct SpareRoom {
  runtime::ForkSafeMutex lock;  // "spare room lock"
  std::vector<ProjectedEdge> room;
};

// Never destroyed: a state may drop its projection while the process exits.
SpareRoom& spare_room() {
  static SpareRoom* const spare = std::make_unique<SpareRoom>().release();
  return *spare;
}
[[maybe_unused]] SpareRoom& g_spare_room_at_load = spare_room();

}  // namespace

void give_spare_room(std::vector<ProjectedEdge>&& entries) {
  // Vectors without room or above the 4 MiB limit are turned away before the move, so they stay
  // with the caller.
  if (entries.capacity() == 0 || entries.capacity() > kSpareRoomBytes / sizeof(ProjectedEdge)) {
    return;
  }
  std::vector<ProjectedEdge> room = std::move(entries);
  // Clearing drops the entries but keeps the capacity, which is what the next projection reuses.
  room.clear();
  SpareRoom& spare = spare_room();
  std::lock_guard lock(spare.lock);
  spare.room.swap(room);  // the room kept before is released after the lock
}

std::vector<ProjectedEdge> take_spare_room(size_t count) {
  std::vector<ProjectedEdge> room;
  if (count == 0) return room;
  SpareRoom& spare = spare_room();
  std::lock_guard lock(spare.lock);
  // A spare with capacity 1000 serves counts from 500 to 1000: 1001 would have to reallocate, and
  // 499 would leave more than half idle. The swap leaves an empty vector behind, so two callers
  // never get the same buffer.
  if (spare.room.capacity() >= count && spare.room.capacity() / 2 <= count) room.swap(spare.room);
  return room;
}

// Entries move only within their own row, so the offsets stay valid, but anything kept beside them
// by entry position, such as side flags, would no longer match.
void sort_entries_by_edge(AlgorithmProjection& projection) {
  const auto by_edge = [](const ProjectedEdge& a, const ProjectedEdge& b) {
    return std::tie(a.edge_id, a.target) < std::tie(b.edge_id, b.target);
  };
  // Comparing p + 1 with the size makes an empty offsets vector give no rows; size() - 1 would
  // wrap around.
  for (size_t p = 0; p + 1 < projection.offsets.size(); ++p) {
    const auto first = projection.entries.begin() + static_cast<int64_t>(projection.offsets[p]);
    const auto last = projection.entries.begin() + static_cast<int64_t>(projection.offsets[p + 1]);
    if (!std::is_sorted(first, last, by_edge)) std::sort(first, last, by_edge);
  }
}

AlgorithmProjection projection_of_nodes(const StoredNodes& stored) {
  AlgorithmProjection projection;
  projection.nodes = stored.nodes;
  projection.node_uuids = stored.node_uuids;
  // One offset more than there are nodes, all zero: row p runs from offsets[p] to offsets[p + 1],
  // so every row is empty.
  projection.offsets.assign(stored.nodes.size() + 1, 0);
  projection.directed = false;
  projection.adopt_uuid_index(stored.by_uuid);
  return projection;
}

Status for_each_weight_batch(const std::filesystem::path& root, const ProjectionRequest& request,
                             const WeightBatchVisit& visit) {
  const std::string& property = *request.weight_property;
  std::vector<std::string> relations;
  if (request.relationship == storage::kAnyRelation) {
    KW_ASSIGN_OR_RETURN(relations, storage::list_edge_property_tables(root));
  } else {
    relations.push_back(request.relationship);
  }
  bool any_table = false;
  bool any_column = false;
  // Only the two columns, a row group at a time: the weights are all that is kept of them.
  const std::vector<std::string> names = {"edge_uuid", property};
  const auto visit_batch = [&](const std::shared_ptr<arrow::RecordBatch>& batch) -> Status {
    // Set before the weight column is looked for, so that the check after the loop can tell tables
    // lacking the property from there being no batches.
    any_table = true;
    const auto* uuids = fixed_binary_column(*batch, "edge_uuid");
    if (uuids == nullptr) return fail(column_type_error("edge_uuid", "FixedSizeBinary"));
    const auto column = batch->GetColumnByName(property);
    if (column == nullptr) return ok();
    any_column = true;
    // A column of another width passes only when all its UUIDs are null, so a visitor must skip
    // null rows before it reads 16 bytes.
    if (uuids->byte_width() != 16 && uuids->length() != uuids->null_count()) {
      return fail(KwError::execution("UUID value is not 16 bytes"));
    }
    return visit(*uuids, *column, batch->num_rows());
  };
  for (const auto& relation : relations) {
    // A large table is decoded on the pool, then handed over in parts of the size of row groups
    // so that the weights are matched part by part, on the pool too.
    if (auto grouped = read_edge_property_columns_by_groups(root, relation, names)) {
      constexpr int64_t kPartRows = int64_t{1} << 18;
      for (const auto& batch : *grouped) {
        for (int64_t begin = 0; begin < batch->num_rows(); begin += kPartRows) {
          // Slices share the batch's buffers, and the last is cut short at its end: 600,000 rows
          // go out as 262,144, 262,144 and 75,712.
          KW_TRY(visit_batch(batch->Slice(begin, kPartRows)));
        }
      }
      continue;
    }
    KW_TRY(as_execution(storage::visit_edge_property_columns(root, relation, names, visit_batch)));
  }
  // When no batch was visited the call succeeds without weights, since nothing read could show
  // that the property is unknown.
  if (any_table && !any_column) {
    return fail(
        KwError::validation(format_message("edge weight property {} does not exist", property)));
  }
  return ok();
}

}  // namespace kw::algorithms::detail
