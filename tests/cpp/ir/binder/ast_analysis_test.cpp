// The syntax-tree questions and rewrites the binder relies on before it binds.

#include <gtest/gtest.h>

#include "cypher/ast_debug.h"
#include "cypher/parse_query.h"
#include "ir/binder/ast_analysis.h"
#include "ir/binder/ast_equivalence.h"

namespace kw::ir::binder::ast_analysis_test {
namespace {

// The expression of `RETURN <text>`.
AstExpr expr(std::string_view text) {
  // The text is parsed as part of a whole query, so the spans of the result start at offset 7,
  // after "RETURN ".
  auto parsed = cypher::parse_query("RETURN " + std::string(text));
  EXPECT_TRUE(parsed) << text;
  // A null literal stands in after a failed parse, so the calling test can go on to its own checks
  // without reading a missing clause.
  if (!parsed) return AstExpr(cypher::AstLiteral{std::monostate{}, Span{}});
  return parsed->clauses[0].as<cypher::ReturnClause>()->items[0].expr;
}

TEST(AstEquivalence, ComparesShapesIgnoringSpansAndParentheses) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  // Function names ignore case, property names do not. Map entries match in any order, and
  // DISTINCT and the sign of zero both count. A literal or an operator is compared when it is an
  // argument or a list item, yet not at the top, and a list nested in a list does not match
  // either.
  const Case cases[] = {
      {"n.name", "(n).name", true},
      {"toLower(n.x)", "TOLOWER((n.x))", true},
      {"1", "1", false},  // literals and operators are never equivalent at the top
      {"a + b", "a + b", false},
      {"f(a + b)", "f(a + b)", true},
      {"[1, 2]", "[1, 2]", true},
      {"[[1]]", "[[1]]", false},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", true},
      {"count(DISTINCT x)", "count(x)", false},
      {"f(0.0)", "f(-0.0)", false},
      {"n.name", "n.Name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ast_expr_equivalent(expr(c.a), expr(c.b)), c.equivalent) << c.a << " ~ " << c.b;
  }
}

TEST(AstEquivalence, RewritesAgainstProjectionsRespectLocalNames) {
  // The bindings overlap on purpose: n.x lies inside sum(n.x), and n inside both. The largest
  // match has to win, so the aggregate becomes total and not sum(m).
  const std::vector<ProjectionBinding> bindings = {
      {"total", expr("sum(n.x)"), VarId{7}},
      {"m", expr("n.x"), VarId{8}},
      {"k", expr("n"), VarId{9}},
  };
  struct Case {
    const char* input;
    const char* rewritten;
  };
  // In the second case the loop variable n hides the projected n, so n.x stays. In the third the
  // loop variable is x, n is still the outer one, and n.x becomes m.
  const Case cases[] = {
      {"sum(n.x) * 2", "(* total 2)"},
      {"[n IN list | n.x]", "(listcomp n list - (. n x))"},
      {"[x IN list | n.x]", "(listcomp x list - m)"},
      {"n:Person", "(labels k Person)"},
  };
  for (const auto& c : cases) {
    const AstExpr rewritten = rewrite_ast_expr_against_projection(expr(c.input), bindings, {});
    EXPECT_EQ(cypher::debug_string(rewritten), c.rewritten)
        << c.input;
  }
  // The new name takes a span that covers the whole of `sum(n.x)`, so a later diagnostic can still
  // point at the full source text.
  const AstExpr replaced = rewrite_ast_expr_against_projection(expr("sum(n.x)"), bindings, {});
  EXPECT_EQ(replaced.span(), expr("sum(n.x)").span());
}

TEST(AstEquivalence, ProjectedColumnsAlsoMatchWholeOperations) {
  // y and neg are operators, which plain equivalence refuses at the top. They are what separates
  // the two rewrites compared below.
  const std::vector<ProjectionBinding> bindings = {
      {"y", expr("n.x + 1"), VarId{7}},
      {"m", expr("n.x"), VarId{8}},
      {"neg", expr("-n.v"), VarId{9}},
      {"u", expr("toUpper(n.s)"), VarId{10}},
  };
  struct Case {
    const char* input;
    const char* projection_rewrite;
    const char* column_rewrite;
  };
  // The projection rewrite cannot match n.x + 1 as a whole, so it goes inside and replaces n.x by
  // m. The column rewrite matches the whole operation first and gives y, and the parentheses
  // around it go too. With n.x + 2 there is no such column, so both end at (+ m 2).
  const Case cases[] = {
      {"n.x + 1", "(+ m 1)", "y"},
      {"(n.x + 1) * 2", "(* (paren (+ m 1)) 2)", "(* y 2)"},
      {"-n.v", "(neg (. n v))", "neg"},
      {"n.x + 2", "(+ m 2)", "(+ m 2)"},
      {"[x IN l | n.x + 1]", "(listcomp x l - (+ m 1))", "(listcomp x l - y)"},
      // A loop variable that shadows `n` is not the projected `n`.
      {"[n IN l | n.x + 1]", "(listcomp n l - (+ (. n x) 1))", "(listcomp n l - (+ (. n x) 1))"},
      {"[n IN l | toUpper(n.s)]", "(listcomp n l - (call toUpper (. n s)))",
       "(listcomp n l - (call toUpper (. n s)))"},
  };
  for (const auto& c : cases) {
    const AstExpr projected = rewrite_ast_expr_against_projection(expr(c.input), bindings, {});
    EXPECT_EQ(cypher::debug_string(projected), c.projection_rewrite) << c.input;
    const AstExpr column = rewrite_against_projected_columns(expr(c.input), bindings);
    EXPECT_EQ(cypher::debug_string(column), c.column_rewrite) << c.input;
  }
}

TEST(AstAnalysis, AggregateQuestions) {
  // The function name is matched without regard to case, and neither the star nor DISTINCT changes
  // the answer. A qualified name such as my.sum is not taken for the built-in aggregate.
  EXPECT_EQ(agg_func_of(expr("COUNT(*)")), AggFunc::kCount);
  EXPECT_EQ(agg_func_of(expr("count(DISTINCT x)")), AggFunc::kCount);
  EXPECT_EQ(agg_func_of(expr("percentileCont(x, 0.5)")), AggFunc::kPercentileCont);
  EXPECT_EQ(agg_func_of(expr("stdev(x)")), std::nullopt);
  EXPECT_EQ(agg_func_of(expr("my.sum(x)")), std::nullopt);

  // The two functions treat list comprehensions differently. contains_aggregate looks into the
  // body, whereas collect_aggregate_calls leaves it out, so a true answer here does not promise a
  // collected call.
  EXPECT_TRUE(contains_aggregate(expr("[x IN list | sum(x)]")));
  std::vector<AstExpr> calls;
  collect_aggregate_calls(expr("[x IN list | sum(x)]"), calls);
  EXPECT_TRUE(calls.empty());
  collect_aggregate_calls(expr("count(x) + count(x) + count(DISTINCT x)"), calls);
  // The two equal count(x) calls are collected once. The DISTINCT form is a different call, which
  // makes two.
  EXPECT_EQ(calls.size(), 2u);

  // Nesting means an aggregate within the argument of another. Two aggregates side by side in a
  // sum do not count.
  EXPECT_TRUE(contains_nested_aggregate(expr("sum(count(x))")));
  EXPECT_FALSE(contains_nested_aggregate(expr("sum(x) + count(x)")));
  EXPECT_TRUE(contains_rand_call(expr("abs(RAND())")));
  // Unlike contains_aggregate, this question does not reach into the body of a comprehension.
  EXPECT_FALSE(contains_rand_call(expr("[x IN list | rand()]")));
}

TEST(AstAnalysis, FreeReferencesAndPatternPredicateSplits) {
  std::vector<AstExpr> refs;
  // n is left out because it occurs inside an aggregate, and k because the comprehension binds it.
  // m.x is kept as a whole property access and not cut down to m.
  collect_free_references(expr("count(n) + m.x + size([k IN list | k.y])"), {}, refs);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(cypher::debug_string(refs[0]), "(. m x)");
  EXPECT_EQ(cypher::debug_string(refs[1]), "list");

  auto where = [](std::string_view predicate) {
    auto parsed = cypher::parse_query("MATCH (a) WHERE " + std::string(predicate) + " RETURN a");
    EXPECT_TRUE(parsed) << predicate;
    return parsed->clauses[0].as<cypher::MatchClause>()->where_clause->predicate;
  };
  EXPECT_TRUE(contains_pattern_predicate(where("n.x AND (a)-->(b)")));
  EXPECT_TRUE(contains_pattern_predicate(where("NOT (a)-->(b)")));
  // A pattern inside an EXISTS subquery belongs to that subquery and is not a predicate pattern of
  // the outer WHERE.
  EXPECT_FALSE(contains_pattern_predicate(where("EXISTS { MATCH (a)-->(b) RETURN b }")));

  std::vector<PredicateBranch> branches;
  // The OR gives two branches, each with one pattern. The first also has a.x > 1, which goes into
  // others.
  EXPECT_TRUE(split_pattern_predicate_branches(where("((a)-->(b) AND a.x > 1) OR (a)-->(c)"),
                                               branches));
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].others.size(), 1u);
  // Two patterns in one branch cannot be split this way, and neither can an OR with a side that
  // has no pattern. Both are reported through the return value.
  EXPECT_FALSE(split_pattern_predicate_branches(where("(a)-->(b) AND (a)-->(c)"), branches));
  EXPECT_FALSE(split_pattern_predicate_branches(where("a.x > 1 OR (a)-->(b)"), branches));
}

TEST(AstAnalysis, LiteralArgumentsAgainstDeclaredTypes) {
  // The last member says whether null is accepted, and the type name is matched in any case, as
  // "float" shows.
  const ProcedureField float_in{"x", "float", false};
  const ProcedureField integer_in{"x", "INTEGER", false};
  const ProcedureField string_in{"x", "STRING", false};
  const ProcedureField bool_in{"x", "BOOLEAN", true};
  // An integer literal is accepted where a float is declared, but 1.0 is not accepted for an
  // integer, even though its value is whole.
  EXPECT_TRUE(literal_matches_declared_type(expr("1"), float_in));
  EXPECT_FALSE(literal_matches_declared_type(expr("1.0"), integer_in));
  EXPECT_FALSE(literal_matches_declared_type(expr("null"), string_in));
  EXPECT_TRUE(literal_matches_declared_type(expr("null"), bool_in));
  // A parameter has no literal value to compare, so it passes whatever type is declared.
  EXPECT_TRUE(literal_matches_declared_type(expr("$p"), bool_in));
}

}  // namespace
}  // namespace kw::ir::binder::ast_analysis_test
