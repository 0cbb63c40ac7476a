/*
 * Writes to a target graph the part of a source runtime catalog that the target's own tables use.
 * It first gathers the node type ids, relation names and property names found in the target, then
 * marks matching catalog rows, and finally adds rows that share a name with the owner of a kept
 * property. The target's topology and property tables must be in place before the projection runs,
 * since the selection is drawn from them.
 */
#include "storage/topology/runtime_catalog_projection.h"

#include <set>
#include <string>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "ir/runtime_catalog.h"
#include "storage/catalog/parquet_io.h"
#include "storage/project/storage_errors.h"
#include "storage/topology/graph_projection_inputs.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Needs at least one batch, because the schema comes from the first; the caller checks for that.
// Batches without rows still give a batch with that schema.
Result<std::shared_ptr<arrow::RecordBatch>> combine(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto table = arrow::Table::FromRecordBatches(batches.front()->schema(), batches);
  if (!table.ok()) return fail(storage_error_from_arrow(table.status()));
  auto batch = (*table)->CombineChunksToBatch();
  if (!batch.ok()) return fail(storage_error_from_arrow(batch.status()));
  return *batch;
}

Status collect_node_type_ids(const fs::path& target, std::set<uint32_t>& ids) {
  const fs::path nodes = target / "topology" / "nodes.parquet";
  KW_ASSIGN_OR_RETURN(const bool exists, table_file_exists(nodes));
  // Without a node table the set stays empty, so no entity type is kept for its id.
  if (!exists) return ok();
  KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(nodes));
  for (const auto& batch : batches) {
    // Both columns are optional and both feed the set: type_id 3 beside type_ids [3, 7] adds 3 and
    // 7. A column that is present with the wrong type is an error, since the cast below would
    // misread it.
    if (const auto type_id = batch->GetColumnByName("type_id")) {
      if (type_id->type_id() != arrow::Type::UINT32) {
        return fail(KwError::validation("node type_id is not UInt32"));
      }
      const auto& values = static_cast<const arrow::UInt32Array&>(*type_id);
      for (int64_t i = 0; i < values.length(); ++i) {
        if (values.IsValid(i)) ids.insert(values.Value(i));
      }
    }
    if (const auto type_ids = batch->GetColumnByName("type_ids")) {
      if (type_ids->type_id() != arrow::Type::LIST) {
        return fail(KwError::validation("node type_ids is not List"));
      }
      const auto& lists = static_cast<const arrow::ListArray&>(*type_ids);
      for (int64_t i = 0; i < lists.length(); ++i) {
        if (lists.IsNull(i)) continue;
        // The slice covers just this row's items, so values under a null list are not picked up.
        const auto items = lists.value_slice(i);
        if (items->type_id() != arrow::Type::UINT32) {
          return fail(KwError::validation("node type_ids values are not UInt32"));
        }
        const auto& values = static_cast<const arrow::UInt32Array&>(*items);
        for (int64_t k = 0; k < values.length(); ++k) {
          if (values.IsValid(k)) ids.insert(values.Value(k));
        }
      }
    }
  }
  return ok();
}

Status collect_relation_types(const fs::path& target, std::set<std::string>& names) {
  KW_ASSIGN_OR_RETURN(const auto files, list_graph_parquet_files(target / "topology" / "edges"));
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    if (stem.empty()) return fail(KwError::validation("graph parquet path has no UTF-8 stem"));
    // The file name itself counts as a relation type, even when the file has no rows:
    // KNOWS.parquet adds KNOWS. The _exploratory file adds only the names found in its
    // rel_type_name column.
    if (stem != "_exploratory") names.insert(stem);
    KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(file));
    for (const auto& batch : batches) {
      const auto column = batch->GetColumnByName("rel_type_name");
      if (!column) continue;
      if (column->type_id() != arrow::Type::STRING) {
        return fail(KwError::validation("edge rel_type_name is not Utf8"));
      }
      const auto& values = static_cast<const arrow::StringArray&>(*column);
      for (int64_t i = 0; i < values.length(); ++i) {
        if (values.IsValid(i)) names.insert(std::string(values.GetView(i)));
      }
    }
  }
  return ok();
}

Status collect_property_names(const fs::path& target, std::set<std::string>& names) {
  for (const char* dir : {"properties", "edge_properties"}) {
    KW_ASSIGN_OR_RETURN(const auto files, list_graph_parquet_files(target / dir));
    for (const fs::path& file : files) {
      KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(file));
      const bool has_rows = std::any_of(batches.begin(), batches.end(),
                                        [](const auto& b) { return b->num_rows() > 0; });
      // A table without rows adds no names. This also guards the front() below, as an empty batch
      // list has no rows either.
      if (!has_rows) continue;
      // Names come from the schema, not the cells, so a column that is entirely null still counts
      // as used.
      for (const auto& field : batches.front()->schema()->fields()) {
        const std::string& name = field->name();
        if (name == "node_id" || name == "edge_id" || name == "node_uuid" || name == "edge_uuid") {
          continue;
        }
        names.insert(name);
      }
    }
  }
  return ok();
}

}  // namespace

// A missing column and one of another type give the same error. The type check is what makes the
// static cast valid.
Result<std::shared_ptr<arrow::StringArray>> runtime_catalog_utf8_column(
    const arrow::RecordBatch& batch, std::string_view name) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (!column || column->type_id() != arrow::Type::STRING) {
    return fail(KwError::validation("runtime catalog " + std::string(name) + " is not Utf8"));
  }
  return std::static_pointer_cast<arrow::StringArray>(column);
}

