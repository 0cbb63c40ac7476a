#pragma once

// Function objects built for one call site of a list comprehension or a list quantifier: they
// carry their inner expressions, written against the element column and the outer columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rel/functions/row_kernels.h"
#include "relational/expr.h"
#include "relational/functions/function.h"

namespace kw::rel {

enum class QuantifierKind : uint8_t { kAll = 0, kAny = 1, kNone = 2, kSingle = 3 };

// `cypher_list_comprehension`: arguments the list, then one value per outer name in order.
std::shared_ptr<const relational::ScalarFunction> list_comprehension_function(
    std::optional<relational::Expr> filter, std::optional<relational::Expr> projection,
    std::string elem_name, std::vector<std::string> outer_names);
// `cypher_quantifier`: arguments as for the comprehension.
std::shared_ptr<const relational::ScalarFunction> quantifier_function(QuantifierKind kind,
                                                                      relational::Expr predicate,
                                                                      std::string elem_name,
                                                                      std::vector<std::string> outer_names);
// `cypher_invariant_quantifier` with a constant predicate (absent for null): one argument, the
// list.
std::shared_ptr<const relational::ScalarFunction> invariant_quantifier_function(QuantifierKind kind,
                                                                                std::optional<bool> predicate);

// The fold of the predicate values of one list.
std::optional<bool> fold_quantifier_results(QuantifierKind kind, const std::vector<std::optional<bool>>& values);

// cypher_invariant_quantifier over one List array: the predicate, fixed at planning, decides every
// non-empty list; an empty list gives the quantifier's empty outcome, a null list null.
void invariant_quantifier_row(const arrow::ListArray& list, QuantifierKind kind,
                              std::optional<bool> predicate, RowRange rows,
                              arrow::BooleanBuilder& out);

}  // namespace kw::rel
