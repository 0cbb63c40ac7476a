/*
 * Wraps the engine's in-memory scan so that a plan node carries the file's identity and decoded
 * batches beside the rows. Execution goes straight to the inner scan, and a new limit rebuilds the
 * wrapper around a limited copy of it. The free functions serve the other route: given row
 * positions, they gather those rows from the one decoded batch without running the scan.
 */
#include "storage/catalog/table_scan_exec.h"

#include <arrow/api.h>

#include "contract/error.h"
#include "relational/error.h"
#include "relational/functions/function_util.h"

namespace kw::storage {

namespace rel = relational;

TableFileScanExec::TableFileScanExec(ScannedTable table, std::optional<FileIdentity> identity,
                                     std::shared_ptr<const rel::MemoryExec> scan,
                                     BatchList batches,
                                     std::optional<std::vector<size_t>> projection)
    : BaseExec(scan->schema(), {}, scan->output_partitions()),
      table_(table),
      identity_(std::move(identity)),
      scan_(std::move(scan)),
      batches_(std::move(batches)),
      projection_(std::move(projection)) {}

// The node is built without children, so the argument is ignored and an equal node comes back.
rel::RelResult<rel::ExecPlanPtr> TableFileScanExec::with_new_children(
    std::vector<rel::ExecPlanPtr>) const {
  return std::make_shared<TableFileScanExec>(table_, identity_, scan_, batches_, projection_);
}

rel::RelResult<rel::StreamPtr> TableFileScanExec::execute(size_t partition,
                                                          rel::TaskContextPtr context) const {
  return scan_->execute(partition, std::move(context));
}

rel::ExecPlanPtr TableFileScanExec::with_fetch(std::optional<size_t> limit) const {
  // A null limit passes `identity_` on as it stands, so an identity dropped by an earlier limit
  // does not come back.
  auto limited = std::dynamic_pointer_cast<const rel::MemoryExec>(scan_->with_fetch(limit));
  if (limited == nullptr) return nullptr;
  // Rows cut by a limit are not the whole table any more: no index answers for them.
  return std::make_shared<TableFileScanExec>(table_, limit ? std::nullopt : identity_,
                                             std::move(limited), batches_, projection_);
}

rel::RelResult<std::shared_ptr<arrow::Array>> row_index_array(const std::vector<int64_t>& rows) {
  arrow::Int64Builder builder;
  REL_ARROW_TRY(builder.AppendValues(rows));
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(builder.Finish(&out));
  return out;
}

rel::RelResult<std::shared_ptr<arrow::RecordBatch>> take_scanned_rows(
    const TableFileScanExec& scan, const std::vector<int64_t>& rows) {
  const auto schema = scan.schema();
  // `rows` holds positions within one batch; across several they would be ambiguous.
  if (scan.batches().size() != 1) {
    return rel::rel_fail(rel::EngineError::internal("a keyed table read needs one decoded batch"));
  }
  const auto& batch = *scan.batches()[0];
  KW_ASSIGN_OR_RETURN(auto indices, row_index_array(rows));
  arrow::ArrayVector columns;
  for (int i = 0; i < schema->num_fields(); ++i) {
    // With projection {3, 1}, output column 0 is taken from batch column 3 and output column 1
    // from batch column 1.
    const auto from = static_cast<int>(scan.table_column(static_cast<size_t>(i)));
    KW_ASSIGN_OR_RETURN(auto taken, rel::take(batch.column(from), indices));
    columns.push_back(std::move(taken));
  }
  // The row count is passed on its own, so a projection of no columns still reports the right
  // number of rows.
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(columns));
}

}  // namespace kw::storage
