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
LowerResult<relational::Expr> lower_function_call(const LowerContext& ctx,
                                                              const std::string& name,
                                                              const std::vector<ir::ExprId>& args);

}  // namespace kw::rel

namespace kw::rel {

// The value of a constant argument of time(x) or duration(x): a map literal of constant
// components or a text literal; nothing when it is not constant or does not read as one.
std::optional<TimeValue> constant_time_argument(const LowerContext& ctx, ir::ExprId x);
std::optional<Duration> constant_duration_argument(const LowerContext& ctx, ir::ExprId x);
// datetime(x) and localdatetime(x) with one argument that is not folded: a call of
// cypher_datetime_project or cypher_localdatetime_project.
LowerResult<relational::Expr> lower_datetime_constructor(const LowerContext& ctx, ir::ExprId arg);
LowerResult<relational::Expr> lower_localdatetime_projection(const LowerContext& ctx,
                                                             ir::ExprId arg);
// The truncation calls (unit, value[, override map]); fewer than two arguments is the
// unknown-function error.
LowerResult<relational::Expr> lower_date_truncate(const LowerContext& ctx,
                                                  const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_time_truncate(const LowerContext& ctx,
                                                  const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_datetime_truncate(const LowerContext& ctx,
                                                      const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_localtime_truncate(const LowerContext& ctx,
                                                       const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_localdatetime_truncate(const LowerContext& ctx,
                                                           const std::vector<ir::ExprId>& args);
// date.truncate, time.truncate, datetime.truncate, localtime.truncate, localdatetime.truncate,
// datetime.fromepoch and datetime.fromepochmillis; nothing for any other name.
std::optional<LowerResult<relational::Expr>> lower_temporal_named_call(
    const LowerContext& ctx, const std::string& name, const std::vector<ir::ExprId>& args);
// duration.between, duration.inmonths, duration.indays, duration.inseconds (lower-cased name).
LowerResult<relational::Expr> lower_duration_between(const LowerContext& ctx,
                                                          const std::string& lower_name,
                                                          const std::vector<ir::ExprId>& args);

// One-row LocalDateTime and DateTime struct values as engine scalars.
std::shared_ptr<arrow::Scalar> local_datetime_scalar(int64_t epoch_day, int64_t nanos);
std::shared_ptr<arrow::Scalar> datetime_scalar(const DateTimeValue& value);

relational::Expr date_literal(int64_t epoch_day);
relational::Expr time_literal(int64_t nanos, int32_t offset);
relational::Expr local_time_literal(int64_t nanos);
relational::Expr local_datetime_literal(int64_t epoch_day, int64_t nanos);
relational::Expr datetime_literal(const DateTimeValue& value);
relational::Expr duration_literal(const Duration& value);

}  // namespace kw::rel
