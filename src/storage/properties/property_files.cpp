/*
 * Forms the paths of property tables and stages built tables as Parquet files in a write's staged
 * list. Keys are checked as plain file stems before they become part of a path.
 * stage_property_table only bundles its arguments for write_property_table, which validates the
 * batch before staging it.
 */
#include "storage/properties/property_files.h"

#include "contract/arrow_status.h"

#include <arrow/api.h>

#include "storage/topology/file_stem.h"

namespace kw::storage {

namespace fs = std::filesystem;

Result<fs::path> node_property_table_path(const fs::path& workspace, std::string_view key) {
  KW_TRY(require_plain_file_stem(key));
  return workspace / kNodePropertyDir / (std::string(key) + ".parquet");
}

Result<fs::path> edge_property_table_path(const fs::path& workspace, std::string_view key) {
  KW_TRY(require_plain_file_stem(key));
  return workspace / kEdgePropertyDir / (std::string(key) + ".parquet");
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_property_table(
    const StagedList& staged, const fs::path& target) {
  return read_staged_table_batches(staged, target);
}

Status write_property_table(StagedList& staged, const fs::path& workspace,
                            std::string_view directory, std::string_view key,
                            const PropertyTableColumns& table) {
  // The target below is formed from the given directory, not by the path functions above, so the
  // key needs its own check here.
  KW_TRY(require_plain_file_stem(key));
  // The first column sets the row count for the whole batch; a table without columns counts as
  // zero rows.
  const int64_t rows = table.columns.empty() ? 0 : table.columns.front()->length();
  auto batch = arrow::RecordBatch::Make(table.schema, rows, table.columns);
  // Make takes the count and columns as given; Validate catches a column of another length, say 2
  // rows beside 3, or of a type the schema does not declare, before anything is staged.
  if (auto valid = batch->Validate(); !valid.ok()) return fail(from_arrow(valid, &KwError::storage));
  const fs::path target = workspace / directory / (std::string(key) + ".parquet");
  const std::shared_ptr<arrow::RecordBatch> batches[] = {std::move(batch)};
  return stage_table_file(staged, target, table.schema, batches);
}

Status stage_property_table(StagedList& staged, const fs::path& workspace,
                            std::string_view directory, std::string_view name,
                            const std::shared_ptr<arrow::Schema>& schema,
                            const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  return write_property_table(staged, workspace, directory, name, PropertyTableColumns{schema, columns});
}

}  // namespace kw::storage
