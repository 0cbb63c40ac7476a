#pragma once

// The list a comprehension or quantifier walks when its operand is not typed as a list: a value
// of mixed kinds holds a list on some rows and something else on others, and a value of one
// plain kind may still be null on every row. Rows holding a list give its items, null rows give
// null, and any other value is a type error of the construct that walks it.

#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "relational/error.h"
#include "relational/functions/function.h"

namespace kw::rel {

// `cypher_loop_list`: one argument, the operand; `construct` names the walking construct in the
// error a non-list row gets ("list comprehension", "any(...)").
std::shared_ptr<const relational::ScalarFunction> loop_list_function(std::string construct);
// The same walk for the list operand of a list function (head(), tail(), size(), a slice); a
// non-list row fails as `operation` ("a list index", "tail()") fails on such a value written out.
std::shared_ptr<const relational::ScalarFunction> list_operand_function(std::string operation);
// The same walk for the list UNWIND turns into rows; a non-list row fails as UNWIND of a
// non-list operand does.
std::shared_ptr<const relational::ScalarFunction> unwind_list_function();

// The List type the operand of type `type` walks as: the item types its list variants may hold,
// unified into one (a heterogeneous value when they differ).
relational::RelResult<std::shared_ptr<arrow::DataType>> loop_list_type(
    const std::shared_ptr<arrow::DataType>& type);

}  // namespace kw::rel
