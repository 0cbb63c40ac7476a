/*
 * Proves that a plan column cannot be null by walking the plan from its root towards its leaves,
 * then uses that proof to recognise aggregates that merely count rows. Each known operator maps
 * the column to a child's position and asks again, until an operator that makes keys itself, or a
 * leaf, settles it. False means unproven, not that nulls occur: an operator the walk does not know
 * ends it.
 */
#include "exec/operators/never_null.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_exec.h"
#include "exec/operators/var_len_expand_exec.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// Names are compared exactly, and just where a key is made or stored; above that the walk goes by
// position, so a projection may rename a key freely.
constexpr std::array<std::string_view, 3> kKeyColumns = {"node_uuid", "node_id", "edge_uuid"};

bool key_name(std::string_view name) {
  return std::find(kKeyColumns.begin(), kKeyColumns.end(), name) != kKeyColumns.end();
}

size_t width_of(const rel::ExecPlanPtr& plan) {
  return static_cast<size_t>(plan->schema()->num_fields());
}

// Whether `column` is one of the key columns the expansion itself produces for each row (not an
// edge property, not an attached column: those may be null).
bool produced_key(const ExpandConfig& c, size_t column) {
  if (!c.columns) return false;
  const size_t edges = c.input_width;
  for (size_t i = 0; i < c.columns->edge.size(); ++i) {
    if (column == edges + i) return key_name(c.columns->edge[i]);
  }
  // Output columns run input, edge columns, edge properties, node columns: with input_width 3, two
  // edge columns and one property, nodes start at 6, and column 5, the property, matches neither
  // loop.
  const size_t nodes = edges + c.columns->edge.size() + c.edge_prop_count;
  for (size_t i = 0; i < c.columns->node.size(); ++i) {
    if (column == nodes + i) return key_name(c.columns->node[i]);
  }
  return false;
}

}  // namespace

bool never_null(const rel::ExecPlanPtr& plan, size_t column) {
  if (plan == nullptr || column >= width_of(plan)) return false;
  if (const auto* p = dynamic_cast<const rel::ProjectionExec*>(plan.get())) {
    // A plain column reference can be followed into the input; a computed expression has no column
    // index and ends the walk.
    const auto at = rel::column_index(*p->exprs()[column]);
    return at && never_null(p->children()[0], *at);
  }
  if (dynamic_cast<const rel::FilterExec*>(plan.get()) != nullptr) {
    return never_null(plan->children()[0], column);
  }
  if (const auto* e = dynamic_cast<const ExpandExec*>(plan.get())) {
    const auto& c = e->config();
    if (column < c.input_width) return never_null(e->children()[0], column);
    return produced_key(c, column);
  }
  if (const auto* v = dynamic_cast<const VarLenExpandExec*>(plan.get())) {
    const auto input = v->children()[0];
    const size_t w = width_of(input);
    if (column < w) return never_null(input, column);
    const auto& names = v->config().node_columns;
    const size_t count = names ? names->size()
                               : static_cast<size_t>(storage::topology_node_schema()->num_fields());
    return column < w + count && key_name(plan->schema()->field(static_cast<int>(column))->name());
  }
  if (const auto* j = dynamic_cast<const rel::HashJoinExec*>(plan.get())) {
    const auto kids = j->children();
    const size_t left = width_of(kids[0]);
    if (j->join_type() == rel::JoinType::kInner) {
      return column < left ? never_null(kids[0], column) : never_null(kids[1], column - left);
    }
    // A left join fills its right columns with nulls for unmatched rows, so only the left ones
    // keep the proof.
    if (j->join_type() == rel::JoinType::kLeft && column < left) {
      return never_null(kids[0], column);
    }
    return false;
  }
  if (plan->children().empty()) {
    // A stored table's keys are declared non-null.
    const auto& field = *plan->schema()->field(static_cast<int>(column));
    return !field.nullable() && key_name(field.name());
  }
  return false;
}

bool counts_rows(const rel::PhysicalAggregate& a, const rel::ExecPlanPtr& input) {
  if (counts_rows(a)) return true;
  if (a.func == nullptr || a.func->name() != "count" || a.distinct || a.filter ||
      !a.order_by.empty() || a.args.size() != 1) {
    return false;
  }
  // SQL count skips nulls, so counting a column gives the row count when that column has none.
  const auto at = rel::column_index(*a.args[0]);
  return at && never_null(input, *at);
}

const rel::AggregateExec* grouped_row_count(const rel::ExecPlanPtr& plan) {
  const auto* agg = dynamic_cast<const rel::AggregateExec*>(plan.get());
  if (agg == nullptr || agg->groups().empty() || agg->aggregates().size() != 1 ||
      !counts_rows(agg->aggregates()[0], agg->children()[0])) {
    return nullptr;
  }
  const auto schema = plan->schema();
  const auto width = static_cast<size_t>(schema->num_fields());
  // Two group keys must give three columns, with the Int64 count at index 2. The returned pointer
  // is owned by the plan and is valid only while the plan lives.
  if (width != agg->groups().size() + 1 ||
      schema->field(static_cast<int>(width - 1))->type()->id() != arrow::Type::INT64) {
    return nullptr;
  }
  return agg;
}

}  // namespace kw::exec
