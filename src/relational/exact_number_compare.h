#pragma once

#include <arrow/datum.h>

#include <cstdint>
#include <optional>

#include "relational/error.h"

// An integer and a float compared as the numbers they are: the integer is never rounded to the
// nearest float, so 2^53 + 1 and 2^53 as a float are two values, as they are to grouping.
namespace kw::relational {

// -1, 0 or 1 as `i` is below, equal to or above `f`; none when `f` is NaN.
std::optional<int> compare_integer_float(__int128 i, double f);

enum class NumberComparison : uint8_t { kEq, kNotEq, kLt, kLtEq, kGt, kGtEq };

// True when one side is an integer and the other a float, the pair the kernels would compare
// as two floats.
bool is_integer_float_pair(const arrow::DataType& left, const arrow::DataType& right);

// `left op right` row by row for an integer beside a float (either order), arrays or scalars;
// a null on either side is a null row, NaN is unequal to everything and unordered.
RelResult<arrow::Datum> compare_integer_float_datums(NumberComparison op,
                                                     const arrow::Datum& left,
                                                     const arrow::Datum& right);

}  // namespace kw::relational
