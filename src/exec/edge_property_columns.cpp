/*
 * Loads the property tables that a relation name covers and joins them to the requested edges by
 * their 16-byte uuid. An index gives each uuid one table and row, and from it each table gets a
 * selection as long as the edge list, null where the edge lives elsewhere. Each requested field is
 * then taken from the tables through these selections and merged into one column, so value i
 * belongs to edge i.
 */
#include "exec/edge_property_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <unordered_map>

#include "plan/edge_property_names.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function_util.h"
#include "storage/catalog/topology_reads.h"

namespace kw::exec {

namespace rl = relational;

Result<std::vector<ArrayPtr>> read_edge_property_columns(
    std::string_view rel_type_name, const std::filesystem::path& root,
    const arrow::FieldVector& fields, const std::vector<storage::EntityUuid>& edge_uuids) {
  std::vector<ArrayPtr> out;
  if (fields.empty()) return out;
  std::vector<std::string> types;
  if (rel_type_name == storage::kAnyRelation) {
    KW_ASSIGN_OR_RETURN(types, storage::list_edge_property_tables(root));
  } else {
    types.emplace_back(rel_type_name);
  }
  // The same order the plan's columns were typed in, so a mixed-kind column gets the same type.
  std::sort(types.begin(), types.end());
  BatchVector tables;
  for (const auto& type : types) {
    auto batches = storage::read_edge_property_file(root, type);
    if (!batches) return fail(batches.error());
    // A type without batches is skipped, so from here on a table index counts loaded tables and is
    // not a position in `types`.
    if (batches->empty()) continue;
    KW_ASSIGN_OR_RETURN(auto table, concat_or_empty((*batches)[0]->schema(), *batches));
    tables.push_back(std::move(table));
  }
  std::unordered_map<storage::EntityUuid, std::pair<size_t, uint32_t>, storage::UuidHasher> index;
  for (size_t t = 0; t < tables.size(); ++t) {
    const auto column = tables[t]->GetColumnByName("edge_uuid");
    // The width has to be checked before the cast, since 16 bytes per row are copied below.
    if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
      return fail(KwError::execution(
          "edge-property file missing a FixedSizeBinary(16) edge_uuid column"));
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    for (int64_t row = 0; row < uuids.length(); ++row) {
      if (uuids.IsNull(row)) {
        return fail(KwError::execution("edge-property file has a null edge_uuid at row " +
                                       std::to_string(row)));
      }
      // Rows are kept as 32-bit numbers because the selections are UInt32 arrays.
      if (row > 0xFFFFFFFFll) {
        return fail(KwError::execution("edge-property row " + std::to_string(row) +
                                       " exceeds u32"));
      }
      storage::EntityUuid key{};
      std::copy_n(uuids.GetValue(row), 16, key.begin());
      // try_emplace keeps the first entry, so a uuid found twice belongs to the first table in
      // name order and, within a table, to its earliest row.
      index.try_emplace(key, t, static_cast<uint32_t>(row));
    }
  }
  // With one edge in row 4 of table A and the next in row 0 of table B, A's selection is [4, null]
  // and B's is [null, 0].
  std::vector<ArrayPtr> selections;
  for (size_t t = 0; t < tables.size(); ++t) {
    arrow::UInt32Builder builder;
    for (const auto& uuid : edge_uuids) {
      const auto it = index.find(uuid);
      const auto st = it != index.end() && it->second.first == t
                          ? builder.Append(it->second.second)
                          : builder.AppendNull();
      if (!st.ok()) return fail(execution_error(st));
    }
    ArrayPtr selection;
    if (auto st = builder.Finish(&selection); !st.ok()) return fail(execution_error(st));
    selections.push_back(std::move(selection));
  }
  const auto n = static_cast<int64_t>(edge_uuids.size());
  for (const auto& field : fields) {
    // Starting from nulls leaves a property that no table holds as a null column of the planned
    // type and full length.
    KW_ASSIGN_OR_RETURN(auto nulls, as_execution(rl::null_datum(field->type(), n)));
    ArrayPtr current = nulls.make_array();
    const std::string column_name = plan::edge_property_name(field->name());
    // Relationship types that hold the property with different kinds meet in one column of
    // mixed kinds, which is the type the plan gave the column.
    std::vector<std::shared_ptr<arrow::DataType>> kinds;
    for (const auto& table : tables) {
      if (const auto column = table->GetColumnByName(column_name)) kinds.push_back(column->type());
    }
    const auto shape = rel::mixed_shape(kinds);
    // Conversion is needed only when two or more tables hold the property and the plan typed the
    // field as their combined kind.
    const bool mixed = kinds.size() > 1 && shape.type->Equals(*field->type());
    for (size_t t = 0; t < tables.size(); ++t) {
      const auto column = tables[t]->GetColumnByName(column_name);
      if (column == nullptr) continue;
      KW_ASSIGN_OR_RETURN(auto selected, as_execution(rl::take(column, selections[t])));
      // This must come before the merge, as coalesce needs its inputs in one common type.
      if (mixed) {
        KW_ASSIGN_OR_RETURN(selected, as_execution(rel::to_mixed_type(shape, selected)));
      }
      if (tables.size() == 1) {
        current = selected;
        continue;
      }
      // Each edge selects from at most one table, so at most one side is non-null in a row and the
      // order of the arguments does not affect the result.
      KW_ASSIGN_OR_RETURN(auto merged,
                          as_execution(rl::call_arrow("coalesce", {selected, current})));
      current = merged.make_array();
    }
    out.push_back(std::move(current));
  }
  return out;
}

}  // namespace kw::exec
