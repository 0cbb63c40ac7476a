/*
 * Binds values to the placeholder of a one-row projection and runs the result, checking the
 * unbound and wrongly bound cases too.
 */
#include "exec/plan_bindings.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "relational/session.h"

namespace kw::exec::plan_bindings_test {
namespace {

namespace rel = relational;

TEST(PlanBindingsTest, PlaceholdersTakeTheirValues) {
  auto base = rel::LogicalPlanBuilder::empty(true)
                  .project({rel::placeholder("$x"), rel::lit_i64(1)})
                  .build();
  ASSERT_TRUE(base.has_value()) << base.error().to_string();
  // With no bindings the plan comes back as the same node, its placeholder still open.
  auto same = rewrite_plan_with_bindings(*base, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(&same->node(), &base->node());

  // Binding names leave out the $, and a name the plan doesn't use is ignored.
  auto bound = rewrite_plan_with_bindings(
      *base, {{"x", ir::LiteralValue(ir::LiteralValue::Int{7})},
              {"unused", ir::LiteralValue(ir::LiteralValue::Null{})}});
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  rel::SessionContext session;
  auto rows = session.collect(*bound);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*rows)[0]->column(0)).Value(0), 7);

  // Once any binding is given, a placeholder without a value is a plan error.
  auto missing = rewrite_plan_with_bindings(*base, {{"y",
      ir::LiteralValue(ir::LiteralValue::Int{1})}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), KwError::Kind::kPlan);
}

}  // namespace
}  // namespace kw::exec::plan_bindings_test
