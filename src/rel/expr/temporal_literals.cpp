#include <arrow/api.h>

#include <span>

#include "rel/expr/temporal_lowering.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

using relational::Expr;

namespace {

template <typename T, typename Build>
Expr one_row(const T& value, Build build) {
  const std::optional<T> row = value;
  auto array = build(std::span<const std::optional<T>>(&row, 1));
  if (!array) return relational::lit(std::make_shared<arrow::NullScalar>());
  auto scalar = (*array)->GetScalar(0);
  if (!scalar.ok()) return relational::lit(std::make_shared<arrow::NullScalar>());
  return relational::lit(*scalar);
}

}  // namespace

Expr date_literal(int64_t epoch_day) { return one_row(epoch_day, build_date_struct_array); }

Expr time_literal(int64_t nanos, int32_t offset) {
  return one_row(TimeValue{nanos, offset}, build_time_struct_array);
}

Expr local_time_literal(int64_t nanos) {
  return relational::lit(
      std::make_shared<arrow::Time64Scalar>(nanos, arrow::time64(arrow::TimeUnit::NANO)));
}

Expr local_datetime_literal(int64_t epoch_day, int64_t nanos) {
  return one_row(LocalDateTimeValue{epoch_day, nanos}, build_local_datetime_struct_array);
}

Expr datetime_literal(const DateTimeValue& value) {
  return one_row(value, build_datetime_struct_array);
}

Expr duration_literal(const Duration& value) {
  return one_row(value, build_duration_struct_array);
}

}  // namespace kw::rel
