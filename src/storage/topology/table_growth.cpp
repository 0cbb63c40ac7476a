#include "storage/topology/table_growth.h"

#include <arrow/api.h>

#include "storage/project/recovery/legacy_node_upgrade.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_identities.h"
#include "storage/properties/property_updates.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/topology_builder.h"

namespace kw::storage {

namespace fs = std::filesystem;

Status stage_grown_topology_table(StagedList& staged, const fs::path& target,
                                  const std::shared_ptr<arrow::Schema>& schema,
                                  std::shared_ptr<arrow::RecordBatch> batch, bool node_table) {
  // The usual case: the new rows become a row group behind the stored ones, which are neither
  // decoded nor encoded again.
  const std::shared_ptr<arrow::RecordBatch> added[] = {
      arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns())};
  const auto staged_before = staged_path_of(staged, target);
  const fs::path grown_from = staged_before ? *staged_before : target;
  // Read before the append, which removes an earlier staged copy it grows.
  uint64_t stored_max = 0;
  if (node_table) {
    KW_ASSIGN_OR_RETURN(stored_max, table_column_max(grown_from, "node_id"));
  }
  KW_ASSIGN_OR_RETURN(const bool appended, stage_appended_rows(staged, target, schema, added));
  if (appended) {
    // The next write opens the table for its largest node id: it is known here without a read.
    if (const auto grown = staged_path_of(staged, target); grown && node_table) {
      KW_TRY(keep_grown_column_max(stored_max, *grown, target, "node_id", added[0]));
    }
    return ok();
  }
  KW_ASSIGN_OR_RETURN(auto stored, read_staged_table(staged, target));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (stored) {
    std::shared_ptr<arrow::RecordBatch> current = std::move(*stored);
    if (node_table) {
      KW_ASSIGN_OR_RETURN(current, upgrade_legacy_node_batch(current));
    }
    batches.push_back(std::move(current));
  }
  // Written as the stored batch and the new one: the writer cuts the row groups across them,
  // so the whole table is never copied into one batch first.
  for (const auto& part : batches) {
    if (!part->schema()->Equals(*schema, false)) {
      return fail(KwError::storage("topology table " + target.string() +
                                   " does not have the expected columns"));
    }
  }
  batches.push_back(arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns()));
  batch.reset();
  return stage_table_file(staged, target, schema, batches);
}

KnownIdentities known_property_identities(const StagedList& staged, const fs::path& target) {
  const auto staged_temp = staged_path_of(staged, target);
  const auto stamp = table_file_stamp(staged_temp ? *staged_temp : target);
  return stamp ? PropertyIdentityCache::shared().find(target, *stamp) : KnownIdentities{};
}

Status stage_grown_property_table(StagedList& staged, const fs::path& root, bool edge,
                                  std::string_view key, const fs::path& target,
                                  std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
                                  PropertyAppend append) {
  // When the table keeps its columns, only the new rows are encoded, as one more row group.
  const int64_t rows = append.tail.empty() ? 0 : append.tail.front()->length();
  const std::shared_ptr<arrow::RecordBatch> added[] = {
      arrow::RecordBatch::Make(append.schema, rows, append.tail)};
  KW_ASSIGN_OR_RETURN(const bool grown, stage_appended_rows(staged, target, append.schema, added));
  if (!grown) {
    // Written whole, as the stored batches and the new rows: the writer cuts the row groups
    // across them, so the table is never copied into one batch first.
    KW_TRY(require_plain_file_stem(key));
    KW_ASSIGN_OR_RETURN(const auto batches, appended_batches(append, stored));
    KW_TRY(stage_table_file(staged, root / (edge ? kEdgePropertyDir : kNodePropertyDir) /
                                        (std::string(key) + ".parquet"),
                            append.schema, batches));
  }
  KnownIdentities learnt{std::move(append.identities), append.ascending};
  if (const auto written = staged_path_of(staged, target); written && !learnt.empty()) {
    if (const auto written_stamp = table_file_stamp(*written)) {
      PropertyIdentityCache::shared().keep(target, *written_stamp, std::move(learnt));
    }
  }
  return ok();
}

}  // namespace kw::storage
