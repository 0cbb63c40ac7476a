#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

namespace kw::rel {

// The label names a node carries, in ascending label id order, from its `type_ids` column;
// labels outside `known` never appear.
LowerResult<relational::Expr> labels_list_expr(const std::string& var,
                                               const std::optional<std::string>& fixed_label,
                                               const LabelNames& known);
// The indices 0 … size − 1 of a list.
LowerResult<relational::Expr> list_index_range_expr(relational::Expr list);
// Cypher's 0-based substring onto the engine's 1-based one; two or three arguments.
LowerResult<relational::Expr> lower_substring(std::vector<relational::Expr> args);

struct ConstantString {
  enum class Kind : uint8_t { kNotConstant, kNull, kText };
  Kind kind = Kind::kNotConstant;
  std::string text;
};
ConstantString fold_constant_string(const relational::Expr& e);

// Whether the relationship variable `name` is bound in the row: its `edge_uuid` is not null.
relational::Expr edge_uuid_present(const std::string& name);

// An empty list literal of Utf8 items.
relational::Expr empty_utf8_list();

// A null literal of Arrow's Null type, which any other type admits.
relational::Expr untyped_null();

}  // namespace kw::rel
