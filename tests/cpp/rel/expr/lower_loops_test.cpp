/*
 * Checks quantifiers and list comprehensions by running them over four fixed rows and comparing
 * one text per row. LoopScene holds the expression builder and the ids of the outer values, from
 * which a case builds its expression. Its run() lowers that expression against the schema of a
 * projected plan, projects the result on top of the same plan and collects the rows.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"
#include "relational/fixture.h"

namespace kw::rel::lower_loops_test {
namespace {

using ir::BinaryOperator;
using ir::QuantifierKind;
using testing::IrBuilder;

// Rows of n (age, xs) and one projected column limit; each query lowers one expression
// over them and returns one text per row.
struct LoopScene {
  IrBuilder b;
  ir::ExprId n, xs_list, age, limit;
  PropNames props{{ir::PropId{1}, "age"}, {ir::PropId{2}, "xs"}, {ir::PropId{3}, "k"}};

  LoopScene() {
    n = b.var(1, "n");
    age = b.prop(n, 1);
    xs_list = b.prop(n, 2);
    limit = b.var(2, "limit");
  }
  // The registered name matches no input column, so a body that reads the loop variable has to
  // find it by id, not by name.
  ir::ExprId loop_var(uint32_t id) { return b.var(id, "unused_" + std::to_string(id)); }
  ir::ExprId quantifier(QuantifierKind kind, uint32_t var, ir::ExprId list, ir::ExprId pred) {
    return b.push(ir::IrExpr::Quantifier{kind, ir::VarId{var}, list, pred});
  }
  ir::ExprId comprehension(uint32_t var, ir::ExprId list, std::optional<ir::ExprId> filter,
                           std::optional<ir::ExprId> projection) {
    return b.push(ir::IrExpr::ListComprehension{ir::VarId{var}, list, filter, projection});
  }

  // A failure at any stage comes back as a single text in place of the rows, so an expected list
  // with one error string also states that no row was returned.
  std::vector<std::string> run(ir::ExprId id) {
    auto input = relational::testing::table(
        "n", {{"age", arrow::int64(), "[1, 5, null, 2]"},
              {"xs", arrow::list(arrow::int64()), "[[1, 2, 3], [1, 2, 3], [1], null]"}});
    // Adds limit = 2 to each row. This plan comes first because the expression is lowered against
    // its schema, and the later projection sits on it so that the columns found are the ones read.
    auto plan = relational::LogicalPlanBuilder(std::move(input))
                    .project({relational::qualified_col("n", "age"),
                              relational::qualified_col("n", "xs"),
                              relational::lit_i64(2).alias("limit")})
                    .build();
    EXPECT_TRUE(plan.has_value());
    LowerContext ctx(b.arena, b.vars, props);
    ctx.with_shared(plan->schema());
    auto e = lower_expr(ctx, id);
    if (!e) return {"error: " + e.error().to_string()};
    auto projected = relational::LogicalPlanBuilder(*plan).project({e->alias("v")}).build();
    if (!projected) return {"error: " + projected.error().to_string()};
    auto rows = relational::testing::run(*projected);
    if (!rows) return {"error: " + rows.error().to_string()};
    return *rows;
  }
};

TEST(LowerLoopsTest, QuantifiersAndComprehensions) {
  struct Case {
    const char* what;
    std::function<ir::ExprId(LoopScene&)> build;
    std::vector<std::string> expected;
  };
  // The four rows are age 1 with [1, 2, 3], age 5 with [1, 2, 3], a null age with [1], and age 2
  // with a null list. A loop over n.xs therefore ends in NULL on the last row.
  const std::vector<Case> cases = {
      {"all(x IN n.xs WHERE x > n.age) reads the outer property",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         // Row one fails on 1 > 1. In row three the only comparison is 1 > null, which is neither
         // true nor false, so the result is NULL and not false.
         return s.quantifier(QuantifierKind::kAll, 10, s.xs_list,
                             s.b.bin(BinaryOperator::kGt, x, s.age));
       },
       {"false", "false", "NULL", "NULL"}},
      {"any(x IN n.xs WHERE x > limit) reads a projected column",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         return s.quantifier(QuantifierKind::kAny, 10, s.xs_list,
                             s.b.bin(BinaryOperator::kGt, x, s.limit));
       },
       {"true", "true", "false", "NULL"}},
      {"single(x IN n.xs WHERE x = 1)",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         return s.quantifier(QuantifierKind::kSingle, 10, s.xs_list,
                             s.b.bin(BinaryOperator::kEq, x, s.b.i(1)));
       },
       {"true", "true", "true", "NULL"}},
      {"none(x IN n.xs WHERE true) is invariant",
       [](LoopScene& s) { return s.quantifier(QuantifierKind::kNone, 10, s.xs_list, s.b.b(true)); },
       {"false", "false", "false", "NULL"}},
      {"nested quantifier sees the outer element",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         const auto y = s.loop_var(11);
         // x = 3 has no larger y in [1, 2, 3], and 1 has none in [1], so the outer all() is false
         // for each row that has a list.
         const auto inner = s.quantifier(QuantifierKind::kAny, 11, s.xs_list,
                                         s.b.bin(BinaryOperator::kGt, y, x));
         return s.quantifier(QuantifierKind::kAll, 10, s.xs_list, inner);
       },
       {"false", "false", "false", "NULL"}},
      {"[x IN n.xs WHERE x > n.age | x * limit]",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         // With age 1 the elements 2 and 3 pass and are doubled to 4 and 6. With a null age the
         // filter is null, which drops the element and gives [], not NULL.
         return s.comprehension(10, s.xs_list, s.b.bin(BinaryOperator::kGt, x, s.age),
                                s.b.bin(BinaryOperator::kMul, x, s.limit));
       },
       {"[4, 6]", "[]", "[]", "NULL"}},
      {"[x IN n.xs | x + 1] without outer values",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         return s.comprehension(10, s.xs_list, std::nullopt,
                                s.b.bin(BinaryOperator::kAdd, x, s.b.i(1)));
       },
       {"[2, 3, 4]", "[2, 3, 4]", "[2]", "NULL"}},
      {"a filter that cannot apply to the elements",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         // Subtracting a text from an integer is refused before execution, so the message lacks
         // the "Execution error" part seen in the integer cases below.
         return s.comprehension(10, s.xs_list, s.b.bin(BinaryOperator::kSub, x, s.b.s("a")),
                                std::nullopt);
       },
       {"error: invalid argument type: list comprehension filter cannot apply to the list's "
        "element type"}},
      // Operands typed as no list are walked row by row: null rows give null, values the
      // construct's type error.
      {"[x IN n.age | x] over integers",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         return s.comprehension(10, s.age, std::nullopt, x);
       },
       {"error: Execution error: invalid argument type: list comprehension requires a list or "
        "null, got Integer"}},
      {"single(x IN n.age WHERE x = limit) over integers",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         return s.quantifier(QuantifierKind::kSingle, 10, s.age,
                             s.b.bin(BinaryOperator::kEq, x, s.limit));
       },
       {"error: Execution error: invalid argument type: single(...) requires a list or null, got "
        "Integer"}},
      {"[x IN null | x] and all(x IN null WHERE true)",
       [](LoopScene& s) {
         const auto x = s.loop_var(10);
         // A null operand decides the result before the body matters: even all(... WHERE true)
         // gives null, not true.
         return s.b.list({s.comprehension(10, s.b.null(), std::nullopt, x),
                          s.quantifier(QuantifierKind::kAll, 11, s.b.null(), s.b.b(true)),
                          s.quantifier(QuantifierKind::kAny, 12, s.b.null(),
                                       s.b.bin(BinaryOperator::kEq, s.loop_var(12), s.age))});
       },
       {"[null, null, null]", "[null, null, null]", "[null, null, null]", "[null, null, null]"}},
  };
  for (const auto& c : cases) {
    LoopScene s;
    const ir::ExprId id = c.build(s);
    auto rows = s.run(id);
    for (auto& r : rows) {
      // List scalars print with their type; keep the values only.
      const auto bracket = r.find('[');
      // A result such as list<...>[4, 6] is cut to [4, 6]. Requiring the prefix at position 0
      // keeps error texts whole even if they contain a bracket.
      if (bracket != std::string::npos && r.rfind("list<", 0) == 0) r = r.substr(bracket);
    }
    EXPECT_EQ(rows, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::rel::lower_loops_test
