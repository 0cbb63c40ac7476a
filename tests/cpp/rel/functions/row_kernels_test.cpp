/*
 * Checks the row kernels on two levels. The first test calls boolean kernels directly with a row
 * range and a builder, and inspects what they append. The second calls arithmetic functions by
 * name through the fixture and renders each result with its value kind, so that an integer 3 and a
 * float 3 cannot pass for each other. Both are driven by case tables, and heterogeneous inputs are
 * written as JSON for the struct type that `het1()` gives.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "function_fixture.h"
#include "rel/functions/row_kernels.h"

namespace kw::rel::row_kernels_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::het_str;
using testing::show;

// The number is written twice, as the key and as the float itself. `std::to_string` keeps six
// decimals, so 0.5 becomes 0.500000; test values must be finite and need no more digits than that.
std::string het_float(double v) {
  const std::string x = std::to_string(v);
  return R"({"__het_key":)" + x + R"(,"__het_tag":1,"__het_float":)" + x + "}";
}

using BoolKernel = std::function<relational::RelStatus(const RowArgs&, RowRange,
                                                       arrow::BooleanBuilder&)>;

// A kernel run over rows [1, 3) of four-row arguments appends exactly those two rows, so a
// batch split into ranges gives the same answer as one call over all rows.
TEST(RowKernelsTest, BooleanKernelsAppendOnlyTheirRange) {
  // The kernels have different native signatures, so each is stored as a `BoolKernel`, wrapped in
  // a lambda where it also takes an operation number.
  struct Case {
    const char* name;
    BoolKernel kernel;
    RowArgs args;
    std::string expected;
  };
  const auto i64 = arrow::int64();
  const auto text = arrow::utf8();
  const auto ints = arrow::list(i64);
  // Only rows 1 and 2 may show in the result. In the first case they are 2 = 2.0, which is true,
  // and null = 3, which is null; rows 0 and 3 would add true and false. In the list case 2 is
  // found in [2, null], giving true, while 3 against [null] stays undecided and gives null.
  const std::vector<Case> cases = {
      {"eq", eq_row, {arr(i64, "[1, 2, null, 4]"), arr(arrow::float64(), "[1, 2.0, 3, 5]")},
       "[true, null]"},
      {"cmp <", cmp_pred_row,
       {arr(i64, "[9, 1, 5, 9]"), arr(i64, "[0, 2, 4, 0]"), arr(arrow::int8(), "[0, 0, 0, 0]")},
       "[true, false]"},
      {"in list", in_list_row,
       {arr(i64, "[1, 2, 3, 4]"), arr(ints, "[[1], [2, null], [null], []]")}, "[true, null]"},
      {"in het list", in_het_list_row,
       {arr(i64, "[1, 7, 3, 4]"),
        arr(het1(), "[null, " + std::string(R"({"__het_tag":4,"__het_list":[)") + het_int(7) +
                        R"(]}, {"__het_tag":4,"__het_list":[)" + het_str("x") + "]}, null]")},
       "[true, false]"},
      {"disjoint", relationship_disjoint_row,
       {arr(arrow::list(arrow::fixed_size_binary(2)), R"([["aa"], ["ab"], [], ["cd"]])"),
        arr(arrow::list(arrow::fixed_size_binary(2)), R"([["aa"], ["ab"], ["cd"], ["cd"]])")},
       "[false, true]"},
      {"starts with",
       [](const RowArgs& a, RowRange r, arrow::BooleanBuilder& b) {
         return string_predicate_row(a, 0, r, b);
       },
       {arr(text, R"(["ab", "abc", null, "x"])"), arr(text, R"(["a", "ab", "a", "y"])")},
       "[true, null]"},
      {"xor",
       [](const RowArgs& a, RowRange r, arrow::BooleanBuilder& b) { return bool_op_row(a, 2, r, b); },
       {arr(arrow::boolean(), "[true, true, false, null]"),
        arr(arrow::boolean(), "[true, false, null, true]")},
       "[true, null]"},
  };
  for (const auto& c : cases) {
    arrow::BooleanBuilder b;
    // Reserving changes the capacity and not the length, so the finished array holds just the rows
    // the kernel appended.
    ASSERT_TRUE(b.Reserve(4).ok());
    auto status = c.kernel(c.args, {1, 3}, b);
    ASSERT_TRUE(status) << c.name << ": " << status.error().to_string();
    std::shared_ptr<arrow::Array> out;
    ASSERT_TRUE(b.Finish(&out).ok());
    EXPECT_EQ(show(out), c.expected) << c.name;
  }
}

// Arithmetic with a heterogeneous operand decides per row: integers stay integral, a float on
// either side makes a float, a float divisor of zero is infinite, anything else is an error.
TEST(RowKernelsTest, ArithmeticOnHeterogeneousValues) {
  struct Case {
    const char* function;
    std::shared_ptr<arrow::Array> left;
    std::shared_ptr<arrow::Array> right;
    std::string expected;
  };
  // Each row must already be JSON text, either a heterogeneous value or the word null.
  const auto mixed = [](std::vector<std::string> rows) {
    std::string json = "[";
    for (size_t i = 0; i < rows.size(); ++i) json += (i ? ", " : "") + rows[i];
    return arr(het1(), json + "]");
  };
  const auto i64 = arrow::int64();
  const auto f64 = arrow::float64();
  // Integer division truncates, so 7 / 2 is 3 and 6 / 4 is 1, while 7.0 / 2 is 3.5. The remainder
  // takes the sign of the left operand: -7 modulo 2 is -1. Results printed without a kind, such as
  // [2.5] for 3 - 0.5, come from a plain float64 column: a float64 operand or `cypher_power` gives
  // one, even where the heterogeneous operand holds an integer.
  const std::vector<Case> cases = {
      {"cypher_divide", mixed({het_int(7), het_float(7.0), "null"}), arr(i64, "[2, 2, 2]"),
       "[int: 3, float: 3.5, null]"},
      {"cypher_divide", mixed({het_int(1), het_float(-2.0)}), arr(f64, "[0, 0]"), "[inf, -inf]"},
      {"cypher_divide", arr(i64, "[6]"), mixed({het_int(4)}), "[int: 1]"},
      {"cypher_modulo", mixed({het_int(-7), het_float(7.5)}), arr(i64, "[2, 2]"),
       "[int: -1, float: 1.5]"},
      {"cypher_multiply", mixed({het_int(3), het_float(0.5)}), arr(i64, "[-1, -1]"),
       "[int: -3, float: -0.5]"},
      {"cypher_subtract", mixed({het_int(3)}), arr(f64, "[0.5]"), "[2.5]"},
      {"cypher_add", mixed({het_int(3), het_str("a"), het_float(1.5)}), arr(i64, "[1, 1, null]"),
       "[int: 4, str: a1, null]"},
      {"cypher_power", mixed({het_int(2), het_float(0.5)}), arr(i64, "[-1, 2]"), "[0.5, 0.25]"},
      {"cypher_divide", mixed({het_int(1)}), arr(i64, "[0]"), "error: division by zero"},
      {"cypher_modulo", mixed({het_int(1)}), arr(i64, "[0]"), "error: division by zero"},
      {"cypher_subtract", mixed({het_int(INT64_MIN)}), arr(i64, "[1]"),
       "error: integer overflow in -"},
      {"cypher_divide", mixed({het_str("a")}), arr(f64, "[2]"),
       "error: / cannot be applied to String and Float"},
      {"cypher_multiply", mixed({het_int(INT64_MAX)}), arr(i64, "[2]"),
       "error: integer overflow in *"},
  };
  // A float64 column is printed bare, and other results are unwrapped first and labelled with
  // their kind. Whatever is neither int64 nor double after unwrapping is labelled `str`, which
  // suffices for the values these cases produce.
  const auto text = [](const std::shared_ptr<arrow::Array>& a) {
    std::string out = "[";
    for (int64_t i = 0; i < a->length(); ++i) {
      auto s = *a->GetScalar(i);
      if (i) out += ", ";
      if (!s->is_valid) {
        out += "null";
      } else if (s->type->id() == arrow::Type::DOUBLE) {
        // A heterogeneous struct can be valid as a scalar and still unwrap to null, so validity is
        // tested again after unwrapping.
        out += s->ToString();
      } else if (auto v = normalize_het_scalar(s); !v->is_valid) {
        out += "null";
      } else {
        const auto id = v->type->id();
        out += (id == arrow::Type::INT64 ? "int: " : id == arrow::Type::DOUBLE ? "float: " : "str: ") +
               v->ToString();
      }
    }
    return out + "]";
  };
  for (const auto& c : cases) {
    // The row count comes from the left operand, so both arrays of a case must have the same
    // length.
    auto r = testing::invoke(c.function, {c.left, c.right}, c.left->length());
    const std::string got = r ? text(*r) : "error: " + r.error().to_string();
    if (c.expected.starts_with("error: ")) {
      // `substr(7)` drops the seven characters of `error: `. The rest is searched for rather than
      // compared, since the full message may carry a prefix. A call that succeeds yields a
      // bracketed list without that text, so the case fails.
      EXPECT_NE(got.find(c.expected.substr(7)), std::string::npos) << c.function << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.function;
    }
  }
}

}  // namespace
}  // namespace kw::rel::row_kernels_test
