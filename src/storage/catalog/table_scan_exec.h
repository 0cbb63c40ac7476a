// The scan of one graph table file, as the engine's in-memory scan serves it, that also says
// which file it read and as what identity, so that rules can answer a selective read through an
// index kept with the decoded file.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "relational/physical/operators.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

enum class ScannedTable : uint8_t { kNodes, kNodeProperties };

class TableFileScanExec final : public relational::BaseExec {
 public:
  // `identity`: the file's identity when it was the same before and after the read (else none:
  // no index may be taken for these rows).
  TableFileScanExec(ScannedTable table, std::optional<FileIdentity> identity,
                    std::shared_ptr<const relational::MemoryExec> scan, BatchList batches,
                    std::optional<std::vector<size_t>> projection);

  // The same operator as the in-memory scan for EXPLAIN and every reader of plans.
  std::string name() const override { return scan_->name(); }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override {
    return scan_->explain_line(format);
  }
  std::optional<size_t> fetch() const override { return scan_->fetch(); }
  relational::ExecPlanPtr with_fetch(std::optional<size_t> limit) const override;

  ScannedTable table() const { return table_; }
  const std::optional<FileIdentity>& identity() const { return identity_; }
  // The table's columns as read (every column, or those the projection asked for, in table
  // order); one batch when the file decoded to one.
  const BatchList& batches() const { return batches_; }
  // The column of `batches()` of output column `i`.
  size_t table_column(size_t i) const { return projection_ ? (*projection_)[i] : i; }
  const std::optional<std::vector<size_t>>& projection() const { return projection_; }

 private:
  ScannedTable table_;
  std::optional<FileIdentity> identity_;
  std::shared_ptr<const relational::MemoryExec> scan_;
  BatchList batches_;
  std::optional<std::vector<size_t>> projection_;
};

// Row positions as the Int64 index array that Arrow's take reads.
relational::RelResult<std::shared_ptr<arrow::Array>> row_index_array(
    const std::vector<int64_t>& rows);

// `batch` restricted to `rows` (ascending positions) and to the projected columns of `scan`,
// with the scan's output schema.
relational::RelResult<std::shared_ptr<arrow::RecordBatch>> take_scanned_rows(
    const TableFileScanExec& scan, const std::vector<int64_t>& rows);

}  // namespace kw::storage
