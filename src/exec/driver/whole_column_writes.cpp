#include "exec/driver/whole_column_writes.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "exec/created_edge_columns.h"
#include "storage/properties/property_files.h"

namespace kw::exec::driver {
namespace {

// From this many rows new nodes cost less as whole columns than on the row road, which builds a
// property map per row and lays the maps back into columns; below it both cost about the same,
// and the row road is the one every other write of a few entities takes.
constexpr uint64_t kWholeNodeColumnRows = 64;
// New relationships below this many rows cost about as little on the row road.
constexpr uint64_t kWholeEdgeColumnRows = 4096;

// At least `least_rows` rows, not a MERGE's creation, no write after the clause and nothing of
// the statement pending in the builder.
Result<bool> admits_whole_columns(const WriteContext& context, const WorkingRows& rows,
                                  WriteState& state, size_t position, uint64_t least_rows) {
  if (state.merge_creating || rows.row_count() < least_rows) return false;
  const auto& ops = context.plan->ops;
  for (size_t i = position + 1; i < ops.size(); ++i) {
    if (is_write_op(ops[i])) return false;
  }
  KW_ASSIGN_OR_RETURN(auto* topology, state.statement_topology());
  if (!topology->pending_nodes().empty() || topology->has_pending_edges() ||
      topology->has_pending_node_properties() || topology->has_pending_edge_properties() ||
      topology->has_columnar_groups()) {
    return false;
  }
  return true;
}

// A name the tables cannot take is refused by the row road in its own words.
bool names_a_table(const WriteState& state, const std::string& rel_type) {
  return storage::edge_property_table_path(state.root, rel_type).has_value();
}

}  // namespace

bool writes_after(const ir::GraphPlan& plan, size_t position) {
  const size_t from = position == SIZE_MAX ? 0 : position + 1;
  for (size_t i = from; i < plan.ops.size(); ++i) {
    if (is_write_op(plan.ops[i])) return true;
  }
  return false;
}

bool has_delete(const ir::GraphPlan& plan) {
  return std::any_of(plan.ops.begin(), plan.ops.end(), [](const ir::GraphOp& op) {
    return op.get_if<ir::GraphOp::Delete>() != nullptr;
  });
}

size_t property_set_steps(const ir::GraphPlan& plan) {
  size_t steps = 0;
  const auto actions = [&](const std::vector<ir::MergeAction>& list) {
    bool items = false;
    for (const auto& action : list) {
      if (std::holds_alternative<ir::SetPropItem>(action.value)) items = true;
      if (std::holds_alternative<ir::SetMapItem>(action.value)) ++steps;
    }
    if (items) ++steps;
  };
  for (const auto& op : plan.ops) {
    if (const auto* set = op.get_if<ir::GraphOp::Set>()) {
      steps += (set->items.empty() ? 0 : 1) + set->map_items.size();
    } else if (const auto* merge = op.get_if<ir::GraphOp::Merge>()) {
      actions(merge->on_create);
      actions(merge->on_match);
    }
  }
  return steps;
}

Result<bool> creates_whole_columns(const WriteContext& context, const CreatePattern& create,
                                   const WorkingRows& rows,
                                   std::span<const ComputedPropertyColumns> computed,
                                   WriteState& state, size_t position) {
  if (!creates_node_columns(create, computed)) return false;
  return admits_whole_columns(context, rows, state, position, kWholeNodeColumnRows);
}

Result<bool> creates_whole_edge_columns(const WriteContext& context, const CreatePattern& create,
                                        const NodeBindings& bindings, const WorkingRows& rows,
                                        std::span<const ComputedPropertyColumns> computed,
                                        WriteState& state, size_t position) {
  if (!creates_edge_columns(create, bindings, computed)) return false;
  KW_ASSIGN_OR_RETURN(const bool admitted, admits_whole_columns(context, rows, state, position,
                                                                kWholeEdgeColumnRows));
  if (!admitted) return false;
  return names_a_table(state, *create.edges.front().rel_type_name);
}

}  // namespace kw::exec::driver
