#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "relational/plan_schema.h"

namespace kw::exec {

// "var_" followed by the variable id: the qualifier of a bound variable's columns.
std::string var_qualifier(uint32_t var);

// Where a bound node variable's identity sits in an input schema.
struct NodeReferenceColumns {
  enum class Kind : uint8_t {
    kFlat,         // `column` is the node_uuid column; `node_id_column` the dense id
    kStructChild,  // `column` is a node struct; `child` the position of its node_uuid
    kHetStruct,    // `column` is a HetValue struct whose variant per row holds node_uuid
  };
  Kind kind = Kind::kFlat;
  size_t column = 0;
  std::optional<size_t> node_id_column;
  std::optional<size_t> child;
  uint32_t var = 0;
  bool operator==(const NodeReferenceColumns&) const = default;
};

// The qualified pair, else an unambiguous unqualified pair, else a struct column named after the
// variable, else the qualified `node_uuid` alone (no dense id). A column that belongs to another
// variable is never taken.
std::optional<NodeReferenceColumns> resolve_node_variable_columns(
    const relational::PlanSchema& schema, uint32_t var, std::string_view qualifier);

// As above, then a scan for a node struct not yet claimed by an earlier reference of the same
// operator build (and not another variable's).
std::optional<NodeReferenceColumns> resolve_create_reference(const relational::PlanSchema& schema,
                                                             std::set<size_t>& claimed,
                                                             uint32_t var);

// The identity column of a DELETE target: `edge_uuid` or `node_uuid` qualified by the variable.
std::optional<size_t> resolve_delete_target(const relational::PlanSchema& schema, uint32_t var,
                                            bool is_edge);

}  // namespace kw::exec
