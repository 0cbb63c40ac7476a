/*
 * Reads committed property tables back into memory, either as whole rows or as one property across
 * the nodes of a table. The whole-row loaders go through `load_rows`, which finds the table's
 * path, decodes its batches and folds repeated entities together. The single-property loaders
 * avoid decoding the other columns: `load_node_property_values` narrows batches after reading
 * them, while `load_node_property_column` asks the Parquet reader for two columns and does its own
 * folding. The latter falls back to the former when the narrow read gives nothing, so both have to
 * keep one rule: a node's last non-null value stands.
 */
#include "storage/properties/property_reads.h"

#include "contract/arrow_status.h"
#include "contract/reserve_more.h"

#include "storage/properties/property_files.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <arrow/api.h>

#include "storage/catalog/parquet_reading.h"
#include "storage/properties/property_decode.h"
#include "storage/properties/property_table.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Readers all see one row per entity (`collapse_property_rows`), so MERGE, SET and the
// whole-table reads agree on an entity's values.
Result<std::vector<PropertyRow>> load_rows(const fs::path& workspace, std::string_view table,
                                           bool edge_table) {
  KW_ASSIGN_OR_RETURN(const fs::path path, edge_table
                                               ? edge_property_table_path(workspace, table)
                                               : node_property_table_path(workspace, table));
  // The staged list is empty, so the read is offered nothing that a write in progress has staged.
  const StagedList none;
  KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(none, path));
  KW_ASSIGN_OR_RETURN(auto rows, edge_table ? decode_edge_property_rows(batches)
                                            : decode_node_property_rows(batches));
  return collapse_property_rows(std::move(rows));
}

}  // namespace

// Decodes the whole table to find one UUID, so the cost follows the size of the table. For many
// entities, one `load_node_property_map` call replaces many such scans.
Result<PropertyMap> load_entity_properties(const fs::path& workspace, std::string_view table,
                                           const EntityUuid& uuid, bool edge_table) {
  KW_ASSIGN_OR_RETURN(auto rows, load_rows(workspace, table, edge_table));
  for (PropertyRow& row : rows) {
    // The first match is enough, because `load_rows` has already folded later rows of the same
    // UUID into it.
    if (row.uuid == uuid) return std::move(row.properties);
  }
  return PropertyMap{};
}

// The names come from the decoded map, so a property whose cell is null for this entity is not
// listed.
Result<std::set<std::string, std::less<>>> load_entity_property_names(const fs::path& workspace,
                                                                      std::string_view table,
                                                                      const EntityUuid& uuid,
                                                                      bool edge_table) {
  KW_ASSIGN_OR_RETURN(const PropertyMap map,
                      load_entity_properties(workspace, table, uuid, edge_table));
  std::set<std::string, std::less<>> names;
  for (const auto& entry : map) names.insert(entry.first);
  return names;
}

Result<std::map<EntityUuid, PropertyMap>> load_node_property_map(const fs::path& workspace,
                                                                 std::string_view table) {
  KW_ASSIGN_OR_RETURN(auto rows, load_rows(workspace, table, false));
  std::map<EntityUuid, PropertyMap> out;
  // UUIDs are unique after the collapse, so no node overwrites another here.
  for (PropertyRow& row : rows) out.insert_or_assign(row.uuid, std::move(row.properties));
  return out;
}

Result<std::map<EntityUuid, PropertyValue>> load_node_property_values(
    const fs::path& workspace, std::string_view table, std::string_view property) {
  KW_ASSIGN_OR_RETURN(const fs::path path, node_property_table_path(workspace, table));
  const StagedList none;
  KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(none, path));
  std::vector<std::shared_ptr<arrow::RecordBatch>> narrowed;
  narrowed.reserve(batches.size());
  for (const auto& batch : batches) {
    const int uuid = batch->schema()->GetFieldIndex(std::string(kNodeUuidColumn));
    const int value = batch->schema()->GetFieldIndex(std::string(property));
    // A batch without the property can add no value and is skipped before its key column matters.
    // A readable table that lacks the property therefore gives an empty map, not an error.
    if (value < 0) continue;
    std::vector<int> keep{value};
    // A batch without the key column is still passed on, with the value column alone, so that
    // `decode_node_property_rows` reports the missing column instead of the nodes silently
    // vanishing.
    if (uuid >= 0) keep.insert(keep.begin(), uuid);
    auto selected = batch->SelectColumns(keep);
    if (!selected.ok()) return fail(from_arrow(selected.status(), &KwError::storage));
    narrowed.push_back(std::move(*selected));
  }
  KW_ASSIGN_OR_RETURN(auto rows, decode_node_property_rows(narrowed));
  std::map<EntityUuid, PropertyValue> out;
  for (PropertyRow& row : collapse_property_rows(std::move(rows))) {
    const auto it = row.properties.find(property);
    // A node whose cells for this property are all null has a row but no entry, and stays out of
    // the result.
    if (it != row.properties.end()) out.insert_or_assign(row.uuid, std::move(it->second));
  }
  return out;
}

