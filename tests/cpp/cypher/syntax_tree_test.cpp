/*
 * Parses small statements and compares the resulting tree with the source text, mostly through
 * spans, the half-open byte ranges that nodes keep. Helpers parse the text, pick out a RETURN
 * clause and cut the text a span covers, so expectations can be written as source fragments. A
 * trailing blank in such a fragment is significant: many nodes run up to the next token, while
 * others stop at their own last one. The last test checks that copies of a tree survive the
 * original.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/ast_debug.h"
#include "cypher/parse_query.h"

namespace kw::cypher::syntax_tree_test {
namespace {

// The error is read only when the expectation fails, since the message is not evaluated otherwise.
// A failed parse yields an empty query, on which the clause lookup below then throws.
AstQuery parse_ok(std::string_view text) {
  auto query = parse_query(text);
  EXPECT_TRUE(query.has_value()) << text << ": " << query.error().message;
  return query.has_value() ? std::move(*query) : AstQuery{};
}

// The result points into the query, so the query must outlive it. The clause at the index must be
// a RETURN.
const ReturnClause& return_clause(const AstQuery& q, size_t index = 0) {
  return *q.clauses.at(index).as<ReturnClause>();
}

std::string text_at(std::string_view text, Span span) {
  return std::string(text.substr(span.start, span.end - span.start));
}

TEST(CypherSyntaxTree, EmptyStatements) {
  struct Case {
    std::string_view text;
    Span span;
  };
  // An empty statement gets an empty span at the end of the text, after the skipped blanks and
  // comments: both nonempty texts here are 9 bytes long.
  const Case cases[] = {{"", Span{0, 0}}, {"  // note", Span{9, 9}}, {" /* x */ ", Span{9, 9}}};
  for (const Case& c : cases) {
    const AstQuery q = parse_ok(c.text);
    EXPECT_TRUE(q.clauses.empty());
    EXPECT_EQ(q.span, c.span) << c.text;
    EXPECT_EQ(q.dialect, Dialect::kOpenCypher9);
  }
}

