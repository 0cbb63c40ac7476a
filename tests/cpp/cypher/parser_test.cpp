/*
 * Runs parse_query on whole statements and compares either the printed tree or the exact error.
 * The table tests share two helpers: expect_trees compares the debug string, in which clauses are
 * joined by " ; " and operators are written prefix, and expect_errors compares the message and
 * byte span. The expected strings fix the parser's grouping and the printer's format at once, so a
 * change to either shows up in the same rows. The last test looks at the error fields the tables
 * leave out and at the conversions to KwError.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/ast_debug.h"
#include "cypher/parse_query.h"

namespace kw::cypher::parser_test {
namespace {

// Errors come back with a prefix, so a table of trees can also hold rows that must fail where
// their span does not matter.
std::string parse(std::string_view text) {
  auto query = parse_query(text);
  if (!query) return query.error().message.insert(0, "error: ");
  return debug_string(*query);
}

struct TreeCase {
  // Both views point at string literals in the tables, which outlive the test.
  std::string_view query;
  std::string_view tree;
};

void expect_trees(std::span<const TreeCase> cases) {
  for (const TreeCase& c : cases) EXPECT_EQ(parse(c.query), c.tree) << c.query;
}

// Clause order is not enforced by parse_query: a RETURN may be followed by a MATCH, a statement
// may consist of one SET, and the empty text is a query with no clauses.
TEST(CypherParser, Clauses) {
  // Unquoted keywords used as names come out in the keyword's own spelling, so AS Count prints
  // count and SET n:Order prints order. The ON CREATE parts of a MERGE are gathered into one list
  // in the order written and printed before ON MATCH, even when the two alternate. A CALL body in
  // braces is not parsed as clauses: the stray `{ }` in it is accepted, its braces need only
  // balance, and the tree shows just {}. An EXISTS body, by contrast, is parsed and printed in
  // full.
  const TreeCase cases[] = {
      {"", ""},
      {"MATCH (n) RETURN n", "MATCH (n) ; RETURN n"},
      {"OPTIONAL MATCH (n:A:B {x: 1}), (m) WHERE n.x > 1",
       "OPTIONAL MATCH (n:A:B {x: 1}), (m) WHERE (> (. n x) 1)"},
      {"MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b",
       "MATCH (a) ; RETURN a ; UNION ALL ; MATCH (b) ; RETURN b"},
      {"RETURN 1 UNION RETURN 2", "RETURN 1 ; UNION ; RETURN 2"},
      {"WITH DISTINCT n, m AS k ORDER BY n.x DESC, n.y SKIP 1 LIMIT 2 WHERE n.y = 1 RETURN *",
       "WITH DISTINCT n, m AS k ORDER BY (. n x) DESC, (. n y) SKIP 1 LIMIT 2 WHERE (= (. n y) 1)"
       " ; RETURN *"},
      {"RETURN DISTINCT a ORDER BY a ASCENDING LIMIT $n", "RETURN DISTINCT a ORDER BY a LIMIT $n"},
      {"RETURN n AS Count, n AS `weird name`", "RETURN n AS count, n AS weird name"},
      {"RETURN *, n", "RETURN *, n"},
      {"RETURN 1 MATCH (n) RETURN n", "RETURN 1 ; MATCH (n) ; RETURN n"},
      {"CREATE (a:P {name: 'x'})-[:KNOWS {since: 1}]->(b), (c)",
       "CREATE (a:P {name: \"x\"})-[:KNOWS {since: 1}]->(b), (c)"},
      {"MERGE (n:A) ON CREATE SET n.a = 1 ON MATCH SET n.b = 2 ON CREATE SET n.c = 3, n += $m",
       "MERGE (n:A) ON CREATE SET n.a = 1, n.c = 3, n += $m ON MATCH SET n.b = 2"},
      {"SET n.x = 1, n = {a: 1}, n += {b: 2}, n:Order:Person, (m).y = 2",
       "SET n.x = 1, n = {a: 1}, n += {b: 2}, n:order:Person, m.y = 2"},
      {"SET n = 5", "SET n = 5"},
      {"REMOVE n.x, n:Label:Other", "REMOVE n.x, n:Label:Other"},
      {"DETACH DELETE a, b DELETE c", "DETACH DELETE a, b ; DELETE c"},
      {"UNWIND [1, 2] AS `count` RETURN count", "UNWIND [1 2] AS count ; RETURN count"},
      {"CALL db.labels", "CALL db.labels"},
      {"CALL db.labels() YIELD label AS l", "CALL db.labels() YIELD label AS l"},
      {"CALL a.b.c(1, 'x') YIELD *", "CALL a.b.c(1, \"x\") YIELD *"},
      {"CALL { MATCH (n) { } RETURN n } RETURN 1", "CALL {} ; RETURN 1"},
      {"CALL { MATCH (n) RETURN n } YIELD x", "CALL {} YIELD x"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n",
       "MATCH (n) WHERE (exists {MATCH (n)-[]->(m) ; RETURN m}) ; RETURN n"},
  };
  expect_trees(cases);
}

// From loosest to tightest the rows give OR, XOR, AND, NOT, comparison, IS NULL, sum, product,
// power, unary minus and property access. So a = b IS NULL tests b alone, while a + b IS NOT NULL
// tests the sum. Power groups to the left, so 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2, or 64 and not 512.
TEST(CypherParser, OperatorsAndPrecedence) {
  // Chained comparisons become pairs joined by AND with the middle operand repeated: 1 < x < 10
  // gives (AND (< 1 x) (< x 10)). Parentheses keep their own node and so break a chain, and =~
  // takes no part in one. A minus directly before an integer literal is folded into it, which lets
  // the smallest 64-bit integer be written; --5 folds the inner minus alone, and floats keep a neg
  // node. Subscripts and slices turn into calls to internal names, one for each combination of
  // bounds.
  const TreeCase cases[] = {
      {"RETURN 1 + 2 * 3 ^ 2", "RETURN (+ 1 (* 2 (^ 3 2)))"},
      {"RETURN 2 ^ 3 ^ 2", "RETURN (^ (^ 2 3) 2)"},
      {"RETURN a - b - c", "RETURN (- (- a b) c)"},
      {"RETURN a OR b XOR c AND d", "RETURN (OR a (XOR b (AND c d)))"},
      {"RETURN NOT a = b AND c", "RETURN (AND (NOT (= a b)) c)"},
      {"RETURN NOT NOT a", "RETURN (NOT (NOT a))"},
      {"RETURN x IS NULL = false", "RETURN (= (is-null x) false)"},
      {"RETURN a = b IS NULL", "RETURN (= a (is-null b))"},
      {"RETURN a + b IS NOT NULL", "RETURN (is-not-null (+ a b))"},
      {"RETURN a IN b IN c", "RETURN (in (in a b) c)"},
      {"RETURN a + 1 NOT IN list", "RETURN (not-in (+ a 1) list)"},
      {"RETURN 1 < x < 10", "RETURN (AND (< 1 x) (< x 10))"},
      {"RETURN a = b = c", "RETURN (AND (= a b) (= b c))"},
      {"RETURN a < b <= c = d", "RETURN (AND (AND (< a b) (<= b c)) (= c d))"},
      {"RETURN a < b.k + 1 > c", "RETURN (AND (< a (+ (. b k) 1)) (> (+ (. b k) 1) c))"},
      {"RETURN (a < b) < c", "RETURN (< (paren (< a b)) c)"},
      {"RETURN a < b =~ c", "RETURN (=~ (< a b) c)"},
      {"RETURN a =~ b < c", "RETURN (< (=~ a b) c)"},
      {"RETURN -x ^ 2, -x.k, -2 ^ 2", "RETURN (^ (neg x) 2), (neg (. x k)), (^ -2 2)"},
      {"RETURN -9223372036854775808, - 5, --5, -1.5, -0x8000000000000000",
       "RETURN -9223372036854775808, -5, (neg -5), (neg 1.5), -9223372036854775808"},
      {"RETURN a STARTS WITH 'x' OR b ENDS WITH 'y' OR c CONTAINS 'z'",
       "RETURN (OR (OR (starts-with a \"x\") (ends-with b \"y\")) (contains c \"z\"))"},
      {"RETURN 1 <> 2, 1 != 2, 5 % 3 / 2", "RETURN (<> 1 2), (<> 1 2), (/ (% 5 3) 2)"},
      {"RETURN n.count, n.MATCH, n.end, n.`a b`.c",
       "RETURN (. n count), (. n MATCH), (. n end), (. (. n a b) c)"},
      {"RETURN x[1..3], x[1..], x[..3], x[2][0]",
       "RETURN (call _slice x 1 3), (call _slice_to_end x 1), (call _slice_from_start x 3), "
       "(call _subscript (call _subscript x 2) 0)"},
      {"RETURN n:Person:Admin, n:order", "RETURN (labels n Person Admin), (labels n order)"},
      {"RETURN n.1", "error: expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)"},
      {"RETURN count, COUNT, reduce, shortestPath", "RETURN count, count, reduce, shortestPath"},
      {"RETURN 1.5, 'it''s', true, FALSE, null, $p, $1",
       "error: expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)"},
      {"RETURN 1.5, \"s\", true, FALSE, null, $p, $1",
       "RETURN 1.5, \"s\", true, false, null, $p, $1"},
      {"RETURN [1, 2][0], {a: 1}.a, f(x).k, CASE WHEN a THEN 1 END + 1",
       "RETURN (call _subscript [1 2] 0), (. {a: 1} a), (. (call f x) k), "
       "(+ (case (when a 1)) 1)"},
  };
  // Two rows above fail for lexical reasons. In n.1 the `.1` is read as a float, so no Dot follows
  // n, and 'it''s' is two string literals because a doubled quote is no escape. In both, the
  // expression ends early and the leftover token is refused as the start of a clause.
  expect_trees(cases);
}

// Many of these forms open alike and are told apart by what follows. any(x IN xs WHERE ...) is a
// quantifier but any(xs) a plain call, and (a) is a parenthesised variable until a relationship
// after it makes it a pattern. A dotted name is one function name if an argument list follows, and
// a chain of property reads if not.
TEST(CypherParser, CallsCollectionsAndSubqueries) {
  // In listcomp and patcomp a dash marks a part left out: [x IN xs] prints as (listcomp x xs - -),
  // with no filter and no projection, and the first dash of patcomp is the path variable.
  // Parentheses turn [(x IN xs)] into a list of one membership test. Maps print their keys in byte
  // order, capitals first, and keys differing in case are distinct. Keys also keep the spelling
  // written, even for keywords such as END.
  const TreeCase cases[] = {
      {"RETURN count(*), COUNT(*), count(DISTINCT n.x), f(DISTINCT), f(*)",
       "RETURN (call count *), (call count *), (call count DISTINCT (. n x)), (call f DISTINCT), "
       "(call f *)"},
      {"RETURN date.truncate('day', d), a.b.c(1), a.b.c",
       "RETURN (call date.truncate \"day\" d), (call a.b.c 1), (. (. a b) c)"},
      {"RETURN x.count(1)", "error: expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)"},
      {"RETURN any(x IN xs WHERE x > 0), any(xs), ALL(y IN [1] WHERE true), single(z IN l WHERE z)",
       "RETURN (any x xs (> x 0)), (call any xs), (all y [1] true), (single z l z)"},
      {"RETURN none(x IN xs WHERE x)", "RETURN (none x xs x)"},
      {"RETURN shortestPath((a)-[*]-(b)), allShortestPaths((a)-->(b))",
       "RETURN (call shortestPath (pattern (a)-[*1..]-(b))), "
       "(call allShortestPaths (pattern (a)-[]->(b)))"},
      {"RETURN filter(x), extract(y), reduce(a, b)",
       "RETURN (call filter x), (call extract y), (call reduce a b)"},
      {"RETURN CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
       "RETURN (case (when a 1) (when b 2) (else 3))"},
      {"RETURN CASE x WHEN 1 THEN 'a' END, CASE x END, CASE x ELSE y END",
       "RETURN (case x (when 1 \"a\")), (case x), (case x (else y))"},
      {"RETURN [], [1, 2, 3], [(x IN xs)], [(a), (b)]",
       "RETURN [], [1 2 3], [(paren (in x xs))], [(paren a) (paren b)]"},
      {"RETURN [x IN range(1, 10) WHERE x % 2 = 0 | x * x], [x IN xs | x.name], "
       "[x IN xs WHERE x > 1], [x IN xs]",
       "RETURN (listcomp x (call range 1 10) (= (% x 2) 0) (* x x)), (listcomp x xs - (. x name)), "
       "(listcomp x xs (> x 1) -), (listcomp x xs - -)"},
      {"RETURN [(a)-->(b) | b.name], [p = (a)-[:R]->(b) WHERE b.x > 1 | p]",
       "RETURN (patcomp - (a)-[]->(b) - (. b name)), "
       "(patcomp p (a)-[:R]->(b) (> (. b x) 1) p)"},
      {"RETURN {}, {name: 'x', order: 1, END: 2}, {a: 1, A: 2}",
       "RETURN {}, {END: 2, name: \"x\", order: 1}, {A: 2, a: 1}"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE m.x = 1 } RETURN n",
       "MATCH (n) WHERE (exists (n)-[]->(m) (= (. m x) 1)) ; RETURN n"},
      {"RETURN exists(n.prop), EXISTS (n), exists((n)-->(m))",
       "RETURN (call exists (. n prop)), (call exists n), (call exists (pattern (n)-[]->(m)))"},
      {"MATCH (a) WHERE (a)-[:KNOWS]->(b) RETURN (1 + 2) * 3, (a), (a:Person), ((a))",
       "MATCH (a) WHERE (pattern (a)-[:KNOWS]->(b)) ; RETURN (* (paren (+ 1 2)) 3), (paren a), "
       "(paren (labels a Person)), (paren (paren a))"},
      // A node's property expression may run on past the map.
      {"RETURN ({a: 1}.a)-->(b), (n {a: 1} + 1)-->(m)",
       "RETURN (pattern ( (. {a: 1} a))-[]->(b)), (pattern (n (+ {a: 1} 1))-[]->(m))"},
      {"MATCH (a) WHERE (a {x: 1})<--() RETURN 1",
       "MATCH (a) WHERE (pattern (a {x: 1})<-[]-()) ; RETURN 1"},
  };
  expect_trees(cases);
}

// Direction is reduced to three forms: arrows on both ends mean the same as no arrow, so <--> and
// -- both print as -[]-. Spaces are allowed in `<- [r] ->` because `<-` is a token of its own
// there, whereas `-[` is a single token that a space would split.
TEST(CypherParser, Patterns) {
  // An unquoted keyword used as a label takes a capitalised form here, n:ORDER becoming Order,
  // while backticks keep the text as written. For hop counts, * alone and *.. mean from 1 without
  // upper bound, *3 means 3..3, and *..5 leaves the lower bound open instead of filling in 1. A
  // reversed range such as *5..2 is passed on unchanged. 4294967295 is the largest unsigned 32-bit
  // number and so the highest count that fits.
  const TreeCase cases[] = {
      {"MATCH (n), ()", "MATCH (n), ()"},
      {"MATCH p = (a)-->(b)", "MATCH p=(a)-[]->(b)"},
      {"MATCH (a)-->(b), (a)--(b), (a)<--(b), (a)<-->(b)",
       "MATCH (a)-[]->(b), (a)-[]-(b), (a)<-[]-(b), (a)-[]-(b)"},
      {"MATCH (a)-[r]->(b), (a)-[r]-(b), (a)<-[r]-(b), (a)<-[r]->(b)",
       "MATCH (a)-[r]->(b), (a)-[r]-(b), (a)<-[r]-(b), (a)-[r]-(b)"},
      {"MATCH (a)<- [r] ->(b)", "MATCH (a)-[r]-(b)"},
      {"MATCH (a)-[:KNOWS|LIKES]->(b), (a)-[:KNOWS|:LIKES]->(b)",
       "MATCH (a)-[:KNOWS|LIKES]->(b), (a)-[:KNOWS|LIKES]->(b)"},
      {"MATCH (n:order), (n:ORDER), (n:`order`), (n:shortestpath)-[:in]->(m)",
       "MATCH (n:Order), (n:Order), (n:order), (n:ShortestPath)-[:In]->(m)"},
      {"MATCH ()-[*]->(), ()-[*3]->(), ()-[*2..]->(), ()-[*2..5]->(), ()-[*..5]->(), ()-[*..]->()",
       "MATCH ()-[*1..]->(), ()-[*3..3]->(), ()-[*2..]->(), ()-[*2..5]->(), ()-[*..5]->(), "
       "()-[*1..]->()"},
      {"MATCH ()-[*0]->(), ()-[*5..2]->(), ()-[r:T*1..2 {a: 1}]->(), ()-[*4294967295]->()",
       "MATCH ()-[*0..0]->(), ()-[*5..2]->(), ()-[r:T*1..2 {a: 1}]->(), "
       "()-[*4294967295..4294967295]->()"},
      {"MATCH (a)-[*]->(b)-[r]->(c)<--(d)", "MATCH (a)-[*1..]->(b)-[r]->(c)<-[]-(d)"},
      {"MERGE (a)-[:KNOWS|LIKES]->(b)", "MERGE (a)-[:KNOWS|LIKES]->(b)"},
  };
  expect_trees(cases);
}

struct ErrorCase {
  std::string_view query;
  std::string_view message;
  // Byte offsets with an exclusive end. An error at the end of input has both equal to the length
  // of the text.
  uint64_t start;
  uint64_t end;
};

void expect_errors(std::span<const ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    const auto query = parse_query(c.query);
    // The streamed tree is built on failure alone, when a value is present to print. The failure
    // also ends this helper, because the checks below need an error to read.
    ASSERT_FALSE(query.has_value()) << c.query << " parsed as " << debug_string(*query);
    EXPECT_EQ(query.error().message, c.message) << c.query;
    EXPECT_EQ(query.error().span, (Span{c.start, c.end})) << c.query;
  }
}

// Forms other engines take: the refusal keeps its text and says what to write instead.
TEST(CypherParser, RefusedFormsNameTheirRemedy) {
  // The three escaped bytes are the UTF-8 form of the ellipsis character that the message
  // contains.
  const std::string clause = "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)";
  const std::string explain =
      clause + "; EXPLAIN and PROFILE are not clauses: call explain(query) for the plan of a "
               "statement";
  const std::string shortest =
      "; shortestPath and allShortestPaths are not supported: find shortest paths with the paths "
      "verb, e.g. paths(source, target, by=\"bfs\", directed=False) for (a)-[*]-(b), or "
      "by=\"bfs\" alone for (a)-[*]->(b)";
  const std::string lparen = "expected LParen, found ";
  // Holds the joined strings for as long as the table below is used. ErrorCase stores views, so a
  // concatenation written straight into a row would be destroyed before the row is checked.
  const std::string messages[] = {explain, explain, clause, lparen + "ShortestPath" + shortest,
                                  lparen + "AllShortestPaths" + shortest};
  // The hint depends on the word: SELECT gets the bare message, while EXPLAIN and PROFILE get the
  // advice in any case of letters. Spans cover the offending word alone, such as 10 to 22 for
  // shortestPath, not the call that follows it. The shortest-path forms are refused as patterns
  // only; in an expression they parse as calls.
  const ErrorCase cases[] = {
      {"EXPLAIN MATCH (n) RETURN n", messages[0], 0, 7},
      {"profile MATCH (n) RETURN n", messages[1], 0, 7},
      {"SELECT 1", messages[2], 0, 6},
      {"MATCH p = shortestPath((a)-[*]-(b)) RETURN p", messages[3], 10, 22},
      {"MATCH allShortestPaths((a)--(b)) RETURN 1", messages[4], 6, 22},
  };
  expect_errors(cases);
}

// A clause stops where its grammar ends, and the loop over clauses then meets the leftover token.
// This is why a trailing semicolon, a WHERE after RETURN, a second MERGE pattern and an ORDER BY
// after the WHERE of a WITH all give the general clause message at that token.
TEST(CypherParser, ClauseErrors) {
  // Which names may be keywords depends on the place: RETURN n AS Count is accepted, but UNWIND
  // ... AS count and SET n.count need backticks. The CREATE error covers the whole relationship,
  // from the `-[` at 10 to the end of the arrow at 27, not just the second type. Rows that run out
  // of input have an empty span, as in "MATCH (n" with 8 to 8.
  const ErrorCase cases[] = {
      {"MATCH (n) RETURN n;", "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 18,
       19},
      {"MATCH (n) RETURN n WHERE n.age > 3",
       "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 19, 24},
      {"WITH n WHERE n.y = 1 ORDER BY n.x RETURN n",
       "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 21, 26},
      {"}", "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 0, 1},
      {"RETURN n.x DESC", "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 11, 15},
      {"RETURN * AS x", "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 9, 11},
      {"UNWIND [1, 2] AS count RETURN count", "expected identifier", 17, 22},
      {"UNWIND [1] AS", "expected identifier", 13, 13},
      {"CREATE (a)-[:KNOWS|LIKES]->(b)",
       "a CREATE relationship must have exactly one type; a type disjunction `:A|B` is only valid "
       "in MATCH",
       10, 27},
      {"MERGE (n) ON DELETE SET n.a = 1", "expected CREATE or MATCH after ON", 13, 19},
      {"MERGE (n) ON", "expected CREATE or MATCH after ON", 12, 12},
      {"MERGE (a), (b)", "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 9, 10},
      {"CALL db.labels() YIELD label WHERE label = 'A'",
       "expected a Cypher clause (MATCH, RETURN, WITH, \xe2\x80\xa6)", 29, 34},
      {"CALL { MATCH (n)", "unterminated CALL subquery: expected `}`", 16, 16},
      {"CALL db.match()", "expected identifier", 8, 13},
      {"CALL p(1", "expected RParen, found end of input", 8, 8},
      {"DETACH n", "expected Delete, found Ident(\"n\")", 7, 8},
      {"OPTIONAL (n)", "expected Match, found LParen", 9, 10},
      {"MATCH (n RETURN n", "expected RParen, found Return", 9, 15},
      {"MATCH (n", "expected RParen, found end of input", 8, 8},
      {"RETURN n AS", "expected alias name, found end of input", 11, 11},
      {"RETURN n AS 1", "expected alias name after AS", 12, 13},
      {"RETURN n ORDER n.x", "expected By, found Ident(\"n\")", 15, 16},
      {"SET n", "expected `.`, `=`, `+=`, or `:` after variable in SET", 5, 5},
      {"SET n.a.b = 1", "expected Eq, found Dot", 7, 8},
      {"SET n.count = 1", "`count` is a keyword here: write n.`count`", 6, 11},
      {"SET (n.x = 1", "expected RParen, found Dot", 6, 7},
      {"REMOVE n", "expected `.` or `:` after variable in REMOVE", 8, 8},
      {"REMOVE n:", "expected label name, found end of input", 9, 9},
      {"REMOVE n:1", "expected label name", 9, 10},
  };
  expect_errors(cases);
}

// Integer range is checked after folding a leading minus. In 1 - 9223372036854775808 the minus is
// an operator, so the literal stands alone and is one above the largest 64-bit value. For
// -9223372036854775809 the span starts at 8 and leaves the sign out.
TEST(CypherParser, ExpressionAndPatternErrors) {
  // A repeated map key is noticed once its value has been read, so the error lies on the token
  // after it: 18 is the closing brace, or the end of input if the brace is absent. Merged words
  // count as one token, so IS NULL used as a label is refused with the span 9 to 16. The hop count
  // 4294967296 is the first that no longer fits in 32 bits. A parameter in a node pattern gets the
  // usual message plus the form to write instead.
  const ErrorCase cases[] = {
      {"RETURN", "expected expression, found end of input", 6, 6},
      {"RETURN +1", "expected expression", 7, 8},
      // `-[` is one token, the opening of a relationship, which starts no expression.
      {"RETURN -[1]", "expected expression", 7, 9},
      {"RETURN 9223372036854775808", "integer literal out of range for i64: 9223372036854775808",
       7, 26},
      {"RETURN -9223372036854775809", "integer literal out of range for i64: 9223372036854775809",
       8, 27},
      {"RETURN 1 - 9223372036854775808",
       "integer literal out of range for i64: 9223372036854775808", 11, 30},
      {"RETURN n.k:Person", "`:Label` predicates require a variable", 7, 17},
      {"RETURN (n):Person", "`:Label` predicates require a variable", 7, 17},
      {"RETURN n.", "expected identifier, found end of input", 9, 9},
      {"RETURN n.$p", "expected identifier", 9, 11},
      {"RETURN x[..]", "expected expression", 11, 12},
      {"RETURN x[1", "expected RBracket, found end of input", 10, 10},
      {"RETURN count(*, x)", "expected RParen, found Comma", 14, 15},
      {"RETURN all(x IN xs)", "expected Where, found RParen", 18, 19},
      {"RETURN any", "expected LParen, found end of input", 10, 10},
      {"RETURN reduce(s = 0, x IN xs | s + x)", "expected RParen, found Pipe", 29, 30},
      {"RETURN filter(x IN xs WHERE x > 1)", "expected RParen, found Where", 22, 27},
      {"RETURN CASE ELSE 1 END", "expected expression", 12, 16},
      {"RETURN CASE WHEN a 1 END", "expected Then, found IntLit(1)", 19, 20},
      {"RETURN [1, 2,]", "expected expression", 13, 14},
      {"RETURN [(a)-->(b)]", "expected Pipe, found RBracket", 17, 18},
      {"RETURN {a: 1, a: 2}", "duplicate key 'a' in map literal", 18, 19},
      {"RETURN {a: 1, a: 2", "duplicate key 'a' in map literal", 18, 18},
      {"RETURN {'a': 1}", "expected identifier", 8, 11},
      {"RETURN {a 1}", "expected Colon, found IntLit(1)", 10, 11},
      {"RETURN EXISTS { MATCH (n) RETURN n", "expected RBrace, found end of input", 34, 34},
      {"MATCH (a)-(b)", "expected `->` or `-` after `-`", 10, 11},
      {"MATCH (a) - [r]->(b)", "expected `->` or `-` after `-`", 12, 13},
      {"MATCH (a)-[r](b)", "expected `->` or `-` after `]`", 13, 14},
      {"MATCH (a)<-[r](b)", "expected `-` after `]` in incoming relationship pattern", 14, 15},
      {"MATCH (a)<-(b)", "expected Minus, found LParen", 11, 12},
      {"MATCH (a)<->(b)", "expected Minus, found Gt", 11, 12},
      {"MATCH (a)-[:KNOWS:LIKES]->(b)", "expected RBracket, found Colon", 17, 18},
      {"MATCH (n:IS NULL)", "expected label or type name", 9, 16},
      {"MATCH (n:", "expected label or type name, found end of input", 9, 9},
      {"MATCH ()-[*4294967296]->()", "hop count 4294967296 out of range for u32", 11, 21},
      {"MATCH ()-[*1.5]->()", "expected RBracket, found FloatLit(1.5)", 11, 14},
      {"MATCH (n $props)",
       "expected RParen, found Param(\"props\"); a pattern takes its properties as a map "
       "literal, not a parameter: write CREATE (n) SET n = $props",
       9, 15},
      {"MATCH (count)", "expected RParen, found Count", 7, 12},
      {"MATCH p = 1", "expected LParen, found IntLit(1)", 10, 11},
      // A node with a variable and a broken property map reads as a parenthesised expression.
      {"RETURN (n {a: })-->(m)", "expected RParen, found LBrace", 10, 11},
      {"RETURN (:A {a: })-->(m)", "expected expression", 8, 9},
      {"RETURN ({a: })-->(m)", "expected expression", 12, 13},
  };
  expect_errors(cases);
}

TEST(CypherParser, ErrorKindsAndDisplay) {
  // Kept for the end of the test, where the same error is converted in two ways.
  const auto expectation = parse_query("MATCH (n RETURN n");
  ASSERT_FALSE(expectation.has_value());
  EXPECT_EQ(expectation.error().kind, SyntaxErrorKind::kUnexpectedToken);
  EXPECT_EQ(expectation.error().found, "Return");
  EXPECT_EQ(expectation.error().expected, std::vector<std::string>{"RParen"});
  // display() is built from the found text and the span, and differs from the message, which names
  // what was expected.
  EXPECT_EQ(expectation.error().display(), "unexpected token 'Return' at 9..15");

  // The counterpart to the next query: input may end here, since a MATCH without a RETURN is
  // already a complete query.
  const auto at_end = parse_query("MATCH (n:A)");
  ASSERT_TRUE(at_end.has_value());
  const auto end = parse_query("RETURN 1 + ");
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, SyntaxErrorKind::kUnexpectedEndOfInput);
  EXPECT_EQ(end.error().expected, std::vector<std::string>{"expression"});
  // The trailing space counts, so the end of input is byte 11, the length of the text, and not the
  // end of the last token at 10.
  EXPECT_EQ(end.error().display(), "unexpected end of input at 11..11");

  const auto create = parse_query("CREATE ()-[:A|B]->()");
  ASSERT_FALSE(create.has_value());
  // Here `found` is the source character, while the earlier error gives a token name such as
  // Return; the form depends on where the error is raised.
  EXPECT_EQ(create.error().found, "|");
  EXPECT_EQ(create.error().expected, std::vector<std::string>{"a single relationship type"});

  const auto label = parse_query("RETURN n.k:Person");
  ASSERT_FALSE(label.has_value());
  // The operand has been parsed by the time the colon is seen, so `found` holds the printed tree
  // of the expression.
  EXPECT_EQ(label.error().found, "(. n k)");
  EXPECT_EQ(label.error().expected,
            std::vector<std::string>{"variable before `:Label` predicate"});

  // Twenty nines exceed 64 bits but fit the 128 bits the lexer allows, so the parser is the one to
  // refuse the number.
  const auto literal = parse_query("RETURN 99999999999999999999");
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(literal.error().kind, SyntaxErrorKind::kInvalidLiteral);
  EXPECT_EQ(literal.error().display(), "invalid numeric literal at 7..27");

  const auto lexical = parse_query("RETURN 'abc");
  ASSERT_FALSE(lexical.has_value());
  // A lexer error keeps its own kind on the way through parse_query.
  EXPECT_EQ(lexical.error().kind, SyntaxErrorKind::kUnterminatedString);

  // The two conversions choose different texts from one error: to_parse_error takes the message,
  // to_explain_parse_error the display form with the offsets written in.
  const KwError parse_error = to_parse_error(expectation.error());
  EXPECT_EQ(parse_error.code(), "KW_PARSE");
  EXPECT_EQ(parse_error.message(), "expected RParen, found Return");
  EXPECT_EQ(parse_error.span(), (Span{9, 15}));
  EXPECT_EQ(to_explain_parse_error(expectation.error()).message(),
            "unexpected token 'Return' at 9..15");
}

}  // namespace
}  // namespace kw::cypher::parser_test
