/*
 * Compares integers with floats by exact value and applies a comparison operator to arrow columns
 * or scalars. The datum routine puts the integer side first, mirroring the operator when the sides
 * were swapped, brings both sides to arrays of one length and asks the single-pair compare for the
 * order of each row that has no null. That order, or its absence for NaN, then becomes a boolean.
 * No state is kept between calls.
 */
#include "relational/exact_number_compare.h"

#include <arrow/api.h>

#include <cmath>

#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"

namespace kw::relational {

// The whole parts decide first and the fraction breaks a tie. For 3 against 3.5 the whole parts
// are equal and the rest is 0.5, so the integer is below; for -3 against -3.5 the rest is -0.5, so
// it is above.
std::optional<int> compare_integer_float(__int128 i, double f) {
  if (std::isnan(f)) return std::nullopt;
  // Every integer the engine holds lies well inside ±2^100, where a float's whole part is an
  // exact 128-bit integer.
  constexpr double kBound = 1267650600228229401496703205376.0;  // 2^100
  // These two tests also settle the infinities, and they must come before the cast below:
  // converting a float outside the 128-bit range is undefined.
  if (f >= kBound) return -1;
  if (f <= -kBound) return 1;
  const double whole = std::trunc(f);
  const auto w = static_cast<__int128>(whole);
  if (i < w) return -1;
  if (i > w) return 1;
  const double rest = f - whole;
  if (rest > 0) return -1;
  if (rest < 0) return 1;
  return 0;
}

bool is_integer_float_pair(const arrow::DataType& left, const arrow::DataType& right) {
  return (arrow::is_integer(left.id()) && arrow::is_floating(right.id())) ||
         (arrow::is_floating(left.id()) && arrow::is_integer(right.id()));
}

namespace {

bool holds(NumberComparison op, int order) {
  switch (op) {
    case NumberComparison::kEq: return order == 0;
    case NumberComparison::kNotEq: return order != 0;
    case NumberComparison::kLt: return order < 0;
    case NumberComparison::kLtEq: return order <= 0;
    case NumberComparison::kGt: return order > 0;
    case NumberComparison::kGtEq: return order >= 0;
  }
  return false;
}

// The operator seen from the other side: a < b is b > a.
NumberComparison mirrored(NumberComparison op) {
  switch (op) {
    case NumberComparison::kLt: return NumberComparison::kGt;
    case NumberComparison::kLtEq: return NumberComparison::kGtEq;
    case NumberComparison::kGt: return NumberComparison::kLt;
    case NumberComparison::kGtEq: return NumberComparison::kLtEq;
    default: return op;
  }
}

int64_t datum_length(const arrow::Datum& d) { return d.is_scalar() ? 1 : d.length(); }

}  // namespace

RelResult<arrow::Datum> compare_integer_float_datums(NumberComparison op,
                                                     const arrow::Datum& left,
                                                     const arrow::Datum& right) {
  const bool integer_left = arrow::is_integer(left.type()->id());
  arrow::Datum integers = integer_left ? left : right;
  arrow::Datum floats = integer_left ? right : left;
  if (!integer_left) op = mirrored(op);
  // UINT64 stays as it is because values above 2^63 - 1 do not fit int64; the row loop reads it
  // through its own array type.
  if (integers.type()->id() != arrow::Type::UINT64) {
    KW_ASSIGN_OR_RETURN(integers, cast_datum(integers, arrow::int64(), false));
  }
  KW_ASSIGN_OR_RETURN(floats, cast_datum(floats, arrow::float64(), false));
  const bool scalar = left.is_scalar() && right.is_scalar();
  // A scalar beside a column takes the column's length, an empty one included.
  const int64_t n = scalar                ? 1
                    : integers.is_scalar() ? datum_length(floats)
                                           : datum_length(integers);
  KW_ASSIGN_OR_RETURN(const auto ints, to_array(integers, n));
  KW_ASSIGN_OR_RETURN(const auto reals, to_array(floats, n));
  const auto& f = static_cast<const arrow::DoubleArray&>(*reals);
  const bool unsigned_ints = ints->type_id() == arrow::Type::UINT64;
  arrow::BooleanBuilder out;
  // The unchecked appends in the loop rely on this reservation of one slot per row.
  REL_ARROW_TRY(out.Reserve(n));
  for (int64_t row = 0; row < n; ++row) {
    if (ints->IsNull(row) || f.IsNull(row)) {
      out.UnsafeAppendNull();
      continue;
    }
    const __int128 i = unsigned_ints
                           ? static_cast<__int128>(
                                 static_cast<const arrow::UInt64Array&>(*ints).Value(row))
                           : static_cast<const arrow::Int64Array&>(*ints).Value(row);
    const std::optional<int> order = compare_integer_float(i, f.Value(row));
    // Without an order (NaN) only kNotEq holds: 1 != NaN is true, while 1 < NaN and 1 = NaN are
    // false, not null.
    out.UnsafeAppend(order ? holds(op, *order) : op == NumberComparison::kNotEq);
  }
  std::shared_ptr<arrow::Array> result;
  REL_ARROW_TRY(out.Finish(&result));
  // Two scalars went through the loop as one row, which is taken out again so that the answer is a
  // scalar too.
  if (scalar) {
    auto s = result->GetScalar(0);
    if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
    return arrow::Datum(*s);
  }
  return arrow::Datum(std::move(result));
}

}  // namespace kw::relational
