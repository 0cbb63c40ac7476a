/*
 * Builds one feature row per projection node from a list property spread over several tables. For
 * each table it finds a node's cell, marks it as readable in place or decodes it, and merges it
 * with what earlier tables recorded; a disagreement is an error unless the table is the untyped
 * fallback. Only the merged cells are turned into doubles and checked for content and equal
 * length. Until then the values stay in the Arrow batches, which therefore have to outlive the
 * merge.
 */
#include "algorithms/projection/vector_projection.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <arrow/api.h>

#include "algorithms/framework/message_format.h"
#include "algorithms/projection/node_property_projection.h"
#include "contract/uuid/uuid.h"
#include "storage/properties/property_decode.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_table.h"

namespace kw::algorithms {

namespace {

// Storage failures reach the caller as execution errors with the storage's own message.
KwError unreadable(const KwError& error) { return KwError::execution(error.message()); }

// One stored cell of the property column.
struct CellRef {
  // Both pointers are borrowed from a record batch. A null column marks a node for which the table
  // holds no value.
  const arrow::Field* field = nullptr;
  const arrow::Array* column = nullptr;
  int64_t row = 0;
};

// A node's value: list columns of int64 or double are read in place; any other stored form
// is decoded into a property value.
struct StoredVector {
  enum class Kind : uint8_t { kAbsent, kDoubles, kIntegers, kDecoded };
  Kind kind = Kind::kAbsent;
  CellRef cell;
  // Filled only for kDecoded; the in-place kinds go through the cell.
  storage::PropertyValue decoded;

  // The cast is unchecked, so this and the three accessors below are valid only for kDoubles and
  // kIntegers, where list_kind has tested the column.
  const arrow::ListArray& list() const {
    return static_cast<const arrow::ListArray&>(*cell.column);
  }
  // Offsets index the item array shared by all rows: with offsets 0, 3, 5, row 1 covers items 3
  // and 4.
  int64_t begin() const { return list().value_offset(cell.row); }
  int64_t end() const { return list().value_offset(cell.row + 1); }
  const arrow::Array& items() const { return *list().values(); }
};

// The declared field and the actual array must agree on both the list type and the item type
// before a cell is read in place. A mismatch, or another item type such as 32-bit floats, goes to
// the decoder.
StoredVector::Kind list_kind(const arrow::Field& field, const arrow::Array& column) {
  using Kind = StoredVector::Kind;
  if (field.type()->id() != arrow::Type::LIST || column.type_id() != arrow::Type::LIST) {
    return Kind::kDecoded;
  }
  const auto item = static_cast<const arrow::ListType&>(*field.type()).value_type()->id();
  if (static_cast<const arrow::ListArray&>(column).values()->type_id() != item) {
    return Kind::kDecoded;
  }
  if (item == arrow::Type::DOUBLE) return Kind::kDoubles;
  if (item == arrow::Type::INT64) return Kind::kIntegers;
  return Kind::kDecoded;
}

Result<StoredVector> stored_vector(const CellRef& cell) {
  StoredVector out;
  out.cell = cell;
  out.kind = list_kind(*cell.field, *cell.column);
  if (out.kind != StoredVector::Kind::kDecoded) return out;
  auto value = storage::decode_property_cell(*cell.field, *cell.column, cell.row);
  if (!value) return fail(unreadable(value.error()));
  // A null member of a mixed-type column is an absent value, as in the whole-table read.
  if (value->is_null()) return StoredVector{};
  out.decoded = std::move(*value);
  return out;
}

// Decodes an in-place list on demand, so that it can be compared with a value that is already
// decoded.
Result<storage::PropertyValue> as_property_value(const StoredVector& v) {
  if (v.kind == StoredVector::Kind::kDecoded) return v.decoded;
  auto value = storage::decode_property_cell(*v.cell.field, *v.cell.column, v.cell.row);
  if (!value) return fail(unreadable(value.error()));
  return value;
}

// The equality of property values: the lists' items pairwise, an integer never equal to a
// float, two empty lists equal whatever their column type.
Result<bool> same_value(const StoredVector& a, const StoredVector& b) {
  using Kind = StoredVector::Kind;
  // An absent value would count as in place here and lead to a null column, so both arguments must
  // be present.
  const bool in_place = a.kind != Kind::kDecoded && b.kind != Kind::kDecoded;
  if (!in_place) {
    KW_ASSIGN_OR_RETURN(const auto left, as_property_value(a));
    KW_ASSIGN_OR_RETURN(const auto right, as_property_value(b));
    return left == right;
  }
  const int64_t length = a.end() - a.begin();
  if (length != b.end() - b.begin()) return false;
  if (length == 0) return true;
  // Integer [1] and double [1.0] therefore differ, although read_row would give the same row for
  // both.
  if (a.kind != b.kind) return false;
  const arrow::Array& x = a.items();
  const arrow::Array& y = b.items();
  for (int64_t i = 0; i < length; ++i) {
    const int64_t s = a.begin() + i;
    const int64_t t = b.begin() + i;
    const bool null_s = x.IsNull(s);
    // Nulls are settled before the values are compared, because the slot under a null holds no
    // meaningful number.
    if (null_s != y.IsNull(t)) return false;
    if (null_s) continue;
    // NaN is unequal to itself, so a NaN at the same place in two compared double lists makes them
    // differ.
    const bool equal =
        a.kind == Kind::kDoubles
            ? static_cast<const arrow::DoubleArray&>(x).Value(s) ==
                  static_cast<const arrow::DoubleArray&>(y).Value(t)
            : static_cast<const arrow::Int64Array&>(x).Value(s) ==
                  static_cast<const arrow::Int64Array&>(y).Value(t);
    if (!equal) return false;
  }
  return true;
}

// The last row holding a non-null value wins within a table, as for every reader of a table
// that holds several rows of one node.
Result<std::vector<CellRef>> latest_cells(
    const AlgorithmProjection& projection,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::string_view property) {
  std::vector<CellRef> latest(projection.nodes.size());
  for (const auto& batch : batches) {
    const auto& schema = *batch->schema();
    const int value_index = schema.GetFieldIndex(std::string(property));
    // Tested before the UUID column, so a batch without the property is skipped whatever its other
    // columns are.
    if (value_index < 0) continue;
    const int uuid_index = schema.GetFieldIndex(std::string(storage::kNodeUuidColumn));
    const auto uuid_type = uuid_index < 0 ? nullptr : schema.field(uuid_index)->type();
    // The array cast and the copy of each row's UUID below rely on this type and width.
    if (uuid_type == nullptr || uuid_type->id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*uuid_type).byte_width() != 16) {
      return fail(KwError::execution("property file missing " +
                                     std::string(storage::kNodeUuidColumn) + " column"));
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(uuid_index));
    const arrow::Array& column = *batch->column(value_index);
    const arrow::Field* field = schema.field(value_index).get();
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      if (column.IsNull(r)) continue;
      UuidBytes uuid;
      std::memcpy(uuid.data(), uuids.GetValue(r), uuid.size());
      const auto position = projection.position_of_uuid(uuid);
      // Rows of nodes outside the projection have no position and are dropped. The cell takes
      // addresses inside the batch, not a share in it, so the caller must keep the batches.
      if (position) latest[*position] = {field, &column, r};
    }
  }
  return latest;
}

