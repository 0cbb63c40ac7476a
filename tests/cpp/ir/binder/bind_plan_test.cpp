// Statements and the plans they bind to, written compactly: one operation per line, vN for
// variable ids, #N for property ids, label and type ids as numbers.

#include <gtest/gtest.h>

#include "ir/binder/plan_text.h"
#include "ir/debug_text.h"

namespace kw::ir::binder::testing::bind_plan_test {
namespace {

// Binds statements that must succeed and compares the resulting plans with written-out text. Three
// tables of query and plan pairs go through expect_plans, which binds a query with bind_text,
// requires a plan and compares its plan_text rendering. The tables cover general statements,
// projections that aggregate, and what a projection keeps for the clauses after it. Two further
// tests look at what the compact text leaves out: the header fields of a plan, and the full
// debug_text rendering with its expression nodes.
struct PlanCase {
  // Spelling and spacing matter, because a column without AS takes its name from the source text.
  // In [x IN [1,2] WHERE x > 1 | x * 2] the expression is printed with [1, 2] while the column
  // name keeps [1,2]. Likewise Type(r) is printed as a call to type but its column is still named
  // Type(r).
  const char* query;
  // The raw string opens on the same line as the first operation and closes after a final newline,
  // so the rendering has to end with one too. Nested operations are indented by two spaces per
  // level, and that indentation is compared as well. Labels and relationship types draw on one run
  // of ids: with a:Person and r:KNOWS the label prints as 2147483648 and the type as 2147483649.
  // Property ids count separately from #0, and a property map is taken in key order, so {name:
  // 'x', age: 3} makes age #0 and name #1.
  const char* plan;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to update;
// a pointer or a vector would not match. The return type must stay void, since a failing ASSERT
// leaves the function with a plain return.
template <size_t N>
void expect_plans(const PlanCase (&cases)[N]) {
  for (const auto& c : cases) {
    // The query is bound in the helper's default mode, and the errors are kept next to the plan
    // for the message below.
    const Bound bound = bind_text(c.query);
    // The next line dereferences the plan, so a missing one has to stop here. That also skips the
    // remaining rows of the table. The diagnostics are added to the message because they tell why
    // the binder refused a statement that was meant to pass.
    ASSERT_TRUE(bound.plan) << c.query << "\n" << diagnostics_text(bound.errors);
    // The whole text is compared, so a renumbered variable fails a row even if the operations are
    // right. A mismatch is not fatal, and the following rows still run.
    EXPECT_EQ(plan_text(*bound.plan), c.plan) << c.query;
  }
}

// Variables are numbered as the pattern is read, anonymous ones included:
// (a)-[r1]->(b)-[r2]->(c)-[r3]->(d) gives the nodes v0, v2, v4, v6 and the relationships v1, v3,
// v5. The third relationship must differ from both earlier ones, hence RelationshipUnique v5 [v1,
// v3]. That check spans one MATCH only. When a second MATCH names r again it reuses v1, and
// because a relationship has a single type, asking for A and then B becomes Filter false.
TEST(BinderPlan, StatementsBindToTheirPlans) {
  // Alternative types take three forms. In a MATCH, [r:A|B] is an untyped Expand followed by a
  // filter on the type name; in a WHERE pattern it is a Union ALL with one branch per type; in a
  // pattern comprehension it is one comprehension per type, with the lists added as v1 + v6.
  // Sorting moves too: ORDER BY n.age reads v0 and sits before the Project, but with DISTINCT the
  // sort comes after it and reads the output v1. A path passed through WITH brings its parts along
  // under their old ids, so length(p) can still be computed from v1.
  const PlanCase cases[] = {
      {"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, r, b.name",
       R"(NodeScan v0:2147483648
Expand v0 v1:2147483649 v2 Out 1..1
NodeScan v2
Project _node_struct(v0, 'Person') AS a, _rel_struct(v1, 'KNOWS') AS r, v2.#0 AS b.name
)"},
      {"MATCH (a:A:B:C {name: 'x', age: 3}) RETURN a",
       R"(NodeScan v0:2147483648
Filter (('B' IN labels(v0)) AND ('C' IN labels(v0)))
Filter ((v0.#0 = 3) AND (v0.#1 = 'x'))
Project _node_struct(v0, 'A') AS a
)"},
      {"MATCH (a)-[r:A|B]->(b) RETURN r",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
Filter ((type(_rel_struct(v1, null)) = 'A') OR (type(_rel_struct(v1, null)) = 'B'))
NodeScan v2
Project _rel_struct(v1, null) AS r
)"},
      {"MATCH (a)-[r:KNOWS*1..3 {since: 2020}]->(b) RETURN b",
       R"(NodeScan v0
Expand v0 v1:2147483648 v2 Out 1..3
Filter All(v3 IN v1 WHERE (v3.#0 = 2020))
NodeScan v2
Project _node_struct(v2) AS b
)"},
      {"MATCH (a)<-[r*1]-(b) RETURN r, startNode(r)",
       R"(NodeScan v0
Expand v0 v1 v2 In 1..1
NodeScan v2
Project _rel_struct_list(v1, null) AS r, _node_struct(v2) AS startNode(r)
)"},
      {"MATCH (a)-[r:A]->(b) MATCH (a)-[r:B]->(b) RETURN a",
       R"(NodeScan v0
Expand v0 v1:2147483648 v2 Out 1..1
NodeScan v2
NodeScan v0
Expand v0 v1:2147483649 v2 Out 1..1
Filter false
NodeScan v2
Project _node_struct(v0) AS a
)"},
      // Relationship uniqueness holds across all patterns of one MATCH.
      {"MATCH (a)-->(b), (c)-->(d) RETURN a",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
NodeScan v3
Expand v3 v4 v5 Out 1..1
RelationshipUnique v4 [v1]
NodeScan v5
Project _node_struct(v0) AS a
)"},
      {"MATCH (a)-[r1]->(b)-[r2]->(c)-[r3]->(d) RETURN a",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Expand v2 v3 v4 Out 1..1
RelationshipUnique v3 [v1]
NodeScan v4
Expand v4 v5 v6 Out 1..1
RelationshipUnique v5 [v1, v3]
NodeScan v6
Project _node_struct(v0) AS a
)"},
      // The optional part starts by naming the outer variables it uses.
      {"MATCH (a) OPTIONAL MATCH (b) WHERE b.x = a.x RETURN a, b",
       R"(NodeScan v0
Optional
  NodeScan v0
  NodeScan v1
  Filter (v1.#0 = v0.#0)
Project _node_struct(v0) AS a, _node_struct(v1) AS b
)"},
      {"MATCH (a)-[r]->(b) OPTIONAL MATCH (c) WHERE c.x = r.x AND c.y = a.y RETURN c",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Optional
  EdgeScan v1
  NodeScan v0
  NodeScan v3
  Filter (v3.#0 = v1.#0)
  Filter (v3.#1 = v0.#1)
Project _node_struct(v3) AS c
)"},
      // count of a variable counts its non-null values.
      {"UNWIND [1, null] AS x RETURN count(x)",
       R"(Unwind [1, null] AS v0
Aggregate [] [Count(v0) AS count(x)->v1]
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN count(b)",
       R"(NodeScan v0
Optional
  NodeScan v0
  Expand v0 v1 v2 Out 1..1
  NodeScan v2
Aggregate [] [Count(v2) AS count(b)->v3]
)"},
      // The WHERE of a WITH filters the projected rows, after ORDER BY, SKIP and LIMIT.
      {"WITH rand() AS r WHERE r < 0.5 RETURN r",
       R"(With rand() AS r->v0
Filter (v0 < Float(0.5))
Project v0 AS r
)"},
      {"UNWIND [1, 2, 3] AS x WITH x ORDER BY x DESC LIMIT 2 WHERE x > 1 RETURN x",
       R"(Unwind [1, 2, 3] AS v0
With v0 AS x->v1
Sort v1 DESC
Limit 2
Filter (v1 > 1)
Project v1 AS x
)"},
      // A branch may end in ORDER BY, SKIP or LIMIT.
      {"MATCH (a) RETURN a.x AS x ORDER BY x UNION MATCH (b) RETURN b.x AS x LIMIT 3",
       R"(Union
  branch 0
    NodeScan v0
    Sort v0.#0
    Project v0.#0 AS x->v1
  branch 1
    NodeScan v0
    Project v0.#0 AS x
    Limit 3
)"},
      {"MATCH (a) RETURN a.x AS x UNION ALL MATCH (b) RETURN b.x AS x",
       R"(Union ALL
  branch 0
    NodeScan v0
    Project v0.#0 AS x
  branch 1
    NodeScan v0
    Project v0.#0 AS x
)"},
      {"MATCH (a) WHERE (a)-->() AND NOT (a)-->(:X) RETURN a",
       R"(NodeScan v0
Exists
  NodeScan v0
  Expand v0 v1 v2 Out 1..1
  NodeScan v2
Exists NOT
  NodeScan v0
  Expand v0 v3 v4 Out 1..1
  NodeScan v4:2147483648
Project _node_struct(v0) AS a
)"},
      {"MATCH (a), (b) WHERE (a)-[:KNOWS|LIKES]->(b) RETURN a",
       R"(NodeScan v0
NodeScan v1
Exists
  Union ALL
    branch 0
      NodeScan v0
      Expand v0 v2:2147483648 v1 Out 1..1
      NodeScan v1
    branch 1
      NodeScan v0
      Expand v0 v3:2147483649 v1 Out 1..1
      NodeScan v1
Project _node_struct(v0) AS a
)"},
      {"MATCH (a), (b) WHERE (a.x = 1 AND (a)-->(b)) OR (a)<--() RETURN a",
       R"(NodeScan v0
NodeScan v1
Exists
  Union ALL
    branch 0
      NodeScan v0
      Expand v0 v2 v1 Out 1..1
      NodeScan v1
      Filter (v0.#0 = 1)
    branch 1
      NodeScan v0
      Expand v0 v3 v4 In 1..1
      NodeScan v4
Project _node_struct(v0) AS a
)"},
      // Ids taken inside a pattern predicate are never handed out again.
      {"MATCH (a) WHERE (a)-->() WITH a AS b RETURN b",
       R"(NodeScan v0
Exists
  NodeScan v0
  Expand v0 v1 v2 Out 1..1
  NodeScan v2
With v0 AS b->v3
Project _node_struct(v3) AS b
)"},
      {"MATCH (b)-->(a) RETURN *",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Project _node_struct(v2) AS a, _node_struct(v0) AS b
)"},
      {"MATCH (n) RETURN n ORDER BY n.age SKIP 1 LIMIT 2",
       R"(NodeScan v0
Sort v0.#0
Project _node_struct(v0) AS n->v1
Skip 1
Limit 2
)"},
      {"MATCH (n) RETURN DISTINCT n ORDER BY n",
       R"(NodeScan v0
Project DISTINCT _node_struct(v0) AS n->v1
Sort v1
)"},
      {"MATCH (n) RETURN n.age AS a ORDER BY n.age + 1 DESC",
       R"(NodeScan v0
Sort (v0.#0 + 1) DESC
Project v0.#0 AS a->v1
)"},
      {"MATCH p = (a)-[r:KNOWS]->(b)-[s*]->(c) RETURN p, length(p), nodes(p), relationships(p)",
       R"(NodeScan v0
Expand v0 v1:2147483648 v2 Out 1..1
NodeScan v2
Expand v2 v3 v4 Out 1..
RelationshipUnique v3 [v1]
NodeScan v4
Project _path_struct((_node_struct_list(v0, v2, v1) + tail(_path_nodes(v2, v3))), (_rel_struct_list(v1, 'KNOWS') + v3)) AS p, (_path_fixed_length(v1) + length(v3)) AS length(p), (_node_struct_list(v0, v2, v1) + tail(_path_nodes(v2, v3))) AS nodes(p), (_rel_struct_list(v1, 'KNOWS') + v3) AS relationships(p)
)"},
      {"MATCH p = (a:L) RETURN p, length(p)",
       R"(NodeScan v0:2147483648
Project _path_struct([_node_struct(v0, 'L')], []) AS p, 0 AS length(p)
)"},
      {"MATCH p = (a)-->(b) WITH p RETURN length(p)",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
With _path_struct(_node_struct_list(v0, v2, v1), _rel_struct_list(v1, null)) AS p->v3, v0 AS __kw_path_component_0->v0, v1 AS __kw_path_component_1->v1, v2 AS __kw_path_component_2->v2
Project _path_fixed_length(v1) AS length(p)
)"},
      {"MATCH (a)-[r]->(b) WITH a, r AS rel RETURN rel, startNode(rel)",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
With v0 AS a->v3, v1 AS rel->v4, v0 AS __kw_path_component_0->v0, v2 AS __kw_path_component_2->v2
Project _rel_struct(v4, null) AS rel, _node_struct(v0) AS startNode(rel)
)"},
      {"MATCH (a)-[r*1..1]->(b) WITH r AS s RETURN s",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
With v1 AS s->v3, v0 AS __kw_path_component_0->v0, v2 AS __kw_path_component_2->v2
Project _rel_struct_list(v3, null) AS s
)"},
      {"MATCH (a:A), (b:B) WITH coalesce(a, b) AS c RETURN c",
       R"(NodeScan v0:2147483648
NodeScan v1:2147483649
With coalesce(_node_struct(v0, 'A'), _node_struct(v1, 'B')) AS c->v2
Project _node_struct(v2) AS c
)"},
      {"UNWIND [1, 2] AS x UNWIND x AS x RETURN x",
       R"(Unwind [1, 2] AS v0
Unwind v0 AS v0
Project v0 AS x
)"},
      {"RETURN [x IN [1,2] WHERE x > 1 | x * 2], any(y IN [1] WHERE y = 1), {b: 1, a: 2, aa: 3}",
       R"(Project [v0 IN [1, 2] WHERE (v0 > 1) | (v0 * 2)] AS [x IN [1,2] WHERE x > 1 | x * 2], Any(v1 IN [1] WHERE (v1 = 1)) AS any(y IN [1] WHERE y = 1), {a: 2, aa: 3, b: 1} AS {b: 1, a: 2, aa: 3}
)"},
      {"RETURN 1 IN [1] , 2 NOT IN [1], 'a' STARTS WITH 'b', 'a' =~ 'b', null IS NOT NULL, -(1)",
       R"(Project (1 IN [1]) AS 1 IN [1], NOT (2 IN [1]) AS 2 NOT IN [1], ('a' STARTS WITH 'b') AS 'a' STARTS WITH 'b', ('a' =~ 'b') AS 'a' =~ 'b', null IS NOT NULL AS null IS NOT NULL, -1 AS -(1)
)"},
      {"MATCH (a) RETURN [(a)-[:KNOWS|LIKES]->(b) | b.name]",
       R"(NodeScan v0
PatternComprehension ->v1
  NodeScan v0
  Expand v0 v2:2147483648 v3 Out 1..1
  NodeScan v3
  Project v3.#0 AS __kw_pattern_comprehension_value
PatternComprehension ->v6
  NodeScan v0
  Expand v0 v4:2147483649 v5 Out 1..1
  NodeScan v5
  Project v5.#0 AS __kw_pattern_comprehension_value
Project (v1 + v6) AS [(a)-[:KNOWS|LIKES]->(b) | b.name]
)"},
      {"MATCH (a) RETURN [p = (a)-->(b) WHERE (b)-->() | length(p)]",
       R"(NodeScan v0
PatternComprehension ->v1
  NodeScan v0
  Expand v0 v2 v3 Out 1..1
  NodeScan v3
  Exists
    NodeScan v3
    Expand v3 v4 v5 Out 1..1
    NodeScan v5
  Project _path_fixed_length(v2) AS __kw_pattern_comprehension_value
Project v1 AS [p = (a)-->(b) WHERE (b)-->() | length(p)]
)"},
      {"MATCH (a) RETURN [x IN [a] | [(x)-->(y) | y.name]]",
       R"(NodeScan v0
ListElementPatternComprehension v1 IN [v0] pattern->v2 where - | v2 ->v5
  NodeScan v1
  Expand v1 v3 v4 Out 1..1
  NodeScan v4
  Project v4.#0 AS __kw_pattern_comprehension_value
Project v5 AS [x IN [a] | [(x)-->(y) | y.name]]
)"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN b } AND a.x = 1 RETURN a",
       R"(NodeScan v0
Exists
  NodeScan v0
  Expand v0 v1 v2 Out 1..1
  NodeScan v2
  Project _node_struct(v2) AS b
Filter (v0.#0 = 1)
Project _node_struct(v0) AS a
)"},
      {"MATCH (a) WHERE EXISTS { (a)-[:KNOWS]->(b) WHERE b.age > 30 } RETURN a",
       R"(NodeScan v0
Exists
  NodeScan v0
  Expand v0 v1:2147483648 v2 Out 1..1
  NodeScan v2
  Filter (v2.#0 > 30)
Project _node_struct(v0) AS a
)"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b)-->(c) RETURN c } WITH a AS z RETURN z",
       R"(NodeScan v0
Exists
  NodeScan v0
  Expand v0 v1 v2 Out 1..1
  NodeScan v2
  Expand v2 v3 v4 Out 1..1
  RelationshipUnique v3 [v1]
  NodeScan v4
  Project _node_struct(v4) AS c
With v0 AS z->v5
Project _node_struct(v5) AS z
)"},
      {"MATCH (a) WHERE a:Person:Admin RETURN a",
       R"(NodeScan v0
Filter (('Person' IN labels(v0)) AND ('Admin' IN labels(v0)))
Project _node_struct(v0) AS a
)"},
      {"RETURN toUpper('a'), TOUPPER('a'), date.truncate('day', 1), DATE.TRUNCATE('day', 1)",
       R"(Project toUpper('a') AS toUpper('a'), TOUPPER('a') AS TOUPPER('a'), date.truncate('day', 1) AS date.truncate('day', 1), DATE.TRUNCATE('day', 1) AS DATE.TRUNCATE('day', 1)
)"},
      {"MATCH (a)-[r]->(b) RETURN type(r), Type(r)",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Project type(_rel_struct(v1, null)) AS type(r), type(_rel_struct(v1, null)) AS Type(r)
)"},
  };
  // Kept as the last statement, because a fatal failure inside the helper returns only from the
  // helper and the test body would carry on.
  expect_plans(cases);
}

// Aggregate lists its grouping keys first and its aggregates second, and Count(-) stands for
// count(*). A bare aggregate needs nothing more, while arithmetic around one is split: count(*) +
// 1 AS c becomes Count(-) AS c->v2 and then a With computing (v2 + 1) AS c->v4. If an expression
// holds several aggregates, they get __agg_N names, where N is the position in the aggregate list.
// Equal aggregates are not merged: count(*) AS a, sum(1) + count(*) AS b counts twice, as v0 and
// v2.
TEST(BinderPlan, AggregatingProjectionsBindToTheirPlans) {
  // In a WITH, a node used as a key keeps its id and has no name, printed as v0 AS -->v0, while a
  // value such as n.city gets a new id. A path is grouped by its parts, so p turns into the keys
  // v0, v1 and v2. An expression may reuse a key: with n.age AS k->v1, count(*) + n.age becomes
  // (v2 + v1). ORDER BY count(*) likewise sorts by the column already computed, v2. DISTINCT is
  // dropped for min, where duplicates cannot change the result, but kept for count, sum and
  // collect.
  const PlanCase cases[] = {
      {"MATCH (n:Person) WITH n.city AS city, count(*) + 1 AS c RETURN city, c",
       R"(NodeScan v0:2147483648
Aggregate [v0.#0 AS city->v1] [Count(-) AS c->v2]
With v1 AS city->v3, (v2 + 1) AS c->v4
Project v3 AS city, v4 AS c
)"},
      {"WITH count(*) AS a, sum(1) + count(*) AS b RETURN a, b",
       R"(Aggregate [] [Count(-) AS a->v0, Sum(1) AS __agg_1->v1, Count(-) AS __agg_2->v2]
With v0 AS a->v3, (v1 + v2) AS b->v4
Project v3 AS a, v4 AS b
)"},
      {"MATCH (n:Person) WITH n, count(*) * 2 AS c RETURN n, c",
       R"(NodeScan v0:2147483648
Aggregate [v0 AS -->v0] [Count(-) AS c->v1]
With v0 AS n->v0, (v1 * 2) AS c->v2
Project _node_struct(v0, 'Person') AS n, v2 AS c
)"},
      {"MATCH (n:Person) WITH n AS m, size(collect(n.x)) AS s RETURN m",
       R"(NodeScan v0:2147483648
Aggregate [v0 AS -->v0] [Collect(v0.#0) AS s->v1]
With v0 AS m->v0, size(v1) AS s->v2
Project _node_struct(v0, 'Person') AS m
)"},
      {"MATCH p = (a)-[r]->(b) WITH p, count(*) + 0 AS c RETURN length(p), c",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Aggregate [v0 AS -->v0, v1 AS -->v1, v2 AS -->v2] [Count(-) AS c->v3]
With _path_struct(_node_struct_list(v0, v2, v1), _rel_struct_list(v1, null)) AS p->v4, (v3 + 0) AS c->v5, v0 AS __path_0->v0, v1 AS __path_1->v1, v2 AS __path_2->v2
Project _path_fixed_length(v1) AS length(p), v5 AS c
)"},
      {"MATCH (n) WITH n.age AS k, count(*) + n.age AS x RETURN x",
       R"(NodeScan v0
Aggregate [v0.#0 AS k->v1] [Count(-) AS x->v2]
With v1 AS k->v3, (v2 + v1) AS x->v4
Project v4 AS x
)"},
      {"MATCH (n) WITH DISTINCT n.city AS city, count(*) + 1 AS c ORDER BY c DESC LIMIT 3 RETURN city",
       R"(NodeScan v0
Aggregate [v0.#0 AS city->v1] [Count(-) AS c->v2]
With DISTINCT v1 AS city->v3, (v2 + 1) AS c->v4
Sort v4 DESC
Limit 3
Project v3 AS city
)"},
      {"WITH count(*) + 1 AS c WHERE c > 1 RETURN c",
       R"(Aggregate [] [Count(-) AS c->v0]
With (v0 + 1) AS c->v1
Filter (v1 > 1)
Project v1 AS c
)"},
      {"MATCH (n:Person)-[r:KNOWS]->(m) WITH n, m.age AS age, count(r) AS c RETURN n, age, c",
       R"(NodeScan v0:2147483648
Expand v0 v1:2147483649 v2 Out 1..1
NodeScan v2
Aggregate [v0 AS -->v0, v2.#0 AS age->v3] [Count(v1) AS c->v4]
Project _node_struct(v0, 'Person') AS n, v3 AS age, v4 AS c
)"},
      {"WITH count(*) AS c RETURN c",
       R"(Aggregate [] [Count(-) AS c->v0]
Project v0 AS c
)"},
      {"MATCH (a)-[r]->(b) WITH startNode(r) AS s, count(*) AS c RETURN s",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Aggregate [v0 AS -->v0] [Count(-) AS c->v3]
Project _node_struct(v0) AS s
)"},
      {"MATCH p = (a)-[r]->(b) WITH p, count(*) AS c RETURN p, c",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Aggregate [v0 AS -->v0, v1 AS -->v1, v2 AS -->v2] [Count(-) AS c->v3]
Project _path_struct(_node_struct_list(v0, v2, v1), _rel_struct_list(v1, null)) AS p, v3 AS c
)"},
      {"UNWIND [1] AS x WITH x, count(*) AS c RETURN x",
       R"(Unwind [1] AS v0
Aggregate [v0 AS x->v1] [Count(-) AS c->v2]
Project v1 AS x
)"},
      {"MATCH (n) RETURN n.x AS x, count(*) AS c ORDER BY x SKIP $s LIMIT toInteger($l)",
       R"(NodeScan v0
Aggregate [v0.#0 AS x->v1] [Count(-) AS c->v2]
Sort v1
SkipParam $s
LimitExpr toInteger($l)
)"},
      {"MATCH (n) RETURN n.name, count(*)",
       R"(NodeScan v0
Aggregate [v0.#0 AS n.name->v1] [Count(-) AS count(*)->v2]
)"},
      {"MATCH (n) RETURN n, count(*) AS c ORDER BY count(*) DESC",
       R"(NodeScan v0
Aggregate [_node_struct(v0) AS n->v1] [Count(-) AS c->v2]
Sort v2 DESC
)"},
      {"RETURN count(*) + 1",
       R"(Aggregate [] [Count(-) AS count(*) + 1->v0]
With (v0 + 1) AS count(*) + 1->v1
Project v1 AS count(*) + 1
)"},
      {"MATCH (n) RETURN sum(n.x) / count(n.x) AS mean ORDER BY mean",
       R"(NodeScan v0
Aggregate [] [Sum(v0.#0) AS __agg_0->v1, Count(v0.#0) AS __agg_1->v2]
With (v1 / v2) AS mean->v3
Sort v3
Project v3 AS mean
)"},
      {"MATCH (a)-[r:KNOWS*1..1]->(b) RETURN collect(r), collect([a, r])",
       R"(NodeScan v0
Expand v0 v1:2147483648 v2 Out 1..1
NodeScan v2
Aggregate [] [Collect(_rel_struct_list(v1, 'KNOWS')) AS collect(r)->v3, Collect([_node_struct(v0), _rel_struct_list(v1, 'KNOWS')]) AS collect([a, r])->v4]
)"},
      {"RETURN [y IN collect(1) | y]",
       R"(Aggregate [] [Collect(1) AS [y IN collect(1) | y]->v0]
With [v1 IN v0 WHERE - | v1] AS [y IN collect(1) | y]->v2
Project v2 AS [y IN collect(1) | y]
)"},
      {"RETURN CASE WHEN count(1) > 0 THEN max(2) END AS c",
       R"(Aggregate [] [Count(1) AS __agg_0->v0, Max(2) AS __agg_1->v1]
With CASE WHEN (v0 > 0) THEN v1 END AS c->v2
Project v2 AS c
)"},
      {"MATCH (n) RETURN any(v IN [1] WHERE v > avg(n.w)) AS q",
       R"(NodeScan v0
Aggregate [] [Avg(v0.#0) AS q->v1]
With Any(v2 IN [1] WHERE (v2 > v1)) AS q->v3
Project v3 AS q
)"},
      {"MATCH (n) WITH n, count(*) AS c ORDER BY c DESC SKIP 1 LIMIT 2 WHERE c > 1 RETURN n",
       R"(NodeScan v0
Aggregate [v0 AS -->v0] [Count(-) AS c->v1]
Sort v1 DESC
Skip 1
Limit 2
Filter (v1 > 1)
Project _node_struct(v0) AS n
)"},
      {"MATCH (a) RETURN count(DISTINCT a), count(*), collect(a), collect(DISTINCT a.x), min(DISTINCT a.x), sum(DISTINCT a.x), percentileCont(a.x, 0.5)",
       R"(NodeScan v0
Aggregate [] [CountDistinct(v0) AS count(DISTINCT a)->v1, Count(-) AS count(*)->v2, Collect(_node_struct(v0)) AS collect(a)->v3, CollectDistinct(v0.#0) AS collect(DISTINCT a.x)->v4, Min(v0.#0) AS min(DISTINCT a.x)->v5, SumDistinct(v0.#0) AS sum(DISTINCT a.x)->v6, PercentileCont(v0.#0, Float(0.5)) AS percentileCont(a.x, 0.5)->v7]
)"},
  };
  expect_plans(cases);
}

// Where the WHERE of a WITH lands, which columns travel hidden through a projection so that
// the names bound before it stay usable, and the order of an aggregation's columns.
TEST(BinderPlan, ProjectionsKeepWhatLaterClausesRead) {
  // The LIMIT row shows why a filter cannot simply move ahead of the projection. From 3, 1, 2 the
  // values of j are 30, 10, 20; sorting and LIMIT 2 keep 10 and 20, and i > 1 then leaves only 20.
  // Filtering first would have returned 20 and 30. In the last two rows ids follow the written
  // order while Aggregate puts keys first, so count(*) AS c, x AS k needs a Project to restore c
  // before k, and the reverse order needs none.
  const PlanCase cases[] = {
      // Before the projection, with the alias replaced by what it names.
      {"UNWIND [1, 2] AS i WITH i AS j WHERE i = 1 AND j < 2 RETURN j",
       R"(Unwind [1, 2] AS v0
Filter ((v0 = 1) AND (v0 < 2))
With v0 AS j->v1
Project v1 AS j
)"},
      {"MATCH (a) WITH a.name AS name WHERE a.name = 'B' RETURN name",
       R"(NodeScan v0
Filter (v0.#0 = 'B')
With v0.#0 AS name->v1
Project v1 AS name
)"},
      // After LIMIT the rows it filters are the ones the projection kept; the earlier variable
      // travels as a hidden column.
      {"UNWIND [3, 1, 2] AS i WITH i * 10 AS j ORDER BY j LIMIT 2 WHERE i > 1 RETURN j",
       R"(Unwind [3, 1, 2] AS v0
With (v0 * 10) AS j->v1, v0 AS __kw_path_component_0->v0
Sort v1
Limit 2
Filter (v0 > 1)
Project v1 AS j
)"},
      // A label test keeps the alias, so it is read after the projection.
      {"MATCH (a) WITH a AS n WHERE n:B RETURN n",
       R"(NodeScan v0
With v0 AS n->v1
Filter ('B' IN labels(v1))
Project _node_struct(v1) AS n
)"},
      // A single-node path of an OPTIONAL MATCH is null where the node is.
      {"OPTIONAL MATCH p = (a:L) RETURN length(p)",
       R"(Optional
  NodeScan v0:2147483648
Project CASE WHEN v0 IS NOT NULL THEN 0 END AS length(p)
)"},
      // A grouped relationship brings its endpoints along as keys.
      {"MATCH (a)-[r]->(b) WITH r, count(*) AS c RETURN endNode(r)",
       R"(NodeScan v0
Expand v0 v1 v2 Out 1..1
NodeScan v2
Aggregate [v1 AS -->v1, v0 AS -->v0, v2 AS -->v2] [Count(-) AS c->v3]
Project _node_struct(v2) AS endNode(r)
)"},
      // Keys after aggregates are put back where they were written.
      {"UNWIND [1] AS x RETURN count(*) AS c, x AS k",
       R"(Unwind [1] AS v0
Aggregate [v0 AS k->v2] [Count(-) AS c->v1]
Project v1 AS c->v1, v2 AS k->v2
)"},
      {"UNWIND [1] AS x RETURN x AS k, count(*) AS c",
       R"(Unwind [1] AS v0
Aggregate [v0 AS k->v1] [Count(-) AS c->v2]
)"},
  };
  expect_plans(cases);
}

// Checks the fields that describe the plan as a whole, which the compact text of the tables does
// not print.
TEST(BinderPlan, PlanHeaderCarriesDialectVersionAndMode) {
  // The mode differs from the one a plain bind_text call produces, which the debug text below
  // shows as Exploratory, so a binder that ignored the argument would be caught.
  const Bound bound = bind_text("RETURN 1", in_mode(OntologyMode::kAdvisory));
  // Fatal because the checks that follow read through the plan.
  ASSERT_TRUE(bound.plan);
  EXPECT_EQ(bound.plan->dialect, "openCypher");
  // Compared with the constant and not with digits, so this line follows a version change by
  // itself. The debug text in the next test spells out 0, 3, 0 and has to be edited by hand.
  EXPECT_EQ(bound.plan->ir_version, kCurrentIrVersion);
  EXPECT_EQ(bound.plan->ontology_mode, OntologyMode::kAdvisory);
  // Tests for absence, not for an empty value: this statement is bound with a mode but no ontology
  // version, and the field stays unset.
  EXPECT_FALSE(bound.plan->ontology_version);
}

// Shows how operations refer to expressions, which the compact text hides. An ExprId is an index
// into the nodes list: Filter holds 3, the comparison, whose left side 1 is the property access on
// node 0 and whose right side 2 is the literal. The n.x in the RETURN is built anew as nodes 4 and
// 5 and does not share 0 and 1, though both use PropId(0). Compact text would print v0.#0 for
// either one.
TEST(BinderPlan, DebugTextOfABoundPlan) {
  // Short enough to read in full, yet it yields four kinds of operation: scan, filter, project and
  // limit. The property is used twice so that the text shows whether nodes are shared.
  const Bound bound = bind_text("MATCH (n) WHERE n.x > 1 RETURN n.x AS x LIMIT 1");
  // Guards the dereference in the comparison that follows.
  ASSERT_TRUE(bound.plan);
  // Children are appended before their parents; the WHERE's nodes come first.
  EXPECT_EQ(debug_text(*bound.plan),
            "GraphPlan { ir_version: IrVersion { major: 0, minor: 3, patch: 0 }, dialect: "
            "\"openCypher\", ontology_version: None, ontology_mode: Exploratory, feature_flags: "
            "[], ops: [NodeScan { var: VarId(0), ty: None }, Filter { predicate: ExprId(3) }, "
            "Project { items: [ProjectItem { expr: ExprId(5), alias: Some(\"x\"), out_var: None "
            "}], distinct: false }, Limit { count: 1 }], exprs: ExprArena { nodes: "
            "[VarRef(VarId(0)), PropertyAccess { base: ExprId(0), prop: PropId(0) }, "
            "Literal(Int(1)), BinaryOp { op: Gt, left: ExprId(1), right: ExprId(2) }, "
            "VarRef(VarId(0)), PropertyAccess { base: ExprId(4), prop: PropId(0) }] } }");
}

}  // namespace
}  // namespace kw::ir::binder::testing::bind_plan_test
