#include "storage/catalog/keyed_reads.h"

#include <algorithm>
#include <string_view>

#include <arrow/api.h>

#include "storage/catalog/decoded_file_cache.h"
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
  // A file already decoded is filtered where it lies instead of being decoded again. Reads that
  // report what they scanned keep their own plan.
  if (observer == nullptr) {
    if (auto decoded = cached_parquet_batches(path)) {
      return filter_batches_by_keys(*decoded, expected_schema, key_column, *keys);
    }
  }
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

namespace {

// The named columns of the batches; a column missing from them fails.
Result<BatchList> select_named(const BatchList& batches, const std::vector<std::string>& names) {
  BatchList out;
  for (const auto& batch : batches) {
    std::vector<int> fields;
    for (const auto& name : names) {
      const int i = batch->schema()->GetFieldIndex(name);
      if (i < 0) return fail(KwError::execution("table has no column " + name));
      fields.push_back(i);
    }
    auto selected = batch->SelectColumns(fields);
    if (!selected.ok()) return fail(KwError::execution(selected.status().ToString()));
    out.push_back(std::move(*selected));
  }
  return out;
}

}  // namespace

Result<BatchList> read_edge_columns(const fs::path& root, std::string_view rel, bool typed,
                                    const std::vector<std::string>& names) {
  if (!(typed && rel == kAnyRelation)) {
    KW_TRY(check_workspace_dirs(root, fs::path("topology") / "edges"));
    if (typed && !is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    const auto path =
        topology_edges_dir(root) /
        ((typed ? std::string(rel) : std::string(kExploratoryStem)) + ".parquet");
    KW_ASSIGN_OR_RETURN(
        auto read, read_parquet_columns(path, typed ? topology_edge_schema()
                                                    : topology_union_edge_schema(), names));
    if (read) return select_named(*read, names);
  }
  KW_ASSIGN_OR_RETURN(const BatchList whole, read_edge_batches(root, rel, typed));
  return select_named(whole, names);
}

Result<BatchList> read_node_columns(const fs::path& root, const std::vector<std::string>& names) {
  KW_TRY(check_workspace_dirs(root, "topology"));
  KW_ASSIGN_OR_RETURN(auto read,
                      read_parquet_columns(topology_nodes_path(root), topology_node_schema(), names));
  if (read) return select_named(*read, names);
  // A file of the layout before "type_ids" is upgraded whole.
  KW_ASSIGN_OR_RETURN(const BatchList whole, read_topology_nodes(root));
  return select_named(whole, names);
}

}  // namespace kw::storage