// read_row knows neither the node nor the property name; build_vector_projection turns each code
// into a message with both.
enum class RowFault : uint8_t { kNone, kNotList, kEmpty, kNotExact };

// The node's numbers, or the first fault in check order.
RowFault read_row(const StoredVector& v, std::vector<double>& row) {
  using Kind = StoredVector::Kind;
  if (v.kind == Kind::kDecoded) {
    // Only a decoded value can turn out not to be a list; the in-place kinds were established as
    // lists by list_kind.
    const auto* list = std::get_if<storage::ListValue>(&v.decoded.value);
    if (list == nullptr) return RowFault::kNotList;
    if (list->items.empty()) return RowFault::kEmpty;
    row.resize(list->items.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const auto number = exact_feature_number(list->items[i]);
      if (!number) return RowFault::kNotExact;
      row[i] = *number;
    }
    return RowFault::kNone;
  }
  const int64_t begin = v.begin();
  const int64_t length = v.end() - begin;
  if (length == 0) return RowFault::kEmpty;
  const arrow::Array& items = v.items();
  // The count covers the items of all rows, so a nonzero count still needs the test per item,
  // while zero spares it.
  const bool has_nulls = items.null_count() > 0;
  row.resize(static_cast<size_t>(length));
  if (v.kind == Kind::kDoubles) {
    // raw_values already includes the item array's own offset, so only the row's start is added.
    const double* values = static_cast<const arrow::DoubleArray&>(items).raw_values() + begin;
    for (int64_t i = 0; i < length; ++i) {
      if ((has_nulls && items.IsNull(begin + i)) || !std::isfinite(values[i])) {
        return RowFault::kNotExact;
      }
      row[i] = values[i];
    }
    return RowFault::kNone;
  }
  const int64_t* values = static_cast<const arrow::Int64Array&>(items).raw_values() + begin;
  for (int64_t i = 0; i < length; ++i) {
    // The limits are inclusive: the constant and its negative pass, one step beyond is refused.
    // The test comes before the conversion because a double cannot hold every int64 exactly.
    if ((has_nulls && items.IsNull(begin + i)) || values[i] > kExactFeatureInteger ||
        values[i] < -kExactFeatureInteger) {
      return RowFault::kNotExact;
    }
    row[i] = static_cast<double>(values[i]);
  }
  return RowFault::kNone;
}

}  // namespace

