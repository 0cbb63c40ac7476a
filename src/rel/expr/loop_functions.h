#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ir/ir_expr.h"
#include "relational/expr.h"
#include "relational/function.h"

// Per-call functions that evaluate a lowered body once per list element, with the element
// under `elem_name` and the row's outer values under `outer_names`.
namespace kw::rel {

// all/any/none/single over a constant predicate (true, false or null).
std::shared_ptr<const relational::ScalarFunction> make_invariant_quantifier(
    ir::QuantifierKind kind, std::optional<bool> predicate);
// Arguments: the list, then one value per outer name.
std::shared_ptr<const relational::ScalarFunction> make_quantifier(
    ir::QuantifierKind kind, relational::Expr predicate, std::string elem_name,
    std::vector<std::string> outer_names);
std::shared_ptr<const relational::ScalarFunction> make_list_comprehension(
    std::optional<relational::Expr> filter, std::optional<relational::Expr> projection,
    std::string elem_name, std::vector<std::string> outer_names);

// The fold of one list's predicate values: false, true or null (none).
std::optional<bool> quantifier_outcome(ir::QuantifierKind kind, size_t trues, size_t falses,
                                       size_t nulls);

}  // namespace kw::rel