Result<std::vector<std::pair<EntityUuid, PropertyValue>>> load_node_property_column(
    const fs::path& workspace, std::string_view table, std::string_view property,
    std::vector<EntityUuid>* repeated) {
  using Out = std::vector<std::pair<EntityUuid, PropertyValue>>;
  KW_ASSIGN_OR_RETURN(const fs::path path, node_property_table_path(workspace, table));
  std::optional<BatchList> columns;
  // Asking for the key column as the property would name one column twice in the narrow read, so
  // that case leaves `columns` empty and takes the whole-table path.
  if (property != kNodeUuidColumn) {
    static const auto no_columns = arrow::schema(arrow::FieldVector{});
    KW_ASSIGN_OR_RETURN(columns, read_parquet_columns(path, no_columns,
                                                      {std::string(kNodeUuidColumn),
                                                       std::string(property)}));
  }
  if (!columns) {
    // A missing file, or one without both columns: the whole-table read gives the answer and
    // the error it always gave.
    KW_ASSIGN_OR_RETURN(auto values, load_node_property_values(workspace, table, property));
    Out out;
    out.reserve(values.size());
    for (auto& [uuid, value] : values) out.emplace_back(uuid, std::move(value));
    return out;
  }
  // Each kept row's node as two words and its place in `out`: sorted, rows of one node lie
  // together in table order.
  struct RowKey {
    uint64_t hi = 0;
    uint64_t lo = 0;
    size_t at = 0;
    // `at` breaks ties, so within one node the first key is its earliest row and the last key its
    // latest. The folding below depends on this, and `std::sort` alone does not keep equal keys in
    // order. The order of the two words follows the machine's byte order, which is enough to bring
    // equal UUIDs together but is no order to show to callers.
    bool operator<(const RowKey& o) const {
      return hi != o.hi ? hi < o.hi : lo != o.lo ? lo < o.lo : at < o.at;
    }
    bool same_node(const RowKey& o) const { return hi == o.hi && lo == o.lo; }
  };
  Out out;
  std::vector<RowKey> rows;
  for (const auto& batch : *columns) {
    const int id = batch->schema()->GetFieldIndex(std::string(kNodeUuidColumn));
    const int at = batch->schema()->GetFieldIndex(std::string(property));
    const auto& id_type = *batch->schema()->field(id)->type();
    // The type is checked before the cast below, and the width before the 16-byte copies, which
    // would otherwise read past a shorter value.
    if (id_type.id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(id_type).byte_width() != 16) {
      return fail(KwError::storage("property file missing " + std::string(kNodeUuidColumn) +
                                   " column"));
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id));
    const arrow::Array& column = *batch->column(at);
    const arrow::Field& field = *batch->schema()->field(at);
    reserve_more(out, static_cast<size_t>(batch->num_rows()));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      // A null cell is an absent property: it leaves a value of an earlier row standing.
      if (column.IsNull(r)) continue;
      KW_ASSIGN_OR_RETURN(PropertyValue value, decode_property_cell(field, column, r));
      EntityUuid uuid{};
      std::memcpy(uuid.data(), uuids.GetValue(r), 16);
      // `out.size()` is taken before the append, so the key names the slot that the value is about
      // to fill.
      RowKey key{0, 0, out.size()};
      std::memcpy(&key.hi, uuid.data(), 8);
      std::memcpy(&key.lo, uuid.data() + 8, 8);
      rows.push_back(key);
      out.emplace_back(uuid, std::move(value));
    }
  }
  // Tables written before rows were kept unique may list a node twice: its last value stands,
  // at the place of its first row.
  if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
  bool any_repeated = false;
  for (size_t i = 1; i < rows.size() && !any_repeated; ++i) {
    any_repeated = rows[i].same_node(rows[i - 1]);
  }
  // With unique nodes the values go back as read, in table order, without a second vector.
  if (!any_repeated) return out;
  std::vector<char> dropped(out.size(), 0);
  // Each pass handles one run of equal nodes, from i up to but not including j. A node with values
  // at places 0, 3 and 5 of `out` forms a run of three: slot 0 takes the value of slot 5, slots 3
  // and 5 are marked as dropped, and the UUID goes into `repeated` once.
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j].same_node(rows[i])) ++j;
    if (j - i > 1) {
      if (repeated) repeated->push_back(out[rows[i].at].first);
      out[rows[i].at].second = std::move(out[rows[j - 1].at].second);
      for (size_t k = i + 1; k < j; ++k) dropped[rows[k].at] = 1;
    }
    i = j;
  }
  // Survivors are taken in the order of `out`, not of the sorted keys, which keeps table order.
  Out kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

}  // namespace kw::storage
