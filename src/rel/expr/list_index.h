#pragma once

#include <optional>

#include "relational/expr.h"

// Cypher lists count from 0 with negative indexes from the end and end-exclusive slices; the
// engine's list functions count from 1 and include both slice bounds.
namespace kw::rel {

relational::Expr lower_list_index(relational::Expr index);
// A null bound makes the slice null.
relational::Expr lower_list_slice(relational::Expr list, std::optional<relational::Expr> start,
                                  std::optional<relational::Expr> end);

}  // namespace kw::rel
