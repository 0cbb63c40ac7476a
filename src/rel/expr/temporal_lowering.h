#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ir/ids.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "rel/temporal/temporal_model.h"
#include "relational/expr.h"

// Lowering of temporal constructors, truncations and differences: constant arguments are
// folded into literals, everything else becomes a per-row Cypher function with a fixed
// positional argument layout.
namespace kw::rel {

// date, time, datetime, localtime, localdatetime and duration in any letter case.
bool is_temporal_constructor_name(std::string_view name);
LowerResult<relational::Expr> lower_temporal_constructor_call(const LowerContext& ctx,
                                                              const std::string& name,
                                                              const std::vector<ir::ExprId>& args);

}  // namespace kw::rel

namespace kw::rel {

// date.truncate, time.truncate, datetime.truncate, localtime.truncate, localdatetime.truncate,
// datetime.fromepoch and datetime.fromepochmillis; nothing for any other name.
std::optional<LowerResult<relational::Expr>> lower_temporal_named_call(
    const LowerContext& ctx, const std::string& name, const std::vector<ir::ExprId>& args);
// duration.between, duration.inmonths, duration.indays, duration.inseconds (lower-cased name).
LowerResult<relational::Expr> lower_duration_between_call(const LowerContext& ctx,
                                                          const std::string& lower_name,
                                                          const std::vector<ir::ExprId>& args);

relational::Expr date_literal(int64_t epoch_day);
relational::Expr time_literal(int64_t nanos, int32_t offset);
relational::Expr local_time_literal(int64_t nanos);
relational::Expr local_datetime_literal(int64_t epoch_day, int64_t nanos);
relational::Expr datetime_literal(const DateTimeValue& value);
relational::Expr duration_literal(const Duration& value);

}  // namespace kw::rel
