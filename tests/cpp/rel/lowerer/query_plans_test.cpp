// Cypher statements bound and lowered over the small workspace: the graph nodes each plan
// shows in EXPLAIN, and the rows of those the relational engine can run alone.

#include <gtest/gtest.h>

#include "../../ir/binder/plan_text.h"
#include "lowering_fixture.h"
#include "plan/write_nodes.h"

namespace kw::rel::testing::query_plans_test {
namespace {

using ir::binder::testing::BindOptions;
using ir::binder::testing::bind_text;

// The plan holds either the lowered tree or the lowering error. The text is filled only on
// success, so an empty text goes with an error.
struct Lowered {
  Result<relational::LogicalPlan> plan;
  std::string text;
};

// Binds and lowers one statement against a catalog made for this call, so names interned for one
// query never reach the next. With join_expansion off, a relationship pattern stays an Expand node
// that shows in the text; the table cases that count rows over relationships turn it on.
Lowered lower_query(const std::filesystem::path& root, std::string_view query, bool join_expansion,
                    bool writes) {
  BindOptions options;
  options.catalog = std::make_shared<ir::binder::SharedRuntimeCatalog>();
  // Interned ahead of binding, so the catalog passed on to the lowerer below already holds these
  // names.
  for (const char* label : {"Person", "City"}) (void)options.catalog->catalog.intern_label(label);
  for (const char* rel : {"KNOWS", "LIKES"}) {
    (void)options.catalog->catalog.intern_relation_type(rel);
  }
  (void)options.catalog->catalog.intern_property("name", std::nullopt);
  auto bound = bind_text(query, options);
  // A fatal ASSERT cannot be used in a function that returns a value, so a binding failure is
  // recorded here and the function goes on to the early return.
  EXPECT_TRUE(bound.plan.has_value())
      << query << "\n" << ir::binder::testing::diagnostics_text(bound.errors);
  // The caller gets an error instead of a plan, which keeps the dereferences of bound.plan below
  // from running on an empty value.
  if (!bound.plan) return {std::unexpected(KwError::plan("unbound")), ""};
  // Built from the same runtime catalog the binder was given, after binding, so both stages work
  // from one set of interned names.
  auto catalog = std::make_shared<StatementGraphCatalog>(
      StatementGraphCatalog::from_runtime_catalog(nullptr, options.catalog->catalog));
  const auto mode = ir::OntologyMode::kExploratory;
  // The two factories differ in whether write statements are accepted: the SET case in the table
  // that leaves writes off expects the "requires a write target" error.
  Lowerer lowerer = writes ? Lowerer::make_for_writes(catalog, nullptr, root, mode)
                           : Lowerer::make_with_dir(catalog, nullptr, root, mode);
  // Has to be set before lower_graph_plan is called, since that call does the lowering with this
  // object.
  lowerer.join_expansion = join_expansion;
  Lowered out{lower_graph_plan(lowerer, *bound.plan), ""};
  if (out.plan) out.text = out.plan->display_indent_schema();
  return out;
}

class QueryPlansTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one gets its own directory. Within a
  // test the cases share it, which works because the write statements are lowered but never run.
  void SetUp() override { write_workspace(dir_.path()); }
  TempDir dir_;
};

TEST_F(QueryPlansTest, StatementsLowerToTheirPlans) {
  struct Case {
    const char* query;
    // Set for the relationship patterns whose rows are checked; left off where the Expand node
    // itself is expected in the text.
    bool join_expansion = false;
    bool writes = false;
    std::vector<std::string> lines = {};  // graph node lines in plan order, top first
    // An empty value skips execution altogether, which is different from 0: that runs the plan and
    // expects no rows.
    std::optional<size_t> rows = {};      // for plans the relational engine runs alone
    // Read only when rows is set as well, because the loop moves on before the value check
    // otherwise.
    std::vector<std::string> values = {};  // the rows themselves, when given
    // When this is not empty, lowering must fail with exactly this message, and lines, rows and
    // values are not looked at.
    std::string error = {};                // the lowering error, when it fails
  };
  // The results fit six entities with ages 10, 20, 30, 40, 50 and one null. So a.age > 25 makes
  // three groups: null with one row, false with 10 + 20 = 30, true with 30 + 40 + 50 = 120. The
  // EXISTS case drops 50, which nothing exceeds, and the null age, leaving four. On empty input
  // count(*) without a key gives one row of 0, but grouped by a.age it gives no row. UNION removes
  // duplicates and leaves 6, UNION ALL keeps 12.
  const std::vector<Case> cases = {
      {.query = "MATCH (a)-[r:KNOWS]->(b) RETURN b",
       .lines = {"Expand: rel=KNOWS, dir=->, edge=var_1"}},
      {.query = "MATCH (a)-[r:KNOWS]->(b) RETURN b", .join_expansion = true, .rows = 3},
      {.query = "MATCH (a)<-[r]-(b) RETURN b", .lines = {"Expand: rel=*, dir=<-, edge=var_1"}},
      {.query = "MATCH (a)-[r]-(b) RETURN b", .join_expansion = true, .rows = 7},
      {.query = "MATCH (a)-[r:KNOWS*1..3]->(b) RETURN b",
       .lines = {"VarLenExpand: rel=KNOWS, hops=1..3, dir=->, edge=var_1"}},
      {.query = "UNWIND [1, 2, 3] AS x RETURN x", .lines = {"Unwind: alias=var_0"}},
      {.query = "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN b",
       .lines = {"OptionalMatch: keys=1", "Expand: rel=*, dir=->, edge=var_1"}},
      {.query = "MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a", .join_expansion = true, .rows = 3},
      {.query = "MATCH (a) WHERE NOT (a)-[:KNOWS]->() RETURN a", .join_expansion = true, .rows = 3},
      {.query = "MATCH (a) RETURN a SKIP 2 LIMIT 3", .rows = 3},
      {.query = "MATCH (a) WITH a LIMIT 2 RETURN a", .rows = 2},
      {.query = "MATCH (a) RETURN a AS x UNION MATCH (b) RETURN b AS x", .rows = 6},
      {.query = "MATCH (a) RETURN a AS x UNION ALL MATCH (b) RETURN b AS x", .rows = 12},
      {.query = "MATCH (a) RETURN count(*) AS c", .rows = 1, .values = {"6"}},
      {.query = "MATCH (a) WHERE a.age > 100 RETURN count(*) AS c", .rows = 1, .values = {"0"}},
      {.query = "MATCH (a) WHERE a.age > 100 RETURN a.age AS k, count(*) AS c", .rows = 0},
      {.query = "MATCH (a) RETURN null AS k, count(*) AS c", .rows = 1, .values = {"NULL|6"}},
      // The group of people without an age sums to 0: a sum over no values is zero.
      {.query = "MATCH (a) RETURN a.age > 25 AS o, count(*) AS c, sum(a.age) AS s, avg(null) AS n",
       .rows = 3, .values = {"NULL|1|0|NULL", "false|2|30|NULL", "true|3|120|NULL"}},
      {.query = "MATCH (a)-[r:KNOWS]->(b) RETURN a, count(*) AS c",
       .join_expansion = true,
       .rows = 3},
      {.query = "MATCH (a) WITH a.age AS age ORDER BY age DESC RETURN collect(age) AS ages",
       .rows = 1, .values = {"list<item: int64>[50, 40, 30, 20, 10]"}},
      {.query = "MATCH (a) RETURN a.age AS age ORDER BY [a.age], a.age DESC",
       .lines = {"Sort: CASE WHEN make_array(var_0.age) IS NOT NULL THEN "
                 "cypher_order_key(make_array(var_0.age)) ELSE Null(NULL) END ASC NULLS LAST"},
       .rows = 6},
      {.query = "MATCH (a) WITH a ORDER BY a.age RETURN a.age AS age SKIP 1 LIMIT 2", .rows = 2,
       .values = {"20", "30"}},
      {.query = "MATCH (a) WITH DISTINCT a.age > 25 AS o RETURN o", .rows = 3},
      {.query = "MATCH (a) WITH a.age AS age WHERE age < 30 RETURN age",
       .rows = 2,
       .values = {"10", "20"}},
      {.query = "MATCH (a) RETURN [(a)-[:KNOWS]->(b) | b.age] AS ages",
       .join_expansion = true,
       .rows = 6,
       .values = {"list<item: int64>[20]", "list<item: int64>[30]", "list<item: int64>[50]",
                  "list<item: int64>[]", "list<item: int64>[]", "list<item: int64>[]"}},
      {.query = "MATCH (a) WHERE EXISTS { MATCH (x) WHERE x.age > a.age RETURN x } "
                "RETURN a.age AS age",
       .rows = 4, .values = {"10", "20", "30", "40"}},
      {.query = "MATCH (a) WITH a, collect(a) AS ns "
                "RETURN [n IN ns WHERE size([(n)-[:KNOWS]->(m) | m]) > 0 | n.age] AS c",
       .join_expansion = true, .lines = {"Unwind: alias=__kw_list_index"}},
      {.query = "MATCH (a) WITH collect(a) AS ns "
                "RETURN [n IN ns | size([(n)-[:KNOWS]->(m) | m])] AS c",
       .error = "unsupported expression: graph-valued list comprehension requires an outer entity "
                "identity"},
      {.query = "WITH datetime() AS a MATCH (n) WITH a, n LIMIT 1 RETURN a = datetime() AS same",
       .rows = 1,
       .values = {"true"}},
      {.query = "CREATE (n:Person {name: 'Ann'})",
       .writes = true,
       .lines = {"GraphCreate: nodes=1, edges=0"}},
      {.query = "MATCH (a)-[r:KNOWS]->(b) DELETE r", .writes = true,
       .lines = {"GraphDelete: targets=1, detach=false", "Expand: rel=KNOWS, dir=->, edge=var_1"}},
      {.query = "MATCH (a) SET a.age = a.age + 1",
       .writes = true,
       .lines = {"GraphSet: targets=1"}},
      {.query = "MATCH (a) REMOVE a.age", .writes = true, .lines = {"GraphRemove: targets=1"}},
      {.query = "MATCH (a) SET a += {age: 1}", .writes = true,
       .error = "unsupported expression: SET map and label assignments execute through the "
                "statement driver"},
      {.query = "MATCH (a) SET a.age = 1",
       .error = "unsupported expression: SET requires a write target; lower via new_for_writes"},
      {.query = "MATCH (a) CREATE (a)-[:KNOWS]->(b:Person {age: 1}) RETURN b", .writes = true,
       .lines = {"GraphCreate: nodes=2, edges=1"}},
      {.query = "MATCH (a) DETACH DELETE a",
       .writes = true,
       .lines = {"GraphDelete: targets=1, detach=true"}},
  };
  for (const auto& c : cases) {
    // All cases fail on the same source lines, so the trace is what tells which query a failure
    // belongs to.
    SCOPED_TRACE(c.query);
    auto lowered = lower_query(dir_.path(), c.query, c.join_expansion, c.writes);
    if (!c.error.empty()) {
      // Checked fatally because reading the error of a result that holds a plan is undefined.
      ASSERT_FALSE(lowered.plan.has_value());
      EXPECT_EQ(lowered.plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(lowered.plan.has_value()) << lowered.plan.error().message();
    // Marks where the next search begins. Expected lines must therefore appear in the given order,
    // while other plan lines may stand between them: for the DELETE case GraphDelete has to come
    // above Expand.
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = lowered.text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << lowered.text;
      // Stepping past the whole match keeps one plan line from satisfying two expected entries.
      at = found + line.size();
    }
    if (!c.rows) continue;
    // The same plan runs with and without the optimizer, so a rewrite that changes the result
    // shows up as a difference between the two.
    auto optimized = relational::testing::run(*lowered.plan);
    auto plain = relational::testing::run_unoptimized(*lowered.plan);
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string() << "\n" << lowered.text;
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(optimized->size(), *c.rows) << lowered.text;
    // Sorted on both sides, so only the set of rows and their repeats must agree, not the order in
    // which each run yields them.
    EXPECT_EQ(relational::testing::sorted(*optimized), relational::testing::sorted(*plain));
    if (!c.values.empty()) {
      // ORDER BY anywhere in the query text makes row order part of the check. Without it the rows
      // are sorted first, so a new case must list its values in sorted order, such as NULL, false,
      // true.
      const bool ordered = std::string_view(c.query).find("ORDER BY") != std::string_view::npos;
      EXPECT_EQ(ordered ? *optimized : relational::testing::sorted(*optimized), c.values);
    }
  }
}

// Properties whose value is fixed at lowering time must land in properties, the others in
// computed_properties. Only the names are compared here; the folded value is checked at the end.
TEST_F(QueryPlansTest, CreateFoldsOnlyImmutableValues) {
  struct Case {
    const char* query;
    // Compared as a sequence, so order counts: the first case writes x before s, yet expects s
    // first.
    std::vector<std::string> literal;
    std::vector<std::string> computed;
  };
  // Folding rand() would give the three nodes made from range(1, 3) one shared number, so it stays
  // computed, and so does rand() + 1 as a whole. toUpper('a') has the same result for each row and
  // folds, while a.age depends on the matched row.
  const std::vector<Case> cases = {
      {"CREATE (n {x: 1 + 2, s: 'a'})", {"s", "x"}, {}},
      {"UNWIND range(1, 3) AS i CREATE ({r: rand()})", {}, {"r"}},
      {"UNWIND range(1, 3) AS i CREATE ({r: rand() + 1, k: toUpper('a')})", {"k"}, {"r"}},
      {"MATCH (a) CREATE (b {x: a.age})", {}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto lowered = lower_query(dir_.path(), c.query, false, true);
    ASSERT_TRUE(lowered.plan.has_value()) << lowered.plan.error().message();
    // The root of the lowered plan must be an extension node, which wraps the graph write. The
    // pointers taken from here on borrow from lowered.plan and are valid only while it lives.
    const auto* ext = lowered.plan->as<relational::Extension>();
    ASSERT_NE(ext, nullptr) << lowered.text;
    const auto* create = dynamic_cast<const plan::GraphCreateNode*>(ext->node.get());
    ASSERT_NE(create, nullptr) << lowered.text;
    std::vector<std::string> literal, computed;
    // Each statement in the table creates a single node, so index 0 is the one that carries the
    // listed properties.
    for (const auto& [name, value] : create->nodes.at(0).properties) literal.push_back(name);
    for (const auto& [name, value] : create->nodes.at(0).computed_properties) {
      computed.push_back(name);
    }
    EXPECT_EQ(literal, c.literal);
    EXPECT_EQ(computed, c.computed);
  }
  auto folded = lower_query(dir_.path(), "CREATE (n {x: 1 + 2})", false, true);
  ASSERT_TRUE(folded.plan.has_value());
  const auto* ext = folded.plan->as<relational::Extension>();
  const auto* create = dynamic_cast<const plan::GraphCreateNode*>(ext->node.get());
  // Shows that the stored literal is the result, 3, and not merely that x was sorted into the
  // literal list.
  EXPECT_EQ(create->nodes.at(0).properties.at(0).second,
            ir::LiteralValue(ir::LiteralValue::Int{3}));
}

}  // namespace
}  // namespace kw::rel::testing::query_plans_test
