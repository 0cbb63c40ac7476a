// Statements the binder refuses, with every diagnostic as kind:message@start..end, in the
// order reported.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/binder/plan_text.h"

namespace kw::ir::binder::testing::bind_errors_test {
namespace {

// Binds statements that must fail and pins down the whole refusal: no plan comes back, and the
// rendered diagnostics equal the expected list exactly. A table row pairs a query with its
// diagnostics; the loop passes the query to bind_text, renders the errors with diagnostics_text
// and compares that text with the row's entries glued together by joined. Rows where a projection
// dropped the variable take their long hint from carried, spliced in ahead of the span. A second
// test generates a pattern too long to write out and reads the error list directly.
struct ErrorCase {
  // Spans count from zero at the start of this text and exclude their end: in DELETE x the x at
  // offset 7 gives 7..8. Adding or removing even one space therefore shifts the expected spans
  // behind it. The queries are plain ASCII, so bytes and characters give the same offsets.
  const char* query;
  // Keep one pair of braces around the entries. With a second pair, two string literals would be
  // taken as the begin and end iterators of a single std::string, which compiles and is undefined
  // behaviour. Two entries may share a span: MATCH (n) CREATE (n:Extra) yields two for 17..26.
  // Different messages also share a kind number, so the number alone does not identify a problem.
  std::vector<std::string> diagnostics;
};

// The way out a refusal adds when a WITH or RETURN left the variable behind.
std::string carried(const std::string& name) {
  return "; `" + name + "` is not carried past the WITH or RETURN before this point: list it "
         "there (WITH " + name + ", \u2026) or project the value needed under an alias (" +
         name + ".x AS x) and use the alias";
}

// Puts a newline between entries and none after the last, which is the layout the rendered
// diagnostics are compared against. One entry comes back unchanged and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // An empty out means that nothing has been written yet, so the first entry gets no separator.
  // This relies on the first entry being non-empty. The conditional yields a plain C string, and
  // adding l to it makes the std::string that is appended.
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Several rows show that binding goes on after the first problem. The SET row with five items
// reports four, since n.ok = 3 is valid and adds nothing, and RETURN a AS x, a AS x, a AS x
// reports two, since the first x is accepted and only the repeats are named. A change that stops
// at the first error fails these rows even though the statements are still refused.
TEST(BinderErrors, RefusedStatementsReportEveryProblem) {
  // Many rows are near misses that fix where a rule ends. CREATE with *1..1 is refused although
  // the bounds allow just one hop, and UNION branches returning a, b and b, a are refused although
  // the names agree, because column order counts. LIMIT -1 and SKIP -2.0 get the message about a
  // non-negative integer value, while LIMIT 'a' and LIMIT 1 + 1.5 get the one about a
  // variable-independent integer expression.
  const ErrorCase cases[] = {
      // Variable kinds, relationship uniqueness across one MATCH, hop bounds, paths.
      {"MATCH (a)-[a]->(b) RETURN a",
       {"8:variable `a` is bound as a node but used here as a relationship@9..15"}},
      {"MATCH p = (a)-->(b) MATCH (p) RETURN 1",
       {"8:variable `p` is bound as a path but used here as a node@26..29"}},
      {"WITH 1 AS x MATCH (x) RETURN x",
       {"8:variable `x` is bound as a value but used here as a node@18..21"}},
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a",
       {"10:RelationshipUniquenessViolation: a relationship variable may not be reused within one pattern@18..24"}},
      {"MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN a",
       {"10:RelationshipUniquenessViolation: a relationship variable may not be reused within one pattern@23..29"}},
      {"MATCH (a)-[*1..70000]->(b) RETURN a",
       {"10:hop bound 70000 exceeds the largest supported bound 65535@9..23"}},
      {"MATCH (a)-[*70000]->(b) RETURN a",
       {"10:hop bound 70000 exceeds the largest supported bound 65535@9..20"}},
      {"CREATE (a)-[r:R]->(b), (c)-[r:R]->(d)",
       {"9:relationship variable `r` is already bound@26..34"}},
      {"MATCH p = (a)-->(b), p = (c) RETURN 1",
       {"4:path variable `p` conflicts with an existing variable@21..29"}},
      {"MATCH (a) MATCH p = (a)-->(b) RETURN p.name, size(p), labels(p)",
       {"10:property access is not valid on a path value@37..43",
        "10:size() is not valid for paths; use length(path) instead@45..52",
        "10:labels() does not accept this graph value type@54..63"}},
      // Expressions and function calls.
      {"RETURN x + 1, y",
       {"3:variable `x` used before it was introduced@7..9",
        "3:variable `y` used before it was introduced@14..15"}},
      {"RETURN 1e400",
       {"10:float literal is outside the supported f64 range@7..12"}},
      {"MATCH ()-[r]->() RETURN r.node_uuid, (r).edge_uuid",
       {"10:structural identity field `node_uuid` is valid only on a node@24..35",
        "10:structural identity field `edge_uuid` is valid only on a relationship@37..50"}},
      {"MATCH (n) RETURN length(n), type(n), LENGTH(n)",
       {"10:length() does not accept this graph value type@17..26",
        "10:type() does not accept this graph value type@28..35",
        "10:LENGTH() does not accept this graph value type@37..46"}},
      {"RETURN foo(bar), date.trunc('day', 1), my.func(1)",
       {"10:unknown function `foo`@7..15",
        "10:unknown function `date.trunc`@17..37",
        "10:unknown function `my.func`@39..49"}},
      {"RETURN min(1, 2), Type(1, 2), count(), sum(*), substring('a')",
       {"10:min() takes 1 argument, got 2@7..16", "10:Type() takes 1 argument, got 2@18..28",
        "10:count() takes 1 argument or *, got 0@30..37", "10:sum() takes 1 argument, not *@39..45",
        "10:substring() takes 2 or 3 arguments, got 1@47..61"}},
      {"UNWIND [1, 2] AS a MATCH (a)-->(b) RETURN b",
       {"8:variable `a` is bound as a value but used here as a node@25..28"}},
      {"RETURN (a)-->(b)",
       {"10:pattern predicates are invalid outside WHERE@7..16"}},
      {"MATCH (a), (b) RETURN shortestPath((a)-[*]-(b))",
       {"10:pattern predicates are invalid outside WHERE; shortestPath and allShortestPaths are "
        "not supported: find shortest paths with the paths verb, e.g. paths(source, target, "
        "by=\"bfs\", directed=False) for (a)-[*]-(b), or by=\"bfs\" alone for (a)-[*]->(b)"
        "@35..46"}},
      {"RETURN EXISTS { MATCH (a) RETURN a }",
       {"10:existential subqueries are currently valid only as WHERE predicates@7..36"}},
      {"WITH 1 AS n RETURN n:Person",
       {"10:`n:Person` requires a node or relationship variable@19..27"}},
      {"RETURN m:Person",
       {"3:variable `m` used before it was introduced@7..15"}},
      {"RETURN [x IN [1] WHERE count(x) > 0]",
       {"10:an aggregate function may not be used inside a list comprehension filter or projection@7..36"}},
      {"RETURN [x IN [1] | [(x)-->(y) | y] + [(x)-->(z) | z]]",
       {"10:a list comprehension currently supports exactly one nested pattern comprehension, found 2@7..53"}},
      // WHERE, pattern predicates and existential subqueries.
      {"MATCH (n) WHERE count(n) > 1 RETURN n",
       {"10:an aggregate function may not be used in WHERE@10..29"}},
      {"MATCH (n) WHERE n RETURN n",
       {"10:WHERE predicate `n` must be a boolean expression@10..18"}},
      {"MATCH (a) WHERE a.x = 1 OR (a)-->() RETURN a",
       {"10:each OR branch containing a pattern predicate must contain exactly one pattern alternative@16..36"}},
      {"MATCH (a) WHERE NOT NOT (a)-->() RETURN a",
       {"10:pattern predicates are currently supported only as single-relationship WHERE predicates, with optional NOT and AND@16..33"}},
      {"MATCH (a) WHERE (a)-->(c) RETURN a",
       {"3:variable `c` is not bound in this pattern predicate scope@16..26"}},
      {"MATCH (a) WHERE ()-->(:Person) RETURN a",
       {"3:pattern predicate must reference at least one bound variable@16..31"}},
      {"MATCH (a) WHERE (a)-->()-->(b) RETURN a",
       {"10:multi-relationship pattern predicates are supported only in nested existential subqueries@16..31"}},
      {"MATCH (a) WHERE (a)-[*1..3 {w: 1}]->() RETURN a",
       {"10:variable-length relationships in pattern predicates cannot have property maps@16..39"}},
      {"MATCH (a) WHERE EXISTS { MATCH (x) RETURN x } RETURN a",
       {"3:existential subquery must reference at least one outer variable@16..46"}},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) } RETURN a",
       {"10:a full existential subquery must end in RETURN@16..43"}},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) CREATE (c) RETURN b } RETURN a",
       {"10:a full existential subquery must contain only read clauses and end in RETURN@41..52"}},
      {"MATCH (a) WHERE EXISTS { (a)-->(b) WHERE count(b) > 1 } RETURN a",
       {"10:an aggregate function may not be used in WHERE@10..56",
        "10:an aggregate function may not be used in a simple existential subquery@16..56"}},
      // Pattern comprehensions.
      {"MATCH (a) RETURN [(a)-->(b) WHERE count(b) > 0 | b]",
       {"10:an aggregate function may not be used in a pattern comprehension filter@17..51"}},
      {"MATCH (a) RETURN [(a)-->(b) | collect(b)]",
       {"10:an aggregate function may not be used in a pattern comprehension projection@17..41"}},
      // UNION.
      {"RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a",
       {"10:InvalidCombinationOfUnion: UNION and UNION ALL cannot be mixed@14..24"}},
      {"UNION RETURN 1 AS a",
       {"10:UNION requires a query on both sides@0..19"}},
      {"RETURN 1 AS a UNION UNION RETURN 1 AS a",
       {"10:UNION requires a query on both sides@0..39"}},
      {"RETURN 1 AS a UNION RETURN 1 AS b",
       {"10:DifferentColumnsInUnion: all UNION branches must return the same columns@0..33"}},
      {"RETURN 1 AS a, 2 AS b UNION RETURN 2 AS b, 1 AS a",
       {"10:DifferentColumnsInUnion: all UNION branches must return the same columns@0..49"}},
      {"MATCH (a) RETURN a.x AS a UNION MATCH (a) CREATE (b)",
       {"10:DifferentColumnsInUnion: all UNION branches must return the same columns@0..52"}},
      // Projections and aggregation.
      {"RETURN *",
       {"10:projection wildcard requires at least one variable in scope@7..8"}},
      {"MATCH (a) RETURN a AS x, a AS x, a AS x",
       {"10:multiple result columns with the same name `x`@25..31",
        "10:multiple result columns with the same name `x`@33..39"}},
      {"MATCH (n) RETURN n ORDER BY count(n)",
       {"10:an aggregate function in ORDER BY must also appear in the RETURN projection@19..36"}},
      {"MATCH (n) WITH n ORDER BY count(n) RETURN 1",
       {"10:an aggregate function in ORDER BY must also appear in the WITH projection@17..35"}},
      {"RETURN count(count(1))",
       {"10:an aggregate function may not contain another aggregate function@0..22"}},
      {"RETURN sum(rand())",
       {"10:non-deterministic functions are not allowed inside aggregate arguments@0..18"}},
      {"MATCH (n) WITH n.name RETURN 1",
       {"6:a non-variable WITH item must be aliased (`expr AS name`)@15..22"}},
      {"MATCH (n) WITH n.name, count(*) AS c RETURN c",
       {"6:a non-variable WITH item must be aliased (`expr AS name`)@15..21"}},
      {"MATCH (n) WITH n.name AS name, count(*) RETURN name",
       {"6:an aggregate in WITH must be aliased (`count(*) AS name`)@31..40"}},
      {"MATCH (n) WITH n.age + 1 AS k, count(*) + n.age AS x RETURN k",
       {"10:ambiguous aggregation expression: every variable or property outside an aggregate must be projected as its own WITH grouping key@31..53",
        std::string("3:variable `n` used before it was introduced") + carried("n") +
        "@42..43"}},
      {"MATCH (n) WITH n.name, count(*) + 1 AS c RETURN c",
       {"6:a non-variable WITH item must be aliased (`expr AS name`)@15..21",
        "6:an aggregate expression in WITH must be aliased (`expr AS name`)@15..21"}},
      {"RETURN percentileDisc(1), percentileCont(DISTINCT 1, 0.5), percentileDisc(*)",
       {"10:percentile aggregate functions require value and percentile arguments@7..24",
        "10:percentile aggregate functions do not support DISTINCT@26..57",
        "10:percentile aggregate functions require value and percentile arguments@59..76"}},
      // SKIP and LIMIT.
      {"RETURN 1 LIMIT -1",
       {"10:LIMIT requires a non-negative integer value@15..17"}},
      {"RETURN 1 SKIP -2.0",
       {"10:SKIP requires a non-negative integer value@14..18"}},
      {"MATCH (n) RETURN 1 LIMIT n.count",
       {"10:LIMIT requires a non-negative variable-independent integer expression@25..32"}},
      {"RETURN 1 LIMIT 'a'",
       {"10:LIMIT requires a non-negative variable-independent integer expression@15..18"}},
      {"RETURN 1 LIMIT count(*)",
       {"10:LIMIT requires a non-negative variable-independent integer expression@15..23"}},
      {"RETURN 1 LIMIT NOT 1",
       {"10:LIMIT requires a non-negative variable-independent integer expression@15..20"}},
      {"RETURN 1 LIMIT 1 + 1.5",
       {"10:LIMIT requires a non-negative variable-independent integer expression@15..22"}},
      {"MATCH (a), (b) WITH DISTINCT a ORDER BY b.x RETURN a",
       {std::string("3:variable `b` used before it was introduced") + carried("b") +
        "@40..41"}},
      // After DISTINCT or aggregation only what is projected can be read, spelled as projected.
      {"MATCH ()-[r]->() RETURN DISTINCT r.w ORDER BY r.x",
       {std::string("3:variable `r` used before it was introduced") + carried("r") +
        "@46..47"}},
      {"MATCH (a) RETURN a.x, count(*) ORDER BY a.y",
       {std::string("3:variable `a` used before it was introduced") + carried("a") +
        "@40..41"}},
      {"MATCH (a) RETURN DISTINCT a.x + 1 ORDER BY a.x + 2",
       {std::string("3:variable `a` used before it was introduced") + carried("a") +
        "@43..44"}},
      {"MATCH (a) WITH a.x AS x, count(*) + 1 AS c ORDER BY a.y RETURN x",
       {std::string("3:variable `a` used before it was introduced") + carried("a") +
        "@52..53"}},
      {"MATCH (a) WITH a.x AS x, count(*) AS c WHERE a.y > 1 RETURN x",
       {std::string("3:variable `a` used before it was introduced") + carried("a") +
        "@45..46"}},
      {"MATCH (a) WITH DISTINCT a.x AS x LIMIT 5 WHERE a.y > 1 RETURN x",
       {std::string("3:variable `a` used before it was introduced") + carried("a") +
        "@47..48"}},
      // Writes.
      {"MATCH (n) CREATE (n)",
       {"9:variable `n` is already bound and cannot be re-created@17..20"}},
      {"MATCH (n) CREATE (n:Extra)",
       {"9:variable `n` is already bound and cannot be re-created@17..26",
        "9:variable `n` is already bound and cannot be re-declared with new labels or properties@17..26"}},
      {"CREATE (a:L), (a:M)",
       {"9:variable `a` is already bound and cannot be re-declared with new labels or properties@14..19"}},
      {"CREATE ()-[:R*2]->()",
       {"10:cannot create a variable-length relationship@9..18"}},
      {"CREATE ()-[:R*1..1]->()",
       {"10:cannot create a variable-length relationship@9..21"}},
      {"CREATE ()-[]-()",
       {"10:a created relationship must have exactly one type@9..13",
        "10:a created relationship must be directed@9..13"}},
      {"MATCH (p) CREATE p = (a)-[:R]->(b)",
       {"4:path variable `p` conflicts with an existing variable@17..34"}},
      {"DELETE x",
       {"3:DELETE target `x` is not a bound variable@7..8"}},
      {"MATCH (n) DELETE (n), 1 + 1",
       {"7:DELETE target must be a node, relationship, or path value@17..20",
        "7:DELETE target must be a node, relationship, or path value@22..27"}},
      {"MATCH (n) SET m.x = 1, n.node_uuid = 2, x = {}, y:L, n.ok = 3",
       {"3:write target `m` is not a bound variable@14..15",
        "10:structural identity field `node_uuid` is read-only@23..35",
        "3:undefined variable `x`@40..46",
        "3:undefined variable `y`@48..51"}},
      {"MATCH (n) REMOVE m.x, z:L",
       {"3:write target `m` is not a bound variable@17..18",
        "3:undefined variable `z`@22..25"}},
      // CALL: the procedure registry is empty.
      {"CALL db.labels()",
       {"10:ProcedureNotFound: `db.labels` is not registered; read labels with labels(n): MATCH (n) "
        "UNWIND labels(n) AS label RETURN DISTINCT label@0..16"}},
      {"CALL { MATCH (n) RETURN n }",
       {"6:CALL subqueries are not procedure calls@0..27"}},
  };
  // The checks in the loop are EXPECTs, so a failing row does not hide the ones after it and one
  // run lists every mismatch in the table.
  for (const auto& c : cases) {
    // The result carries the plan and the errors side by side, and both are checked. No mode is
    // passed, so the helper's default applies.
    const Bound bound = bind_text(c.query);
    // A refusal must not hand back a partial plan, even where most of the statement is valid. The
    // query is streamed because a failure would otherwise show only this line and not which row
    // caused it.
    EXPECT_FALSE(bound.plan) << c.query;
    // One comparison covers number, order, kind, message and span, so an extra diagnostic fails
    // just as a missing one does. Spans are matched as reported, including any blank they take in:
    // in RETURN x + 1, y the x sits at 7 and its span is 7..9, while the y at 14 gives 14..15.
    EXPECT_EQ(diagnostics_text(bound.errors), joined(c.diagnostics)) << c.query;
  }
}

