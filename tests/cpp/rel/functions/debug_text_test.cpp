/*
 * Pins the exact debug text of scalar functions, aggregates and fresh accumulators. Shared
 * functions are looked up by name, while those that carry parameters are built by their factories.
 * Aggregates go one step further: the return type is worked out first, since the accumulator is
 * created from it. Field order, spacing and quoting all count, so a change to the text of a
 * covered type must be matched here.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"
#include "rel/functions/cypher_functions.h"
#include "rel/functions/debug_text.h"
#include "rel/functions/graph_functions.h"
#include "rel/functions/list_comprehension_functions.h"
#include "rel/functions/value_access_functions.h"
#include "relational/expr.h"

namespace kw::rel::debug_text_test {
namespace {

// The signature text shared by the two-argument immutable functions; the others spell theirs out.
constexpr const char* kTwo = "Signature { arity: 2, volatility: Immutable }";

TEST(FunctionDebugTextTest, SharedFunctionsNameTheirTypeAndKind) {
  struct Case {
    const char* function;
    std::string expected;
  };
  // The position of the signature differs by type: CypherBoolOp prints it before its kind,
  // CypherConversion after it.
  const std::vector<Case> cases = {
      {"cypher_eq", std::string("CypherEq { signature: ") + kTwo + " }"},
      {"cypher_and", std::string("CypherBoolOp { signature: ") + kTwo + ", kind: And }"},
      {"cypher_xor", std::string("CypherBoolOp { signature: ") + kTwo + ", kind: Xor }"},
      {"cypher_ends_with",
       std::string("CypherStringPredicate { signature: ") + kTwo + ", kind: Ends }"},
      {"cypher_to_float",
       "CypherConversion { kind: Float, signature: Signature { arity: 1, volatility: "
       "Immutable } }"},
      {"cypher_relationship_type",
       "CypherGraphMetadata { kind: RelationshipType, signature: Signature { arity: 1, "
       "volatility: Immutable } }"},
      {"cypher_range", "CypherRange { signature: Signature { arity: 3, volatility: Volatile } }"},
      {"cypher_path_nodes",
       std::string("CypherPathNodes { signature: ") + kTwo + ", hydrate: None }"},
  };
  for (const auto& c : cases) {
    const auto f = cypher_scalar_function(c.function);
    // ASSERT stops the test on an unknown name, because the next line dereferences the pointer.
    ASSERT_TRUE(f != nullptr) << c.function;
    EXPECT_EQ(function_debug_text(*f), c.expected);
  }
}

TEST(FunctionDebugTextTest, PerSiteFunctionsShowTheirParameters) {
  EXPECT_EQ(function_debug_text(*static_value_access_function("name")),
            "CypherStaticValueAccess { key: \"name\", signature: Signature { arity: 1, volatility: "
            "Immutable } }");
  // The two None texts have different sources: the first is the quantifier kind kNone, the second
  // an absent predicate.
  const auto invariant = invariant_quantifier_function(QuantifierKind::kNone, std::nullopt);
  EXPECT_EQ(function_debug_text(*invariant),
            "CypherInvariantQuantifier { kind: None, predicate: None, signature: Signature { "
            "arity: 1, volatility: Immutable } }");
  // Only the start and end are compared, which leaves the text of the predicate expression open.
  // The arity counts one argument plus one for each outer name, so o1 and o2 give 3; the element
  // name x adds nothing. The comprehension below has no outer names and gets 1.
  const std::string quantifier = function_debug_text(
      *quantifier_function(QuantifierKind::kSingle, relational::lit_bool(true), "x", {"o1", "o2"}));
  EXPECT_TRUE(quantifier.starts_with("CypherQuantifier { kind: Single, predicate: "));
  EXPECT_TRUE(quantifier.ends_with(
      "elem_name: \"x\", outer_names: [\"o1\", \"o2\"], signature: Signature { arity: 3, "
      "volatility: Volatile } }"))
      << quantifier;
  const std::string comprehension =
      function_debug_text(*list_comprehension_function(std::nullopt, std::nullopt, "e", {}));
  EXPECT_EQ(comprehension,
            "CypherListComp { filter: None, projection: None, elem_name: \"e\", outer_names: [], "
            "signature: Signature { arity: 1, volatility: Volatile } }");
}

TEST(FunctionDebugTextTest, AggregatesAndTheirAccumulators) {
  struct Case {
    const char* function;
    std::string expected;
    std::string accumulator;  // before any row
  };
  const std::string one = "Signature { arity: 1, volatility: Immutable }";
  const std::vector<Case> cases = {
      {"cypher_collect_distinct", "CypherCollect { signature: " + one + ", distinct: true }",
       "CollectAcc { distinct: true, elem_type: Int64, values: [] }"},
      {"cypher_min", "CypherExtreme { signature: " + one + ", is_max: false }",
       "ExtremeAcc { is_max: false, dtype: Int64, best: None }"},
      {"cypher_percentile_cont",
       "CypherPercentile { signature: Signature { arity: 2, volatility: Immutable }, continuous: "
       "true }",
       "PercentileAcc { continuous: true, value_type: Int64, result_type: Float64, values: [], "
       "percentile: None }"},
  };
  for (const auto& c : cases) {
    const auto f = cypher_aggregate_function(c.function);
    ASSERT_TRUE(f != nullptr) << c.function;
    EXPECT_EQ(aggregate_debug_text(*f), c.expected);
    relational::AccumulatorArgs args;
    // Both types are passed to every aggregate, including those of arity 1. The accumulator texts
    // take Int64 from the first; the percentile's result type is Float64 although its values are
    // Int64.
    auto returned = f->return_type({arrow::int64(), arrow::float64()});
    ASSERT_TRUE(returned);
    args.return_field = arrow::field("r", *returned);
    args.arg_fields = {arrow::field("v", arrow::int64()), arrow::field("p", arrow::float64())};
    auto acc = f->accumulator(args);
    // The error is read only when the check fails, as the streamed message is not evaluated
    // otherwise.
    ASSERT_TRUE(acc) << acc.error().to_string();
    // The first dereference unwraps the result, the second the pointer it holds. No row has been
    // fed in, so values are empty and best and percentile are None.
    EXPECT_EQ(accumulator_debug_text(**acc), c.accumulator);
  }
}

}  // namespace
}  // namespace kw::rel::debug_text_test
