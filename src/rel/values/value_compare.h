#pragma once

// Cypher equality and ordering of single values: three-valued, with integers equal to floats of
// the same value, lists and maps compared element by element and incomparable kinds unknown.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>

#include "rel/values/scalar_values.h"

namespace kw::rel {

enum class Ordering : int8_t { kLess = -1, kEqual = 0, kGreater = 1 };

// True, false or unknown (absent). Never fails.
std::optional<bool> cypher_values_equal(const ScalarPtr& a, const ScalarPtr& b);
// Whether `x` is one of `elements`, three-valued; no elements is false even for a null `x`.
std::optional<bool> list_contains_value(const ScalarPtr& x, const arrow::Array& elements);
// The Cypher order of two values; absent when they do not compare.
std::optional<Ordering> cypher_compare_values(const ScalarPtr& a, const ScalarPtr& b);
// Two numeric scalars as the numbers they are: an integer beside a float is never rounded to a
// float; none when either is NaN.
std::optional<Ordering> compare_numbers(const arrow::Scalar& a, const arrow::Scalar& b);
// Lexicographic order of two element arrays.
std::optional<Ordering> compare_list_values(const arrow::Array& left, const arrow::Array& right);

// Opcodes: 0 <, 1 <=, 2 >, 3 >=; any other opcode is never true.
inline constexpr uint8_t kOpLess = 0;
inline constexpr uint8_t kOpLessEq = 1;
inline constexpr uint8_t kOpGreater = 2;
inline constexpr uint8_t kOpGreaterEq = 3;
// Null operands give unknown; a NaN between numbers gives false.
std::optional<bool> compare_with_opcode(const ScalarPtr& left, const ScalarPtr& right,
                                        uint8_t opcode);

}  // namespace kw::rel
