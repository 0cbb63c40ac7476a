#pragma once

#include <arrow/type_fwd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rel/expr/lower_error.h"
#include "rel/values/scalar_values.h"
#include "relational/expr.h"

// Entity value structs and the tests that tell, from an Arrow type alone, which Cypher value a
// struct carries: a node (`node_uuid`, `labels`, properties), a relationship (`edge_uuid`,
// `src_uuid`, `dst_uuid`, `rel_type`, properties), a path (`nodes`, `relationships`), a
// heterogeneous value (`__het_tag`), a temporal value, or else a map.
namespace kw::rel {

// Null when the row's node is absent.
LowerResult<relational::Expr> build_node_value_struct(const std::string& var,
                                                      relational::Expr labels,
                                                      const std::vector<std::string>& props);
// The same with each property's value given.
LowerResult<relational::Expr> build_node_value_struct(
    const std::string& var, relational::Expr labels,
    std::vector<std::pair<std::string, relational::Expr>> values);
// No null guard: the callers add it.
LowerResult<relational::Expr> build_relationship_value_struct(
    const std::string& var, relational::Expr rel_type, const std::vector<std::string>& props);
LowerResult<relational::Expr> relationship_disjoint_call(relational::Expr a, relational::Expr b);

bool is_entity_or_path_struct(const arrow::DataType& type);
// Whether `name` reads a component of a temporal value of this type.
bool is_temporal_component_access(const arrow::DataType& type, std::string_view name);
bool is_internal_path_function(std::string_view name);
// A column of the topology node table (`node_uuid`, `type_ids`, ...).
bool is_topology_node_field(std::string_view name);

}  // namespace kw::rel
