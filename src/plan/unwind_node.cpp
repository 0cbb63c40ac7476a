/*
 * Builds, prunes and rewrites the plan node that turns a list into rows. The output is the input's
 * columns minus `dropped`, followed by the element's column or columns, and make is where that
 * layout is established. Pruning works in two steps: necessary_children_exprs says which input
 * columns are needed, then with_used_outputs rebuilds the node with the unread ones dropped. Both
 * tell passed-on columns from element columns by passed_count.
 */
#include "plan/unwind_node.h"

#include <arrow/api.h>

#include <algorithm>
#include <set>

#include "plan/graph_node_util.h"
#include "plan/read_node_schemas.h"

namespace kw::plan {

using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

RelResult<std::shared_ptr<const UnwindNode>> UnwindNode::make(
    LogicalPlan input, relational::Expr list_expr, std::string alias,
    const std::shared_ptr<arrow::Field>& element, std::vector<relational::Column> dropped) {
  auto field = element->WithName(alias)->WithNullable(true);
  KW_ASSIGN_OR_RETURN(auto full, unwind_node_schema(input, alias, field));
  // Only input columns are left out, and only those the input has.
  const auto& in = *input.schema();
  // passed_count subtracts the length of `dropped` from the input's size, so a name the input
  // lacks would make the count too small. Such names turn up when a rewrite brings an input that
  // no longer has the column.
  std::erase_if(dropped, [&](const relational::Column& c) { return !in.has_column(c); });
  auto schema = full;
  if (!dropped.empty()) {
    std::vector<relational::QualifiedField> fields;
    for (size_t i = 0; i < full->size(); ++i) {
      // The bound limits dropping to the input's part of the schema; from `in.size()` on, the
      // columns belong to the element and are kept.
      const bool left_out =
          i < in.size() && std::find(dropped.begin(), dropped.end(), in.column(i)) != dropped.end();
      if (!left_out) fields.push_back(full->at(i));
    }
    KW_ASSIGN_OR_RETURN(schema, relational::PlanSchema::make(std::move(fields), full->metadata()));
  }
  return std::make_shared<const UnwindNode>(std::move(input), std::move(list_expr),
                                            std::move(alias), std::move(field), std::move(schema),
                                            std::move(dropped));
}

// With 4 input columns and 1 dropped, outputs 0 to 2 are input columns and output 3 is the first
// element column. The subtraction needs `dropped` to hold input columns without repeats.
size_t UnwindNode::passed_count() const { return input.schema()->size() - dropped.size(); }

// For input (a, b, list) with `list` dropped, the output is (a, b, element). Asked for outputs 1
// and 2, it finds b at input 1, skips the element, and adds input 2 for the list expression,
// giving {1, 2}. A column that cannot be found in the input yields no answer rather than a partial
// one.
std::optional<std::vector<std::vector<size_t>>> UnwindNode::necessary_children_exprs(
    const std::vector<size_t>& output_columns) const {
  const auto& in = *input.schema();
  std::set<size_t> used;
  for (const size_t i : output_columns) {
    if (i >= passed_count()) continue;
    const auto at = in.maybe_index_of_column(schema_->column(i));
    if (!at) return std::nullopt;
    used.insert(*at);
  }
  // The list is evaluated from the input even when its column is dropped from the output, so its
  // columns count as needed.
  for (const auto& column : relational::expr_columns(list_expr)) {
    const auto at = in.maybe_index_of_column(column);
    if (!at) return std::nullopt;
    used.insert(*at);
  }
  return std::vector<std::vector<size_t>>{{used.begin(), used.end()}};
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> UnwindNode::with_used_outputs(
    const std::vector<size_t>& output_columns, std::vector<LogicalPlan> inputs) const {
  LogicalPlan new_input = inputs.empty() ? input : std::move(inputs.front());
  // Columns are remembered by identity, not position, because the new input may have fewer columns
  // than the old one. Those already dropped are not among the kept ones, so they land in
  // `left_out` again if the input still has them. Element columns stay in the output even when
  // unread.
  std::set<relational::Column> kept;
  for (const size_t i : output_columns) {
    if (i < passed_count()) kept.insert(schema_->column(i));
  }
  std::vector<relational::Column> left_out;
  const auto& in = *new_input.schema();
  for (size_t i = 0; i < in.size(); ++i) {
    if (!kept.contains(in.column(i))) left_out.push_back(in.column(i));
  }
  KW_ASSIGN_OR_RETURN(auto node, make(std::move(new_input), list_expr, alias, element_field,
                                      std::move(left_out)));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> UnwindNode::with_exprs_and_inputs(
    std::vector<relational::Expr> exprs, std::vector<LogicalPlan> inputs) const {
  LogicalPlan new_input = inputs.empty() ? input : std::move(inputs.front());
  // Without a new expression the current list stays.
  relational::Expr new_list = exprs.empty() ? list_expr : std::move(exprs.back());
  auto element = element_field;
  // The rewritten list may have another element type, so the element is taken from it afresh; make
  // then gives it the alias and nullability. If the type cannot be determined or is not a list,
  // the former element field is kept. This must run before the input and the list are moved into
  // make.
  if (auto type = new_list.get_type(*new_input.schema()); type.has_value()) {
    switch ((*type)->id()) {
      case arrow::Type::LIST:
      case arrow::Type::LARGE_LIST:
      case arrow::Type::FIXED_SIZE_LIST:
        element = (*type)->field(0);
        break;
      default:
        break;
    }
  }
  KW_ASSIGN_OR_RETURN(auto node,
                      make(std::move(new_input), std::move(new_list), alias, element, dropped));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

std::vector<relational::Column> UnwindNode::prevent_predicate_push_down_columns() const {
  return all_columns(*schema_);
}

bool UnwindNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const UnwindNode*>(&other);
  return o && input == o->input && list_expr == o->list_expr && alias == o->alias &&
         element_field->Equals(*o->element_field, /*check_metadata=*/true) &&
         dropped == o->dropped && same_schema(schema_, o->schema_);
}

// `dropped` is hashed in order, matching equals, which compares it in order too.
size_t UnwindNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_mix(seed, list_expr.hash());
  hash_add(seed, alias);
  hash_add(seed, element_field->name());
  for (const auto& c : dropped) hash_add(seed, c.flat_name());
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

}  // namespace kw::plan
