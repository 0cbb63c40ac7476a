#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/ids.h"
#include "relational/logical_plan.h"

namespace kw::plan {

using FieldList = std::vector<std::shared_ptr<arrow::Field>>;

// A node, relationship or path value: a struct with a 16-byte identity child or a list of
// nodes or relationships. A map whose key merely has one of those names is not one.
bool is_entity_value_struct(const arrow::DataType& type);

// Input fields, then the edge fields and the (nullable) edge property fields under var_<edge>,
// then the destination fields under var_<dst>.
relational::RelResult<relational::SchemaPtr> expand_node_schema(
    const relational::LogicalPlan& input, ir::VarId dst_var, ir::VarId edge_var,
    FieldList edge_fields, FieldList edge_prop_fields, FieldList dst_fields);

// Input fields, then the destination fields under var_<dst>, then the relationship list under
// var_<edge>.
relational::RelResult<relational::SchemaPtr> var_len_expand_node_schema(
    const relational::LogicalPlan& input, ir::VarId dst_var, ir::VarId edge_var,
    FieldList dst_fields, std::shared_ptr<arrow::Field> edge_field);

// The `rels` column of a variable-length step: a list of relationship structs whose first
// children are edge_uuid, src_uuid, dst_uuid and rel_type, followed by `extra_children`.
std::shared_ptr<arrow::Field> var_len_edge_list_field(const FieldList& extra_children);

// Input fields, then the element: a node, relationship or path struct spreads its children
// under `alias`; any other element is one unqualified column.
relational::RelResult<relational::SchemaPtr> unwind_node_schema(
    const relational::LogicalPlan& input, const std::string& alias,
    const std::shared_ptr<arrow::Field>& element_field);

}  // namespace kw::plan
