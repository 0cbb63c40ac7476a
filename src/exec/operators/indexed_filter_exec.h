// A filter over a node property table whose predicate bounds one column by constants: the rows
// the bounds admit are found through an index kept with the decoded file, and the whole
// predicate is then evaluated on those rows only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relational/physical/operators.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/table_scan_exec.h"

namespace kw::exec {

// The bounds a predicate's conjuncts put on one column (`column op constant`, each false or null
// where the column is null), or the list of values it is one of (`column IN [constants]`). The
// constants are the plan's own literals, read when it runs: a kept plan's next values are theirs.
struct ColumnBounds {
  size_t column = 0;
  std::optional<storage::ValueBound> lower;
  std::optional<storage::ValueBound> upper;
  std::shared_ptr<arrow::Scalar> among;
};

// The bounds on the first column in [first, end) that some conjunct of `predicate` bounds,
// with those of the other conjuncts on that column; none when no conjunct bounds one.
std::optional<ColumnBounds> predicate_bounds(const relational::PhysicalExprPtr& predicate,
                                             size_t first, size_t end);

class IndexedFilterExec final : public relational::BaseExec {
 public:
  // The filter answered through an index when its predicate has a conjunct comparing one
  // column of a property table scan with a constant; none otherwise.
  static std::optional<relational::ExecPlanPtr> try_make(const relational::FilterExec& filter);

  // Without a predicate the operator gives the rows the bounds admit, or every row when the
  // index cannot tell them: a filter above must then check the bounds.
  IndexedFilterExec(std::optional<relational::PhysicalExprPtr> predicate,
                    std::shared_ptr<const storage::TableFileScanExec> scan, ColumnBounds bounds);
  std::string name() const override { return "IndexedFilterExec"; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  bool maintains_input_order() const override { return true; }

 private:
  // The rows the bounds admit, ascending; none when the index cannot answer them (the filter
  // then reads every row).
  std::optional<std::vector<int64_t>> candidate_rows() const;

  std::optional<relational::PhysicalExprPtr> predicate_;
  std::shared_ptr<const storage::TableFileScanExec> scan_;
  ColumnBounds bounds_;  // on an output column of the scan
};

}  // namespace kw::exec
