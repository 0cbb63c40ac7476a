#include "exec/demand/selective_read_rule.h"

#include "exec/operators/indexed_filter_exec.h"
#include "exec/operators/node_lookup_join_exec.h"
#include "relational/physical/physical_expr.h"
#include "storage/catalog/table_scan_exec.h"

namespace kw::exec {

namespace rel = relational;

namespace {

// A filter over a left join of node rows with their property table, which bounds a property by
// a constant, keeps only rows with a match (the bound is false or null without one): the join
// becomes an inner join of the node rows with the property rows the bound admits, and the
// filter stays above it.
std::optional<rel::ExecPlanPtr> narrow_left_join(const rel::FilterExec& filter) {
  const auto join = std::dynamic_pointer_cast<const rel::HashJoinExec>(filter.children()[0]);
  if (join == nullptr || join->join_type() != rel::JoinType::kLeft || join->filter() ||
      join->null_equals_null() || join->on().size() != 1) {
    return std::nullopt;
  }
  const auto kids = join->children();
  auto scan = std::dynamic_pointer_cast<const storage::TableFileScanExec>(kids[1]);
  if (scan == nullptr || scan->table() != storage::ScannedTable::kNodeProperties ||
      !scan->identity() || scan->batches().size() != 1 || scan->fetch()) {
    return std::nullopt;
  }
  const auto left_width = kids[0]->schema()->fields().size();
  const auto right_width = kids[1]->schema()->fields().size();
  auto bounds = predicate_bounds(filter.predicate(), left_width, left_width + right_width);
  if (!bounds) return std::nullopt;
  bounds->column -= left_width;
  rel::ExecPlanPtr narrowed =
      std::make_shared<IndexedFilterExec>(std::nullopt, std::move(scan), std::move(*bounds));
  const auto inner = std::make_shared<rel::HashJoinExec>(kids[0], std::move(narrowed), join->on(),
                                                         std::nullopt, rel::JoinType::kInner,
                                                         false, join->schema());
  auto lookup = NodeLookupJoinExec::try_make(inner);
  if (!lookup) return std::nullopt;
  auto kept = rel::FilterExec::make(filter.predicate(), std::move(*lookup));
  if (!kept) return std::nullopt;
  return rel::ExecPlanPtr(std::move(*kept));
}

}  // namespace

rel::RelResult<rel::ExecPlanPtr> SelectiveReadRule::optimize(rel::ExecPlanPtr plan,
                                                              const rel::ConfigOptions& config) const {
  KW_ASSIGN_OR_RETURN(plan, optimize_children(std::move(plan), config));
  if (const auto* filter = dynamic_cast<const rel::FilterExec*>(plan.get())) {
    if (auto indexed = IndexedFilterExec::try_make(*filter)) return *indexed;
    if (auto narrowed = narrow_left_join(*filter)) return *narrowed;
    return plan;
  }
  if (auto join = std::dynamic_pointer_cast<const rel::HashJoinExec>(plan)) {
    if (auto lookup = NodeLookupJoinExec::try_make(join)) return *lookup;
  }
  return plan;
}

}  // namespace kw::exec