Status project_runtime_catalog(const fs::path& source, const fs::path& target) {
  const fs::path source_file = source / "topology" / "runtime_catalog.parquet";
  KW_ASSIGN_OR_RETURN(const bool exists, table_file_exists(source_file));
  // With no source catalog this succeeds without writing anything, and the target is left as it
  // was.
  if (!exists) return ok();
  KW_ASSIGN_OR_RETURN(const auto batches, read_graph_parquet(source_file));
  if (batches.empty()) return fail(KwError::validation("runtime catalog has no schema"));
  KW_ASSIGN_OR_RETURN(const auto stored, combine(batches));
  KW_ASSIGN_OR_RETURN(const ir::RuntimeCatalog catalog,
                      ir::RuntimeCatalog::from_record_batch(*stored));
  // Everything below, the row indices included, refers to this re-emitted batch and not to the
  // stored one.
  const std::shared_ptr<arrow::RecordBatch> batch = catalog.to_record_batch();

  std::set<uint32_t> node_type_ids;
  std::set<std::string> relation_types;
  std::set<std::string> property_names;
  KW_TRY(collect_node_type_ids(target, node_type_ids));
  KW_TRY(collect_relation_types(target, relation_types));
  KW_TRY(collect_property_names(target, property_names));

  KW_ASSIGN_OR_RETURN(const auto kinds, runtime_catalog_utf8_column(*batch, "entry_kind"));
  KW_ASSIGN_OR_RETURN(const auto names, runtime_catalog_utf8_column(*batch, "name"));
  const auto runtime_id = batch->GetColumnByName("runtime_id");
  if (!runtime_id || runtime_id->type_id() != arrow::Type::UINT32) {
    return fail(KwError::validation("runtime catalog runtime_id is not UInt32"));
  }
  const auto& ids = static_cast<const arrow::UInt32Array&>(*runtime_id);
  KW_ASSIGN_OR_RETURN(const auto owners, runtime_catalog_utf8_column(*batch, "owner_label"));

  const int64_t rows = batch->num_rows();
  // Entity types are matched by runtime id, because node rows carry ids, while relation types and
  // properties are matched by name.
  const auto is_label = [&](int64_t i) {
    return kinds->GetView(i) == "entity_type" && node_type_ids.contains(ids.Value(i));
  };
  std::set<std::string> owner_names;
  for (int64_t i = 0; i < rows; ++i) {
    if (is_label(i)) owner_names.insert(std::string(names->GetView(i)));
  }
  owner_names.insert(relation_types.begin(), relation_types.end());

  std::vector<bool> selected(static_cast<size_t>(rows), false);
  // Filled during the first pass and read in the second, since an owner's row may come before the
  // property that needs it.
  std::set<std::string> selected_owners;
  for (int64_t i = 0; i < rows; ++i) {
    const std::string_view kind = kinds->GetView(i);
    const std::string name(names->GetView(i));
    if (is_label(i) || (kind == "relation_type" && relation_types.contains(name))) {
      // A property needs more than a name in use: its owner must be in use too, or be null. If
      // name is a column in the target, a row owned by Person is kept only when Person is among
      // the owner names.
      selected[static_cast<size_t>(i)] = true;
    } else if (kind == "property" && property_names.contains(name)) {
      if (owners->IsNull(i)) {
        selected[static_cast<size_t>(i)] = true;
      } else if (const std::string owner(owners->GetView(i)); owner_names.contains(owner)) {
        selected[static_cast<size_t>(i)] = true;
        selected_owners.insert(owner);
      }
    }
  }
  arrow::UInt32Builder indices;
  for (int64_t i = 0; i < rows; ++i) {
    const std::string_view kind = kinds->GetView(i);
    // The owner label is a bare name, so rows of either kind that carry it are kept. If KNOWS is a
    // used relation owning a kept property, an entity_type row also named KNOWS stays, even when
    // no node has its id.
    const bool owner_row = (kind == "entity_type" || kind == "relation_type") &&
                           selected_owners.contains(std::string(names->GetView(i)));
    if (!selected[static_cast<size_t>(i)] && !owner_row) continue;
    // Indices are 32-bit; row 4294967295 still fits and the next one is refused instead of
    // wrapping to 0.
    if (i > static_cast<int64_t>(UINT32_MAX)) {
      return fail(KwError::validation("runtime catalog row index exceeds UInt32"));
    }
    if (auto s = indices.Append(static_cast<uint32_t>(i)); !s.ok())
      return fail(storage_error_from_arrow(s));
  }
  std::shared_ptr<arrow::Array> index_array;
  if (auto s = indices.Finish(&index_array); !s.ok()) return fail(storage_error_from_arrow(s));
  // Take is run through Arrow's compute functions, so this has to succeed first.
  KW_TRY(ensure_compute());
  auto taken = arrow::compute::Take(batch, index_array);
  if (!taken.ok()) return fail(storage_error_from_arrow(taken.status()));
  // The indices were appended in ascending order, so kept rows keep their catalog order. If none
  // was selected, a catalog with the schema and zero rows is written.
  return write_graph_parquet(target / "topology" / "runtime_catalog.parquet",
                             taken->record_batch());
}

}  // namespace kw::storage
