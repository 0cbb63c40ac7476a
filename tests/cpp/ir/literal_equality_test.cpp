/*
 * Pins what equality means for literal values through a table of pairs, each with its expected
 * answer. The kind of value counts as well as its content, so an integer 1 differs from a float
 * 1.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ir/literal_value.h"

namespace kw::ir::literal_equality_test {
namespace {

TEST(LiteralEqualityTest, VariantsPayloadsAndOrder) {
  using L = LiteralValue;
  const L nan = L::Float{std::nan("")};
  struct Case {
    L a;
    L b;
    bool equal;
  };
  // Floats follow IEEE rules: 0.0 equals -0.0 and NaN differs from itself, which also makes two
  // lists holding it unequal. Maps compare in entry order, like lists.
  const std::vector<Case> cases = {
      {L::Null{}, L::Null{}, true},
      {L::Int{1}, L::Float{1.0}, false},
      {nan, nan, false},
      {L::Float{0.0}, L::Float{-0.0}, true},
      {L::ZonedDateTime{1, 2, 0, "Europe/Paris"}, L::ZonedDateTime{1, 2, 0, "Europe/Rome"}, false},
      {L::ZonedDateTime{1, 2, 0, std::nullopt}, L::ZonedDateTime{1, 2, 0, "UTC"}, false},
      {L::ZonedDateTime{1, 2, 0, std::nullopt}, L::ZonedDateTime{1, 2, 0, std::nullopt}, true},
      {L::List{{L::Int{1}, L::Int{2}}}, L::List{{L::Int{1}, L::Int{2}}}, true},
      {L::List{{L::Int{1}, L::Int{2}}}, L::List{{L::Int{2}, L::Int{1}}}, false},
      {L::Map{{{"a", L::Int{1}}, {"b", L::Int{2}}}}, L::Map{{{"b", L::Int{2}}, {"a", L::Int{1}}}},
       false},
      {L::List{{nan}}, L::List{{nan}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
  }
}

}  // namespace
}  // namespace kw::ir::literal_equality_test
