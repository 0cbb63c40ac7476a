#include "api/knowledge/assertion_graph_check.h"

#include <arrow/api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::api {

namespace {

KwError graph_read_failed(const KwError& error) { return KwError::storage(error.message()); }

// Only the one column is decoded; a missing file is an empty table.
Status remove_found_uuids(const std::filesystem::path& file,
                          const std::shared_ptr<arrow::Schema>& schema, std::string_view column,
                          std::set<Uuid>& uuids) {
  auto batches = storage::read_parquet_columns(file, schema, {std::string(column)});
  if (!batches) return fail(graph_read_failed(batches.error()));
  if (!*batches) {
    return fail(KwError::validation("graph has malformed " + std::string(column) + " data"));
  }
  for (const auto& batch : **batches) {
    if (uuids.empty()) break;
    KW_TRY(remove_present_uuids(*batch, column, uuids));
  }
  return ok();
}

Status remove_found_node_uuids(const KnotWright& engine, std::set<Uuid>& uuids) {
  return remove_found_uuids(storage::topology_nodes_path(engine.graph_workspace_path),
                            storage::topology_node_schema(), "node_uuid", uuids);
}

// Every edge file, whatever its relation type or layout.
Status remove_found_edge_uuids(const KnotWright& engine, std::set<Uuid>& uuids) {
  auto files = storage::list_parquet_files(engine.graph_workspace_path,
                                           std::filesystem::path("topology") / "edges");
  if (!files) return fail(graph_read_failed(files.error()));
  std::sort(files->begin(), files->end());
  for (const auto& file : *files) {
    if (uuids.empty()) break;
    KW_TRY(remove_found_uuids(file, storage::topology_edge_schema(), "edge_uuid", uuids));
  }
  return ok();
}

}  // namespace

Status remove_present_uuids(const arrow::RecordBatch& batch, std::string_view column,
                            std::set<Uuid>& uuids) {
  const std::string name(column);
  const auto array = batch.GetColumnByName(name);
  if (array == nullptr || array->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      std::static_pointer_cast<arrow::FixedSizeBinaryArray>(array)->byte_width() != 16) {
    return fail(KwError::validation("graph has malformed " + name + " data"));
  }
  const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*array);
  for (int64_t row = 0; row < values.length() && !uuids.empty(); ++row) {
    if (values.IsNull(row)) {
      return fail(KwError::validation("graph has null " + name + " data"));
    }
    uuids.erase(*Uuid::from_bytes({values.GetValue(row), 16}));
  }
  return ok();
}

Status check_assertion_graph_refs(const KnotWright& engine, std::span<const GraphRefInput> refs) {
  if (refs.empty()) {
    return fail(KwError::validation("assertion requires at least one graph reference"));
  }
  std::set<Uuid> nodes;
  std::set<Uuid> edges;
  for (const auto& ref : refs) {
    if (ref.graph_uuid.is_nil()) return fail(KwError::validation("graph_uuid must not be nil"));
    (ref.graph_kind == knowledge::GraphRefKind::kEdge ? edges : nodes).insert(ref.graph_uuid);
  }
  if (!nodes.empty()) KW_TRY(remove_found_node_uuids(engine, nodes));
  if (!edges.empty()) KW_TRY(remove_found_edge_uuids(engine, edges));
  if (!nodes.empty() || !edges.empty()) {
    return fail(KwError::api(ApiErrorCode::kNotFound, "assertion graph UUID was not found"));
  }
  return ok();
}

}  // namespace kw::api
