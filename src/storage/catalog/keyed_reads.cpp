#include "storage/catalog/keyed_reads.h"

#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace fs = std::filesystem;

Result<BatchList> read_rows_by_keys(const fs::path& path,
                                    const std::shared_ptr<arrow::Schema>& expected_schema,
                                    const std::string& key_column,
                                    const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                    const std::shared_ptr<ScanObserver>& observer) {
  if (keys == nullptr || keys->empty()) return BatchList{empty_batch(expected_schema)};
  KW_ASSIGN_OR_RETURN(const FileProbe probe, probe_file(path));
  if (probe == FileProbe::kMissing) return BatchList{empty_batch(expected_schema)};
  return filtered_read(path, expected_schema, key_column, keys, kind, observer, true);
}

Result<BatchList> read_edges_by_ids(const fs::path& root, std::string_view rel, bool typed,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer) {
  if (typed && rel == kAnyRelation) return read_union_edges(root, keys, observer);
  KW_TRY(check_workspace_dirs(root, fs::path("topology") / "edges"));
  if (typed) {
    if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    return read_rows_by_keys(topology_edges_dir(root) / (std::string(rel) + ".parquet"),
                             topology_edge_schema(), "edge_id", keys, KeyKind::kEdge, observer);
  }
  return read_rows_by_keys(topology_edges_dir(root) / "_exploratory.parquet",
                           topology_union_edge_schema(), "edge_id", keys, KeyKind::kEdge,
                           observer);
}

Result<BatchList> read_nodes_by_ids(const fs::path& root,
                                    const std::shared_ptr<const KeySet>& keys,
                                    const std::shared_ptr<ScanObserver>& observer) {
  KW_ASSIGN_OR_RETURN(const BatchList batches,
                      read_rows_by_keys(topology_nodes_path(root), topology_node_schema(),
                                        "node_id", keys, KeyKind::kNode, observer));
  return upgrade_node_batches(batches);
}

}  // namespace kw::storage
