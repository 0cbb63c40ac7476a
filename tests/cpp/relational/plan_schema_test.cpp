/*
 * Checks how a schema whose columns may carry a relation name resolves references, refuses
 * clashing fields and prints itself, and how engine errors become text. The schema tests share the
 * four columns of `two_relations`; the error tests build errors directly and pass them through
 * `to_string`, `to_kw_error` and `statement_message`, which word the same error differently.
 */
#include "relational/plan_schema.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "relational/expr.h"
#include "relational/session.h"

namespace kw::relational::plan_schema_test {
namespace {

// Two relations have an x, so a bare x is ambiguous, while y occurs once. The last column has no
// relation and a dot inside its own name.
SchemaPtr two_relations() {
  auto s = PlanSchema::make({{"a", arrow::field("x", arrow::int64())},
                             {"b", arrow::field("x", arrow::utf8())},
                             {"b", arrow::field("y", arrow::float64(), false)},
                             {std::nullopt, arrow::field("c.d", arrow::boolean())}});
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(PlanSchemaTest, Lookup) {
  const auto s = two_relations();
  struct Case {
    std::string name;
    std::optional<size_t> index;
  };
  // A bare name resolves when a single column bears it, so y and b.y both give 2. c.d reads like
  // column d of relation c, yet must find the unqualified field at 3.
  const Case cases[] = {
      {"a.x", 0}, {"b.x", 1}, {"y", 2}, {"b.y", 2}, {"c.d", 3}, {"x", std::nullopt},  // ambiguous
      {"z", std::nullopt}, {"a.y", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->maybe_index_of_column(Column::from_qualified_name(c.name)), c.index) << c.name;
  }
  // `maybe_index_of_column` answers nullopt for ambiguous and absent names alike; here the error
  // has to tell the two apart.
  auto err = s->index_of_column(Column::from_qualified_name("x"));
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("Ambiguous reference to unqualified field x"),
            std::string::npos);
  err = s->index_of_column(Column::from_qualified_name("zz"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), EngineError::Kind::kPlan);
  EXPECT_NE(err.error().to_string().find("No field named zz"), std::string::npos);
}

TEST(PlanSchemaTest, RefusesDuplicatesAndDisplays) {
  auto dup = PlanSchema::make({{"a", arrow::field("x", arrow::int64())},
                               {"a", arrow::field("x", arrow::int64())}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate qualified field name a.x"), std::string::npos);
  // An unqualified x beside a.x is refused too, whereas a.x beside b.x is accepted in
  // `two_relations`.
  auto amb = PlanSchema::make({{"a", arrow::field("x", arrow::int64())},
                               {std::nullopt, arrow::field("x", arrow::int64())}});
  EXPECT_FALSE(amb);
  // ";N" marks a nullable field; b.y lacks it because it alone is built with nullable false.
  EXPECT_EQ(two_relations()->to_string(),
            "[a.x:Int64;N, b.x:Utf8;N, b.y:Float64, c.d:Boolean;N]");
}

TEST(EngineErrorTest, DisplayAndConversion) {
  EXPECT_EQ(EngineError::execution("boom").to_string(), "Execution error: boom");
  EXPECT_EQ(EngineError::plan("p").to_string(), "Error during planning: p");
  EXPECT_EQ(EngineError::internal("i").to_string(), "Internal error: i");
  // An external error carries a KwError, and converting it gives back that error's own kind,
  // storage, not a general one.
  const auto ext = EngineError::external(KwError::storage("disk"));
  EXPECT_EQ(to_kw_error(ext).kind(), KwError::Kind::kStorage);
  EXPECT_EQ(to_kw_error(EngineError::plan("p")).kind(), KwError::Kind::kPlan);
  EXPECT_EQ(to_kw_error(EngineError::execution("e")).message(), "e");
}

// What a statement reports: the engine's own words without kind prefixes, Arrow's failures
// without status codes or kernel signatures.
TEST(EngineErrorTest, StatementMessagesArePlain) {
  struct Case {
    EngineError error;
    std::string message;
  };
  // Internal errors keep their prefix, unlike execution and planning errors.
  const Case cases[] = {
      {EngineError::execution("integer overflow in +"), "integer overflow in +"},
      {EngineError::plan("No field named zz"), "No field named zz"},
      {EngineError::arrow("Invalid: overflow"), "integer overflow"},
      {EngineError::arrow("Invalid: divide by zero"), "division by zero"},
      {EngineError::arrow("Invalid: integers to negative integer powers are not allowed"),
       "power() of integers takes no negative exponent: a float base gives the fraction "
       "(power(2.0, -1) is 0.5)"},
      {EngineError::arrow("NotImplemented: Function 'equal' has no kernel matching input types "
                          "(struct<a: int64>, struct<a: int64 not null>)"),
       "`equal` does not apply to values of these types"},
      {EngineError::arrow("Type error: cannot cast"), "cannot cast"},
      {EngineError::arrow("Compute error: Overflow happened on: sum"), "integer overflow in sum"},
      {EngineError::arrow("Compute error: something else"), "something else"},
      {EngineError::external(KwError::storage("disk")), "disk"},
      {EngineError::internal("lost"), "Internal error: lost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement_message(c.error), c.message) << c.error.to_string();
  }
}

}  // namespace
}  // namespace kw::relational::plan_schema_test
