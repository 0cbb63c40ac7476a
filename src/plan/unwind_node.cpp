#include "plan/unwind_node.h"

#include <arrow/api.h>

#include "plan/graph_node_util.h"
#include "plan/read_node_schemas.h"

namespace kw::plan {

using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

RelResult<std::shared_ptr<const UnwindNode>> UnwindNode::make(
    LogicalPlan input, relational::Expr list_expr, std::string alias,
    const std::shared_ptr<arrow::Field>& element) {
  auto field = element->WithName(alias)->WithNullable(true);
  KW_ASSIGN_OR_RETURN(auto schema, unwind_node_schema(input, alias, field));
  return std::make_shared<const UnwindNode>(std::move(input), std::move(list_expr),
                                            std::move(alias), std::move(field),
                                            std::move(schema));
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> UnwindNode::with_exprs_and_inputs(
    std::vector<relational::Expr> exprs, std::vector<LogicalPlan> inputs) const {
  LogicalPlan new_input = inputs.empty() ? input : std::move(inputs.front());
  relational::Expr new_list = exprs.empty() ? list_expr : std::move(exprs.back());
  auto element = element_field;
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
  KW_ASSIGN_OR_RETURN(auto node, make(std::move(new_input), std::move(new_list), alias, element));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

std::vector<relational::Column> UnwindNode::prevent_predicate_push_down_columns() const {
  return all_columns(*schema_);
}

bool UnwindNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const UnwindNode*>(&other);
  return o && input == o->input && list_expr == o->list_expr && alias == o->alias &&
         element_field->Equals(*o->element_field, /*check_metadata=*/true) &&
         same_schema(schema_, o->schema_);
}

size_t UnwindNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_mix(seed, list_expr.hash());
  hash_add(seed, alias);
  hash_add(seed, element_field->name());
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

}  // namespace kw::plan
