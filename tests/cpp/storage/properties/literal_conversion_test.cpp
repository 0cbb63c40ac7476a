#include "storage/properties/literal_conversion.h"

#include <gtest/gtest.h>

namespace kw::storage::literal_conversion_test {
namespace {

TEST(LiteralConversionTest, EveryKindRoundTrips) {
  using L = ir::LiteralValue;
  const L values[] = {
      L(), L::Bool{true}, L::Int{-3}, L::Float{0.5}, L::Str{"x"}, L::Uuid{{1, 2}},
      L::Duration{1, 2, 3, 4}, L::DateTime{9}, L::Date{-1}, L::LocalDateTime{1, 2}, L::Time{3},
      L::ZonedTime{4, -60}, L::ZonedDateTime{1, 2, 3, "UTC"},
      L::List{{L::Int{1}, L(), L::List{{L::Str{"y"}}}}},
      L::Map{{{"k", L::Date{2}}}},
  };
  for (const L& literal : values) {
    const PropertyValue value = property_value_from_literal(literal);
    EXPECT_EQ(static_cast<size_t>(value.kind()), literal.value.index());
    EXPECT_EQ(literal_from_property_value(value), literal);
  }
}

}  // namespace
}  // namespace kw::storage::literal_conversion_test
