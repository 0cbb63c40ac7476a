#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../../relational/fixture.h"
#include "rel/functions/cypher_functions.h"
#include "relational/logical_plan.h"

namespace kw::rel {
namespace {

using relational::col;
using relational::LogicalPlanBuilder;

TEST(CypherRegistryTest, FunctionsAreSharedObjectsWithTheirArity) {
  struct Case {
    std::string name;
    size_t arity;
    relational::Volatility volatility;
  };
  const std::vector<Case> cases = {
      {"cypher_eq", 2, relational::Volatility::kImmutable},
      {"cypher_cmp_pred", 3, relational::Volatility::kImmutable},
      {"cypher_and", 2, relational::Volatility::kImmutable},
      {"cypher_range", 3, relational::Volatility::kVolatile},
      {"cypher_datetime_project", 17, relational::Volatility::kImmutable},
      {"cypher_localdatetime_truncate", 16, relational::Volatility::kImmutable},
  };
  for (const auto& c : cases) {
    auto f = cypher_scalar_function(c.name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->name(), c.name);
    EXPECT_TRUE(f->signature().accepts(c.arity)) << c.name;
    EXPECT_FALSE(f->signature().accepts(c.arity + 1)) << c.name;
    EXPECT_EQ(f->signature().volatility, c.volatility) << c.name;
    EXPECT_EQ(f.get(), cypher_scalar_function(c.name).get());
  }
  // One type, different kinds: different functions.
  EXPECT_FALSE(cypher_scalar_function("cypher_and")->equals(*cypher_scalar_function("cypher_or")));
  EXPECT_TRUE(cypher_scalar_function("cypher_and")->equals(*cypher_scalar_function("cypher_and")));
  EXPECT_EQ(cypher_scalar_function("cypher_nope"), nullptr);
}

TEST(CypherRegistryTest, CallsByNameAndTheirErrors) {
  auto unknown = cypher_call("cypher_nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Error during planning: Invalid function 'cypher_nope'");
  auto arity = cypher_call("cypher_size", {col("x"), col("y")});
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().message(), "Function 'cypher_size' does not accept 2 arguments");
  auto ok = cypher_call("cypher_size", {col("x")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->schema_name(), "cypher_size(x)");

  const auto registry = cypher_function_registry();
  EXPECT_TRUE(registry->scalar("cypher_eq"));
  EXPECT_TRUE(registry->scalar("abs"));  // the engine's own built-ins stay
  // The engine's own lookup by name finds the library's shared objects.
  EXPECT_EQ(relational::builtin_scalar("cypher_and").get(), cypher_scalar_function("cypher_and").get());
  auto by_engine = relational::call_builtin("cypher_eq", {col("x"), col("y")});
  ASSERT_TRUE(by_engine);
  EXPECT_EQ(by_engine->schema_name(), "cypher_eq(x,y)");
}

TEST(CypherRegistryTest, RunsInsideRelationalPlans) {
  // A filter with Cypher equality and a projection through the engine, with and without a
  // constant argument, over two input batches.
  auto eq = cypher_call("cypher_eq", {col("x"), col("y")});
  auto lt = cypher_call("cypher_cmp_pred", {col("x"), col("y"), relational::lit_i64(0)});
  auto key = cypher_call("cypher_order_key", {col("x")});
  ASSERT_TRUE(eq && lt && key);
  auto plan = LogicalPlanBuilder(relational::testing::table(
                                     "t",
                                     {{"x", arrow::int64(), "[1, 2, null, 4]"},
                                      {"y", arrow::float64(), "[1.0, 3.0, 1.0, NaN]"}},
                                     true))
                  .project({eq->alias("eq"), lt->alias("lt"), key->alias("k")})
                  .build();
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto rows = relational::testing::run(*plan);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, std::vector<std::string>({"true|false|80:num:bff0000000000000",
                                             "false|true|80:num:c000000000000000", "NULL|NULL|99:null",
                                             "false|false|80:num:c010000000000000"}));
}

}  // namespace
}  // namespace kw::rel