TEST(CypherSyntaxTree, ProjectionItemDisplayAndAlias) {
  struct Case {
    std::string_view text;
    std::optional<std::string> display;
    std::optional<std::string> alias;
  };
  // The display text loses outer whitespace but keeps a comment lying between the expression and
  // AS. A bare star has none.
  const Case cases[] = {
      {"RETURN  n.name  AS x", "n.name", "x"},
      {"RETURN n.name", "n.name", std::nullopt},
      {"RETURN n /* c */ AS x", "n /* c */", "x"},
      {"RETURN a + b AS s", "a + b", "s"},
      {"RETURN count(*)", "count(*)", std::nullopt},
      {"RETURN -1", "-1", std::nullopt},
      {"RETURN 'é'\t", "'é'", std::nullopt},
      {"RETURN *", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const AstQuery q = parse_ok(c.text);
    const ReturnItem& item = return_clause(q).items.at(0);
    EXPECT_EQ(item.display, c.display) << c.text;
    EXPECT_EQ(item.alias, c.alias) << c.text;
  }
  const AstQuery star = parse_ok("RETURN * , n");
  const ReturnItem& item = return_clause(star).items.at(0);
  EXPECT_EQ(item.expr.as<VarRef>()->name, "*");
  // "RETURN " takes 7 bytes, so the star is byte 7, and the blank before the comma is not covered.
  EXPECT_EQ(item.expr.span(), (Span{7, 8}));
  EXPECT_EQ(item.span, (Span{7, 8}));
  EXPECT_EQ(return_clause(star).items.at(1).display, "n");
}

TEST(CypherSyntaxTree, ExpressionSpans) {
  // Each text is "RETURN " and one expression followed by " AS x"; the span's text is compared.
  struct Case {
    std::string_view expr;
    std::string_view covered;
  };
  // The long number is the smallest 64-bit integer; its digits without the sign exceed the largest
  // one, so the minus has to be folded in.
  const Case cases[] = {
      {"n", "n "},                                  // a variable runs to the next token
      {"n.k", "n.k "},                              // postfix forms likewise
      {"-9223372036854775808", "-9223372036854775808"},  // a folded literal covers the minus
      {"- /* c */ 5", "- /* c */ 5"},
      {"'s'", "'s'"},                               // literals keep their token's span
      {"$p", "$p"},
      {"a + b", "a + b "},  // a binary operator ends where its right operand does
      {"a + 1", "a + 1"},
      {"NOT a", "NOT a "},
      {"1 < x < 10", "1 < x < 10"},
      {"f(x)", "f(x) "},
      {"[1, 2]", "[1, 2] "},
      {"{a: 1}", "{a: 1} "},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END "},
      {"(a)", "(a) "},
      {"x IS NULL", "x IS NULL "},
      {"n:A:B", "n:A:B "},
      {"x[1..2]", "x[1..2] "},
  };
  for (const Case& c : cases) {
    // The suffix puts a blank and another token behind the expression; without them, a span that
    // runs to the next token would look the same as one that stops early.
    const std::string text = "RETURN " + std::string(c.expr) + " AS x";
    const AstQuery q = parse_ok(text);
    EXPECT_EQ(text_at(text, return_clause(q).items.at(0).expr.span()), c.covered) << c.expr;
  }
}

TEST(CypherSyntaxTree, ClausePatternAndItemSpans) {
  const std::string_view text =
      "MATCH (a) -[r]-> (b) WHERE a.x > 1 MERGE (m) ON CREATE SET m.k = 1 UNION ALL "
      "RETURN {b: 1, a: 2}";
  const AstQuery q = parse_ok(text);
  // UNION ALL counts as a clause of its own, between MERGE and RETURN, which puts the RETURN at
  // index 3. The assertion stops the test before the indexing below could go out of range.
  ASSERT_EQ(q.clauses.size(), 4u);
  const auto& match = *q.clauses[0].as<MatchClause>();
  EXPECT_EQ(text_at(text, match.span), "MATCH (a) -[r]-> (b) WHERE a.x > 1 ");
  EXPECT_EQ(text_at(text, match.where_clause->span), "WHERE a.x > 1 ");
  const PathPattern& pattern = match.patterns.at(0);
  EXPECT_EQ(text_at(text, pattern.span), "(a) -[r]-> (b) ");
  // Node patterns stop at their closing parenthesis, whereas the relationship between them runs on
  // to the next node.
  EXPECT_EQ(text_at(text, std::get<NodePattern>(pattern.elements[0]).span), "(a)");
  EXPECT_EQ(text_at(text, std::get<RelPattern>(pattern.elements[1]).span), "-[r]-> ");
  EXPECT_EQ(text_at(text, std::get<NodePattern>(pattern.elements[2]).span), "(b)");

  const auto& merge = *q.clauses[1].as<MergeClause>();
  const auto& set = std::get<SetPropertyItem>(merge.on_create.at(0));
  EXPECT_EQ(text_at(text, set.target.span), "m.k ");
  // The variable also runs to the next token, but here that is the dot right behind it, so no
  // blank is included.
  EXPECT_EQ(text_at(text, set.target.object->span()), "m");
  EXPECT_EQ(text_at(text, set.span), "m.k = 1 ");
  EXPECT_EQ(text_at(text, q.clauses[2].span()), "UNION ALL ");

  // The keys are written as b, a, and their spans are looked up by name, so the check does not
  // depend on the map's order.
  const auto& map = *return_clause(q, 3).items.at(0).expr.as<MapLiteral>();
  EXPECT_EQ(text_at(text, map.key_spans.at("a")), "a");
  EXPECT_EQ(text_at(text, map.key_spans.at("b")), "b");
  EXPECT_EQ(text_at(text, map.span), "{b: 1, a: 2}");
  EXPECT_EQ(q.clauses[3].span().end, text.size());

  const std::string_view exists = "MATCH (n) WHERE EXISTS { MATCH (n) RETURN n } RETURN n";
  const AstQuery outer = parse_ok(exists);
  const AstExpr& predicate = outer.clauses[0].as<MatchClause>()->where_clause->predicate;
  const auto& sub = *predicate.as<ExistentialSubquery>();
  const AstQuery& body = *std::get<Box<AstQuery>>(sub.body);
  // The inner MATCH starts at byte 25, after "MATCH (n) WHERE EXISTS { ". The body's span ends
  // with the whole text, not at the brace; the subquery's own span marks where it closes.
  EXPECT_EQ(body.span, (Span{25, exists.size()}));
  EXPECT_EQ(text_at(exists, sub.span), "EXISTS { MATCH (n) RETURN n } ");
}

TEST(CypherSyntaxTree, DeepCopiesShareNothing) {
  std::optional<AstQuery> source = parse_ok(
      "MERGE (n:A {k: [1, 2]}) ON CREATE SET n.a = 1 ON MATCH SET n.b = 2 "
      "RETURN EXISTS { MATCH (m) RETURN m }, [x IN [1] | x]");
  // The expected text has to be taken now, because the source is destroyed before the copies are
  // compared.
  const std::string before = debug_string(*source);
  Clause merge_copy = source->clauses.at(0);
  AstExpr exists_copy = return_clause(*source, 1).items.at(0).expr;
  AstQuery query_copy = *source;
  // With the source gone, a copy that still pointed into it could not print the same tree.
  source.reset();
  // Clauses are separated by " ; " in the debug text, so the part before the first separator is
  // the MERGE alone.
  EXPECT_EQ(debug_string(merge_copy), before.substr(0, before.find(" ; ")));
  EXPECT_EQ(debug_string(exists_copy), "(exists {MATCH (m) ; RETURN m})");
  EXPECT_EQ(debug_string(query_copy), before);
}

}  // namespace
}  // namespace kw::cypher::syntax_tree_test
