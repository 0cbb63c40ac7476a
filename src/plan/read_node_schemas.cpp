/*
 * Computes the output schemas of the read nodes. Each builder copies the input's fields first and
 * appends the new ones after them, so input columns keep their positions and new columns start at
 * the input's size. PlanSchema::make has the last word, and its failure is passed to the caller.
 */
#include "plan/read_node_schemas.h"

#include <arrow/api.h>

#include "plan/graph_node_util.h"
#include "rel/values/map_mark.h"

namespace kw::plan {

using relational::QualifiedField;

namespace {

std::vector<QualifiedField> input_fields(const relational::LogicalPlan& input) {
  return input.schema()->fields();
}

}  // namespace

// With 2 input, 4 edge, 1 edge property and 3 destination fields, the property sits at position 6
// and the destination at 7 to 9. Code that finds columns by counting depends on this order.
relational::RelResult<relational::SchemaPtr> expand_node_schema(
    const relational::LogicalPlan& input, ir::VarId dst_var, ir::VarId edge_var,
    FieldList edge_fields, FieldList edge_prop_fields, FieldList dst_fields) {
  auto fields = input_fields(input);
  const auto edge_alias = var_alias(edge_var);
  const auto dst_alias = var_alias(dst_var);
  for (auto& f : edge_fields) fields.push_back({edge_alias, std::move(f)});
  // An edge may lack the property, so the column must accept null whatever the given field says.
  for (auto& f : edge_prop_fields) fields.push_back({edge_alias, f->WithNullable(true)});
  for (auto& f : dst_fields) fields.push_back({dst_alias, std::move(f)});
  return relational::PlanSchema::make(std::move(fields));
}

relational::RelResult<relational::SchemaPtr> var_len_expand_node_schema(
    const relational::LogicalPlan& input, ir::VarId dst_var, ir::VarId edge_var,
    FieldList dst_fields, std::shared_ptr<arrow::Field> edge_field) {
  auto fields = input_fields(input);
  const auto dst_alias = var_alias(dst_var);
  for (auto& f : dst_fields) fields.push_back({dst_alias, std::move(f)});
  // A null `edge_field` leaves the relationship list out of the schema, and the destination fields
  // then come last.
  if (edge_field != nullptr) fields.push_back({var_alias(edge_var), std::move(edge_field)});
  return relational::PlanSchema::make(std::move(fields));
}

std::shared_ptr<arrow::Field> var_len_edge_list_field(const FieldList& extra_children) {
  FieldList children = {
      arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("src_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("dst_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("rel_type", arrow::utf8(), true),
  };
  children.insert(children.end(), extra_children.begin(), extra_children.end());
  auto item = arrow::field("item", arrow::struct_(children), true);
  return arrow::field("rels", arrow::list(item), true);
}

// An entity struct with 3 children adds 3 nullable columns qualified by `alias`; an integer
// element adds one column, under the field's own name. The caller therefore has to name the field
// beforehand.
relational::RelResult<relational::SchemaPtr> unwind_node_schema(
    const relational::LogicalPlan& input, const std::string& alias,
    const std::shared_ptr<arrow::Field>& element_field) {
  auto fields = input_fields(input);
  if (is_entity_value_struct(*element_field->type())) {
    for (const auto& child : element_field->type()->fields()) {
      fields.push_back({alias, child->WithNullable(true)});
    }
  } else {
    fields.push_back({std::nullopt, element_field});
  }
  return relational::PlanSchema::make(std::move(fields));
}

bool is_entity_value_struct(const arrow::DataType& type) {
  // User maps are structs too, so they are turned away before their keys, which may be any name,
  // are looked at.
  if (type.id() != arrow::Type::STRUCT || rel::is_user_map_type(type)) return false;
  for (const auto& child : type.fields()) {
    const auto& name = child->name();
    const auto id = child->type()->id();
    if (name == "node_uuid" || name == "edge_uuid" || name == "src_uuid" || name == "dst_uuid") {
      // The name alone does not decide: a string child called "node_uuid" is passed over and the
      // search goes on with the next child.
      if (id == arrow::Type::FIXED_SIZE_BINARY) return true;
    } else if (name == "nodes" || name == "relationships") {
      if (id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST) return true;
    }
  }
  return false;
}

}  // namespace kw::plan
