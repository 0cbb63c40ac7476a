// An inner join of a label's node rows with a selective input on node UUID, answered by
// looking the input's few UUIDs up in an index of the node table kept with its decoded file
// instead of hashing every node row. The node side's filters (the label check) run on the rows
// found. When the input turns out not to be selective, the hash join it replaces runs instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/physical/operators.h"
#include "storage/catalog/table_scan_exec.h"

namespace kw::exec {

class NodeLookupJoinExec final : public relational::BaseExec {
 public:
  // The join answered so when one side is a scan of the node table (under filters) keyed on
  // its node_uuid, and the other an indexed property filter (under projections) or a plan that
  // contains one; none otherwise.
  static std::optional<relational::ExecPlanPtr> try_make(
      const std::shared_ptr<const relational::HashJoinExec>& join);

  std::string name() const override { return "NodeLookupJoinExec"; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;

  struct Shape {
    bool nodes_left = true;
    std::vector<relational::PhysicalExprPtr> node_filters;  // innermost first
    std::shared_ptr<const storage::TableFileScanExec> scan;
    size_t node_key = 0;   // column of the node side
    size_t input_key = 0;  // column of the selective side
  };
  NodeLookupJoinExec(std::shared_ptr<const relational::HashJoinExec> join, Shape shape);

 private:
  // The joined rows, or none when the lookup does not pay (the hash join then answers).
  relational::RelResult<std::optional<std::shared_ptr<arrow::RecordBatch>>> lookup(
      const std::shared_ptr<arrow::RecordBatch>& input) const;

  std::shared_ptr<const relational::HashJoinExec> join_;
  Shape shape_;
};

}  // namespace kw::exec
