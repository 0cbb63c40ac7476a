#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../../relational/fixture.h"
#include "rel/functions/cypher_functions.h"
#include "rel/functions/function_types.h"
#include "relational/logical_plan.h"

namespace kw::rel::registry_test {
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

// The kind is a field of its own: two objects of one type told apart by it alone are two
// functions, and an object of another type is never equal, whatever its name.
TEST(CypherRegistryTest, KindDecidesEqualityBesideTheSignature) {
  const auto body = [](const std::vector<ArrayPtr>&, int64_t) -> relational::RelResult<ArrayPtr> {
    return relational::rel_fail(relational::EngineError::internal("not run"));
  };
  const auto boolean = fixed_type(arrow::boolean());
  const auto sig = relational::Signature::exact(2);
  const CypherBoolOp and_op(BoolOpKind::kAnd, "cypher_x", sig, boolean, body);
  const CypherBoolOp or_op(BoolOpKind::kOr, "cypher_x", sig, boolean, body);
  const CypherBoolOp and_again(BoolOpKind::kAnd, "cypher_x", sig, boolean, body);
  const CypherStringPredicate starts(StringPredicateKind::kStarts, "cypher_x", sig, boolean, body);
  const CypherFunction plain("cypher_x", sig, boolean, body);
  EXPECT_FALSE(and_op.equals(or_op));
  EXPECT_TRUE(and_op.equals(and_again));
  EXPECT_EQ(and_op.hash_value(), and_again.hash_value());
  EXPECT_FALSE(and_op.equals(starts));
  EXPECT_FALSE(and_op.equals(plain));
  EXPECT_FALSE(plain.equals(and_op));
  const auto shared = std::dynamic_pointer_cast<const CypherConversion>(
      cypher_scalar_function("cypher_to_boolean"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->kind(), ConversionKind::kBoolean);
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
}  // namespace kw::rel::registry_test

namespace kw::rel::registry_test {
namespace {

// Every function answers a batch of zero rows with an empty array of the type it reports, and
// a batch of null rows with an array of that type too.
TEST(CypherRegistryTest, ResultsHaveTheReportedType) {
  for (const auto& name : cypher_scalar_function_names()) {
    const auto f = cypher_scalar_function(name);
    const size_t arity = f->signature().variadic ? 1 : f->signature().arity;
    for (const auto& arg_type : {arrow::null(), arrow::int64(), arrow::utf8()}) {
      for (const int64_t rows : {0, 2}) {
        relational::DataTypes types(arity, arg_type);
        relational::ScalarFunctionArgs args;
        for (size_t i = 0; i < arity; ++i) {
          args.args.emplace_back(*arrow::MakeArrayOfNull(arg_type, rows));
          args.arg_fields.push_back(arrow::field("x", arg_type));
        }
        args.num_rows = rows;
        auto type = f->return_type(types);
        auto out = f->invoke(args);
        if (!type || !out) continue;  // refusing such an argument is a function's own rule
        EXPECT_EQ(out->length(), rows) << name << " " << arg_type->ToString();
        EXPECT_TRUE(out->type()->Equals(**type))
            << name << ": " << out->type()->ToString() << " vs " << (*type)->ToString();
      }
    }
  }
}

}  // namespace
}  // namespace kw::rel::registry_test
