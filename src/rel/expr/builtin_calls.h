#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

namespace kw::rel {

// The built-in function table: Cypher names (any letter case) onto engine built-ins and the
// Cypher scalar functions. Nothing when the name is not in the table or the argument count
// does not fit it.
std::optional<LowerResult<relational::Expr>> lower_builtin_call(
    const LowerContext& ctx, std::string_view name, std::vector<relational::Expr> args);

// "date.statement", "DateTime.Realtime", …: a clock reading, not allowed in a deterministic
// query.
bool is_temporal_clock_function(std::string_view name);
// The null of the temporal type a function family ("date.truncate" → Date) produces.
std::shared_ptr<arrow::Scalar> typed_null_for_temporal_function(std::string_view name);
bool is_single_null_argument(const LowerContext& ctx, const std::vector<ir::ExprId>& args);

std::string ascii_lower(std::string_view text);

}  // namespace kw::rel