Status build_vector_projection(AlgorithmProjection& projection,
                               const std::filesystem::path& workspace,
                               const std::vector<std::string>& tables, std::string_view property) {
  const uint64_t n = projection.nodes.size();
  // An empty projection succeeds without reading any table and keeps its present features.
  if (n == 0) return ok();
  if (n > kMaxVectorNodes) {
    return fail(projection_invalid(
        format_message("vector clustering selects {} nodes; limit is {}", n, kMaxVectorNodes)));
  }
  // The recorded cells point into these batches.
  std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> kept;
  kept.reserve(tables.size());
  std::vector<StoredVector> recorded(n);
  for (const auto& table : tables) {
    const auto path = storage::node_property_table_path(workspace, table);
    if (!path) return fail(unreadable(path.error()));
    const storage::StagedList none;
    auto batches = storage::read_property_table(none, *path);
    if (!batches) return fail(unreadable(batches.error()));
    // Stored before the cells are taken, so their pointers refer to batches that live until this
    // function returns.
    kept.push_back(std::move(*batches));
    KW_ASSIGN_OR_RETURN(const auto latest, latest_cells(projection, kept.back(), property));
    // The whole table is converted before merging, so a cell that fails to decode is reported
    // ahead of any conflict in that table.
    std::vector<StoredVector> found(n);
    for (uint64_t p = 0; p < n; ++p) {
      if (latest[p].column == nullptr) continue;
      KW_ASSIGN_OR_RETURN(found[p], stored_vector(latest[p]));
    }
    // "_untyped" after a label's table holds what nodes stored before an ontology kept: the
    // label's value, written later, stands where both hold one.
    const bool fallback = table == storage::kUntypedTableKey && &table != &tables.front();
    // The lowest UUID among this table's conflicts is the one reported.
    std::optional<uint64_t> conflict;
    for (uint64_t p = 0; p < n; ++p) {
      if (found[p].kind == StoredVector::Kind::kAbsent) continue;
      if (recorded[p].kind == StoredVector::Kind::kAbsent) {
        recorded[p] = std::move(found[p]);
        continue;
      }
      // The fallback has already filled nodes without a value above. If a label's table gives [1,
      // 2] and the fallback [3, 4], [1, 2] stays.
      if (fallback) continue;
      KW_ASSIGN_OR_RETURN(const bool same, same_value(recorded[p], found[p]));
      if (!same && (!conflict || projection.node_uuids[p] < projection.node_uuids[*conflict])) {
        conflict = p;
      }
    }
    // Raised after the table's full scan, since the lowest UUID may sit at a later position.
    // Conflicts in later tables are then not looked for.
    if (conflict) {
      return fail(projection_invalid(
          format_message("node {} has conflicting vector property {}",
                         node_uuid_text(projection.node_uuids[*conflict]), property)));
    }
  }
  std::vector<std::vector<double>> features(n);
  uint64_t dimension = 0;
  for (uint64_t p = 0; p < n; ++p) {
    const UuidBytes& uuid = projection.node_uuids[p];
    const auto node_error = [&](std::string_view ending) {
      return fail(projection_invalid(
          format_message("node {} vector property {} {}", node_uuid_text(uuid), property, ending)));
    };
    // From here on the first faulty node by position is reported, not the one with the lowest
    // UUID.
    if (recorded[p].kind == StoredVector::Kind::kAbsent) {
      return fail(projection_invalid(
          format_message("node {} is missing vector property {}", node_uuid_text(uuid), property)));
    }
    std::vector<double>& row = features[p];
    switch (read_row(recorded[p], row)) {
      case RowFault::kNotList: return node_error("must be a numeric list");
      case RowFault::kEmpty: return node_error("must not be empty");
      case RowFault::kNotExact: return node_error("must contain only finite numeric values");
      case RowFault::kNone: break;
    }
    // The first node's length binds all others, so the total size can be checked before the
    // remaining rows are built: 1,000 nodes of 384 numbers need 384,000 cells.
    if (p == 0) {
      dimension = row.size();
      uint64_t cells = 0;
      // A wrapped product could slip under the limit below, so overflow is tested first.
      if (__builtin_mul_overflow(n, dimension, &cells)) {
        return fail(projection_invalid("vector feature-cell count overflows usize"));
      }
      if (cells > kMaxFeatureCells) {
        return fail(projection_invalid(format_message(
            "vector clustering requires {} feature cells; limit is {}", cells, kMaxFeatureCells)));
      }
    } else if (row.size() != dimension) {
      return fail(projection_invalid(
          format_message("node {} vector property {} has dimension {}; expected {}",
                         node_uuid_text(uuid), property, row.size(), dimension)));
    }
  }
  // The rows are moved in after the last check, so an error return leaves the earlier features in
  // place.
  projection.features = std::move(features);
  return ok();
}

}  // namespace kw::algorithms
