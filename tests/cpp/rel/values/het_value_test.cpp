/*
 * Checks heterogeneous values, structs whose __het_tag says which other field holds the value,
 * together with the comparison and integer coercion of scalars. The first tests fix the struct's
 * fields at each depth and what decoding gives for good, null and malformed input. The later ones
 * compare scalars of different kinds, a tagged one among them, and pin the exact error texts of
 * integer_argument.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../functions/function_fixture.h"
#include "rel/values/het_value.h"
#include "rel/values/value_coerce.h"
#include "rel/values/value_compare.h"

namespace kw::rel::het_value_test {
namespace {

using testing::sc;

TEST(HetValueTest, FieldsByDepth) {
  const auto d0 = het_value_fields(0);
  ASSERT_EQ(d0.size(), 6u);
  EXPECT_EQ(d0[1]->name(), "__het_tag");
  EXPECT_FALSE(d0[1]->nullable());
  // Depth 1 adds two fields to the six of depth 0. Field 6 is the list, and its items are one
  // level shallower, which is what ends the nesting.
  const auto d1 = het_value_fields(1);
  ASSERT_EQ(d1.size(), 8u);
  EXPECT_TRUE(static_cast<const arrow::ListType&>(*d1[6]->type()).value_type()->Equals(*het_value_type(0)));
  EXPECT_FALSE(het_map_entry_fields(0)[0]->nullable());
}

TEST(HetValueTest, DecodingShapes) {
  const auto variant = arrow::struct_({arrow::field("__het_tag", arrow::int8(), false),
                                       arrow::field("__het_float", arrow::float64()),
                                       arrow::field("__het_value_1", arrow::utf8())});
  // Has the right field names but an int32 tag where the layout uses int8, so it must not be
  // decoded.
  const auto wide_tag = arrow::struct_({arrow::field("__het_tag", arrow::int32()), arrow::field("__het_int", arrow::int64())});
  struct Case {
    std::shared_ptr<arrow::Scalar> value;
    std::string expected;  // the decoded scalar, "none" when not decodable
  };
  const std::vector<Case> cases = {
      {sc(testing::het1(), testing::het_int(7)), "7"},
      {sc(testing::het1(), "null"), "null"},
      {sc(testing::het1(), R"({"__het_tag":5,"__het_map":[]})"), "{}"},
      // A variant field wins over the fixed field of the same tag.
      {sc(variant, R"({"__het_tag":1,"__het_float":2.5,"__het_value_1":"v"})"), "v"},
      {sc(testing::het1(), R"({"__het_tag":9})"), "none"},
      {sc(wide_tag, R"({"__het_tag":0,"__het_int":1})"), "none"},
      {sc(arrow::int64(), "3"), "none"},
  };
  for (const auto& c : cases) {
    const auto d = decode_het_scalar(*c.value);
    // Keeps three outcomes apart: no result at all, a decoded null, and a decoded value. Tag 9
    // gives the first, a null struct the second.
    const std::string got = !d ? "none" : (*d)->is_valid ? (*d)->ToString() : "null";
    EXPECT_EQ(got, c.expected) << c.value->ToString();
  }
  // A map decodes to a struct in entry order; its values stay heterogeneous values.
  const auto map = sc(testing::het1(), R"({"__het_tag":5,"__het_map":[{"__het_mkey":"b","__het_mval":)" +
                                           testing::het_int(1) + R"(},{"__het_mkey":"a","__het_mval":null}]})");
  const auto decoded = *decode_het_scalar(*map);
  ASSERT_EQ(decoded->type->num_fields(), 2);
  EXPECT_EQ(decoded->type->field(0)->name(), "b");
  // Decoding goes one level deep: the field still has a heterogeneous type and needs decoding of
  // its own.
  EXPECT_TRUE(is_het_value_type(decoded->type->field(0)->type().get()));
  // Normalising twice is normalising once; dictionaries unwrap.
  const auto dict = std::make_shared<arrow::DictionaryScalar>(
      arrow::DictionaryScalar::ValueType{std::make_shared<arrow::Int32Scalar>(0),
                                         testing::arr(testing::het1(), "[" + testing::het_str("x") + "]")},
      arrow::dictionary(arrow::int32(), testing::het1()));
  EXPECT_EQ(normalize_het_scalar(dict)->ToString(), "x");
  EXPECT_EQ(normalize_het_scalar(normalize_het_scalar(dict))->ToString(), "x");
}

TEST(ValueCompareTest, OrderingAcrossKinds) {
  struct Case {
    std::shared_ptr<arrow::Scalar> a;
    std::shared_ptr<arrow::Scalar> b;
    // nullopt means the two values have no order, which is not the same as being equal.
    std::optional<Ordering> expected;
  };
  const auto i64 = arrow::int64();
  // The uint64 row holds 2^64 - 1, which would turn into -1 if it were cast to int64 and then sort
  // below 2^63 - 1. In the list row the second elements decide, 3 against 2, before the lengths
  // matter. Lists of text and of integers have no order, nor does NaN against a number.
  const std::vector<Case> cases = {
      {sc(i64, "1"), sc(arrow::float64(), "1.5"), Ordering::kLess},
      {sc(arrow::uint64(), "18446744073709551615"), sc(i64, "9223372036854775807"), Ordering::kGreater},
      {sc(arrow::boolean(), "false"), sc(arrow::boolean(), "true"), Ordering::kLess},
      {sc(arrow::utf8(), "\"ab\""), sc(arrow::utf8(), "\"abc\""), Ordering::kLess},
      {sc(arrow::list(i64), "[1, 3]"), sc(arrow::list(i64), "[1, 2, 9]"), Ordering::kGreater},
      {sc(arrow::list(arrow::utf8()), R"(["a"])"), sc(arrow::list(i64), "[1]"), std::nullopt},
      {sc(arrow::large_utf8(), "\"a\""), sc(arrow::large_utf8(), "\"b\""), std::nullopt},
      {sc(arrow::float64(), "NaN"), sc(arrow::float64(), "1"), std::nullopt},
      {sc(testing::het1(), testing::het_int(2)), sc(i64, "3"), Ordering::kLess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cypher_compare_values(c.a, c.b), c.expected) << c.a->ToString() << " vs " << c.b->ToString();
  }
}

TEST(ValueCoerceTest, IntegerArguments) {
  // Any integer width is accepted, here uint32. The second argument is the name that opens the
  // error message, and a null of an integer type is refused like a text.
  EXPECT_EQ(*integer_argument(*sc(arrow::uint32(), "7"), "range end"), 7);
  EXPECT_EQ(integer_argument(*sc(arrow::utf8(), "\"a\""), "range end").error().to_string(),
            "Error during planning: range end must be an integer, got Utf8(\"a\")");
  EXPECT_EQ(integer_argument(*sc(arrow::int64(), "null"), "range end").error().to_string(),
            "Error during planning: range end must be an integer, got Int64(NULL)");
}

}  // namespace
}  // namespace kw::rel::het_value_test