// If relationship k lists the k - 1 before it, n of them need n(n - 1) / 2 entries: 8,386,560 for
// the permitted 4096 and 12,497,500 for the 5000 built here. The test is well past the limit and
// does not probe the boundary between 4096 and 4097.
TEST(BinderErrors, APatternWithTooManyRelationshipsIsRefused) {
  // Each relationship lists every one before it, so the plan would grow with the square.
  std::string query = "MATCH (a)";
  // Each round adds one relationship and one anonymous node to the same chain, so they all count
  // towards a single pattern. The number of rounds has to stay above 4096 for the statement to be
  // refused.
  for (int i = 0; i < 5000; ++i) query += "-->()";
  // The RETURN completes the statement, which leaves its length as the only reason to refuse it.
  const Bound bound = bind_text(query + " RETURN a");
  // This has to be an ASSERT, because the next line indexes the first error and that is undefined
  // on an empty list. It also requires a single report for the pattern, although 904 relationships
  // are over the limit.
  ASSERT_EQ(bound.errors.size(), 1u);
  // Only the message is compared here; kind and span are left open, unlike in the table.
  EXPECT_EQ(bound.errors[0].message, "a pattern may hold at most 4096 relationships");
}

}  // namespace
}  // namespace kw::ir::binder::testing::bind_errors_test
