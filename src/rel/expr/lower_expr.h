#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ir/ids.h"
#include "ir/literal_value.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "rel/values/value_text.h"  // needs_order_key
#include "relational/expr.h"

namespace kw::rel {

// Lowers one IR expression of the context's arena onto a relational expression. The only
// effect on the context is the one-time reading of the statement clock.
LowerResult<relational::Expr> lower_expr(const LowerContext& ctx, ir::ExprId id);

// A failure the relational plan met over expressions lowered from `ids` against `schema`, placed
// at the innermost of them whose type the schema cannot give; unchanged when none is found or it
// has a place already.
LowerError place_plan_error(const LowerContext& ctx, const relational::PlanSchema& schema,
                            const std::vector<ir::ExprId>& ids, LowerError error);

// "n.x" is column x of relation n; a name without a dot is an unqualified column.
relational::Expr column_from_name(std::string_view name);
// Column `name` of relation `relation`; neither is parsed.
relational::Expr qualified_column(std::string relation, std::string name);
// CASE WHEN condition THEN value ELSE NULL END.
relational::Expr case_when_else(relational::Expr condition, relational::Expr value);

// The engine scalar of an IR constant.
std::shared_ptr<arrow::Scalar> ir_literal_to_arrow(const ir::LiteralValue& value);
// A list of maps of different keys (or of one key null in some) under one struct item type, the
// keys a map lacks null; null when a key's kinds conflict or an item is neither map nor null.
std::shared_ptr<arrow::Scalar> merge_maps(const arrow::ScalarVector& values);
// The one list value constant items make: of their one kind, maps merged, else heterogeneous
// values; null when no such value holds them all, where a written list keeps each item's own type.
std::shared_ptr<arrow::Scalar> fold_list_values(const arrow::ScalarVector& values);

// A call of a scalar function registered with the engine under `name`; a function that is
// not registered is a lowering error, never a crash.
LowerResult<relational::Expr> call_registered(std::string_view name,
                                              std::vector<relational::Expr> args);
// A call of an engine built-in; an engine refusal (argument count) is a lowering error.
LowerResult<relational::Expr> call_builtin_fn(std::string_view name,
                                              std::vector<relational::Expr> args);

}  // namespace kw::rel
