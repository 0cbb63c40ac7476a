/*
 * Wraps temporal values known while lowering as literal expressions. Most take their scalar from a
 * helper for the kind; a local time is an Arrow nanosecond time, and a local datetime is the only
 * cell of a one-row struct array.
 */
#include <arrow/api.h>

#include <span>

#include "rel/expr/temporal_lowering.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

using relational::Expr;

namespace {

// Runs an array builder on a single present value, which gives the scalar the same layout as a
// column from that builder. A failure to build the array or to take the cell becomes an untyped
// null and is not reported.
template <typename T, typename Build>
std::shared_ptr<arrow::Scalar> one_row_scalar(const T& value, Build build) {
  const std::optional<T> row = value;
  auto array = build(std::span<const std::optional<T>>(&row, 1));
  if (!array) return std::make_shared<arrow::NullScalar>();
  auto scalar = (*array)->GetScalar(0);
  if (!scalar.ok()) return std::make_shared<arrow::NullScalar>();
  return *scalar;
}

}  // namespace

std::shared_ptr<arrow::Scalar> local_datetime_scalar(int64_t epoch_day, int64_t nanos) {
  return one_row_scalar(LocalDateTimeValue{epoch_day, nanos}, build_local_datetime_struct_array);
}

std::shared_ptr<arrow::Scalar> datetime_scalar(const DateTimeValue& value) {
  return datetime_literal_scalar(value);
}

Expr date_literal(int64_t epoch_day) { return relational::lit(date_literal_scalar(epoch_day)); }

Expr time_literal(int64_t nanos, int32_t offset) {
  return relational::lit(time_literal_scalar(TimeValue{nanos, offset}));
}

Expr local_time_literal(int64_t nanos) {
  return relational::lit(
      std::make_shared<arrow::Time64Scalar>(nanos, arrow::time64(arrow::TimeUnit::NANO)));
}

Expr local_datetime_literal(int64_t epoch_day, int64_t nanos) {
  return relational::lit(local_datetime_scalar(epoch_day, nanos));
}

Expr datetime_literal(const DateTimeValue& value) {
  return relational::lit(datetime_scalar(value));
}

Expr duration_literal(const Duration& value) {
  return relational::lit(duration_literal_scalar(value));
}

}  // namespace kw::rel
