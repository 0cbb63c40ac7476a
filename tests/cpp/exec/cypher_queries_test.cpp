// Cypher statements bound, lowered and run through the graph planner and operators over the
// lowering's small workspace: nodes 1..6 (age 10 * n, node 6 without), relationships
// 10: 1-KNOWS->2, 11: 2-KNOWS->3, 12: 1-LIKES->4, 13: 5-KNOWS->5.

#include <gtest/gtest.h>

#include "../ir/binder/plan_text.h"
#include "../rel/lowerer/lowering_fixture.h"
#include "exec/demand/demand_statistics.h"
#include "exec/physical_planner.h"
#include "storage/catalog/topology_reads.h"

namespace kw::exec::cypher_queries_test {
namespace {

namespace rel = relational;
using ir::binder::testing::BindOptions;
using ir::binder::testing::bind_text;

// Rows are set only after a complete run, explain as soon as a physical plan exists, so a
// statement that fails while running has explain and error but no rows.
struct Ran {
  std::vector<std::string> rows;
  std::string explain;
  std::string error;
};

// Each call binds, lowers, plans and collects with a new catalog and session. A bind or lowering
// failure is recorded as a test failure and yields an empty Ran; planning and execution failures
// come back in error, so a case can expect them.
Ran run_query(const std::filesystem::path& root, std::string_view query, bool writes) {
  BindOptions options;
  options.catalog = std::make_shared<ir::binder::SharedRuntimeCatalog>();
  for (const char* label : {"Person", "City"}) (void)options.catalog->catalog.intern_label(label);
  for (const char* r : {"KNOWS", "LIKES",
      "R"}) (void)options.catalog->catalog.intern_relation_type(r);
  (void)options.catalog->catalog.intern_property("name", std::nullopt);
  (void)options.catalog->catalog.intern_property("age", std::nullopt);
  auto bound = bind_text(query, options);
  EXPECT_TRUE(bound.plan.has_value()) << query;
  if (!bound.plan) return {};
  // Built after binding, from the same catalog the binder was given, so the ids in the bound plan
  // and the names used in lowering have one source.
  auto catalog = std::make_shared<kw::rel::StatementGraphCatalog>(
      kw::rel::StatementGraphCatalog::from_runtime_catalog(nullptr, options.catalog->catalog));
  auto lowerer =
      writes ? kw::rel::Lowerer::make_for_writes(catalog, nullptr, root,
          ir::OntologyMode::kExploratory)
             : kw::rel::Lowerer::make_with_dir(catalog, nullptr, root,
                 ir::OntologyMode::kExploratory);
  auto logical = kw::rel::lower_graph_plan(lowerer, *bound.plan);
  EXPECT_TRUE(logical.has_value()) << query << ": " << logical.error().to_string();
  if (!logical) return {};
  // The graph catalog is built from root on every call, so a statement is planned against what
  // earlier statements left in the directory.
  auto session = build_executor_session(storage::build_graph_catalog(root, nullptr, {}), nullptr,
                                        root, false, nullptr);
  Ran out;
  auto plan = session.context->create_physical_plan(*logical);
  if (!plan) {
    out.error = rel::to_kw_error(plan.error()).message();
    return out;
  }
  out.explain = rel::display_physical_plan(**plan);
  auto batches = rel::collect(*plan, session.context->task_ctx());
  if (!batches) {
    out.error = rel::to_kw_error(batches.error()).message();
    return out;
  }
  // Sorting makes the result independent of batch and row order. Expected rows must therefore be
  // listed in text order, where digits come before NULL.
  out.rows = rel::testing::sorted(rel::testing::rows(*batches));
  return out;
}

// gtest constructs a new fixture for each test, so every test starts from a newly written
// workspace and WriteQueries cannot disturb the others.
class CypherQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override { kw::rel::testing::write_workspace(dir_.path()); }
  storage::testing::TempDir dir_;
};

TEST_F(CypherQueriesTest, ReadQueries) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
    const char* explain = "";  // a line the physical plan shows
  };
  // The counts follow from the workspace. Undirected, the three plain relationships are seen twice
  // and the loop once: 3 * 2 + 1 = 7. KNOWS*1..3 finds 1-2, 1-2-3, 2-3 and the loop 5-5, which
  // cannot be walked twice in one path: 4. KNOWS*0..1 from node 1 includes the zero-length path,
  // hence age 10 beside 20.
  const std::vector<Case> cases = {
      {"MATCH (a)-[r:KNOWS]->(b) RETURN b.age AS age", {"20", "30", "50"}},
      {"MATCH (a)<-[r:KNOWS]-(b) WHERE a.age = 20 RETURN b.age AS age", {"10"}},
      // Each relationship is seen from both ends, a loop once.
      {"MATCH (a)-[r]-(b) RETURN count(*) AS c", {"7"}},
      {"MATCH (a)-[r:KNOWS*1..3]->(b) RETURN count(*) AS c", {"4"}},
      {"MATCH (a)-[r:KNOWS*0..1]->(b) WHERE a.age = 10 RETURN b.age AS age", {"10", "20"}},
      // The loop of node 5 is one path, not one per end.
      {"MATCH (a)-[r:KNOWS*]-(b) WHERE a.age = 50 RETURN count(*) AS c", {"1"}},
      {"MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) RETURN a.age AS x, b.age AS y",
       {"10|40", "20|NULL", "30|NULL", "40|NULL", "50|NULL", "NULL|NULL"}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN 1 AS x LIMIT 1", {"1"},
       "ExpandExec: rel=KNOWS, dir=->, adjacency=building"},
      // The limit reaches the expansion through the join that adds the end node's properties.
      {"MATCH (a)-[:KNOWS]->(b) WHERE a.age = 10 RETURN b.age AS age LIMIT 1", {"20"},
       "DemandGuardExec: cancel_after=1"},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.age AS age SKIP 1 LIMIT 5", {"30", "50"},
       "DemandGuardExec: cancel_after=5"},
      {"UNWIND [1, 2, 3] AS x RETURN x", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto ran = run_query(dir_.path(), c.query, false);
    EXPECT_EQ(ran.error, "");
    EXPECT_EQ(ran.rows, c.rows);
    // A case without an explain text passes here, because searching for an empty string succeeds
    // at position 0.
    EXPECT_NE(ran.explain.find(c.explain), std::string::npos) << ran.explain;
  }
}

// Each expansion of a plan keeps its own entry in the demand statistics.
TEST_F(CypherQueriesTest, ExpansionsHaveTheirOwnDemandEntries) {
  // The statistics outlive a single run, so they are cleared first and recorded only around this
  // query; otherwise entries of other queries could show up in the snapshot.
  reset_demand_statistics();
  set_demand_statistics_enabled(true);
  const auto ran = run_query(dir_.path(),
                             "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.age AS age", false);
  set_demand_statistics_enabled(false);
  // Only 1->2->3 matches. Going round the loop of node 5 twice would use relationship 13 twice in
  // one pattern.
  EXPECT_EQ(ran.rows, (std::vector<std::string>{"30"}));
  std::vector<uint32_t> ordinals;
  for (const auto& [ordinal, entry] : demand_statistics_snapshot()) ordinals.push_back(ordinal);
  reset_demand_statistics();
  EXPECT_EQ(ordinals, (std::vector<uint32_t>{0, 1}));
}

TEST_F(CypherQueriesTest, WriteQueries) {
  struct Case {
    const char* query;
    std::vector<std::string> rows;
    std::string error = {};
  };
  // The cases share one workspace and their order matters. The refused delete must leave node 2
  // and its relationships in place, and the CREATE has to find node 3 at age 30 before the next
  // case sets it to 31. Node 6 has no relationships and goes without DETACH (1|0), while node 1
  // takes relationships 10 and 12 with it (1|2).
  const std::vector<Case> cases = {
      {"MATCH (n) WHERE n.age = 20 DELETE n", {},
       "Cannot delete node, because it still has relationships. To delete this node, you must "
       "first delete its relationships, or use DETACH DELETE."},
      {"MATCH (a) WHERE a.age = 30 MATCH (b) WHERE b.age = 40 CREATE (a)-[:R]->(b)", {"0|1|0|0"}},
      {"MATCH (n) WHERE n.age = 30 SET n.age = 31", {"1"}},
      {"MATCH (n) WHERE n.age IS NULL DELETE n", {"1|0"}},
      {"MATCH (n) WHERE n.age = 10 DETACH DELETE n", {"1|2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto ran = run_query(dir_.path(), c.query, true);
    EXPECT_EQ(ran.error, c.error);
    EXPECT_EQ(ran.rows, c.rows);
  }
  // The created relationship runs from node 3 to node 4.
  auto edges = storage::read_edge_batches(dir_.path(), "R", false);
  ASSERT_TRUE(edges.has_value());
  const auto rows = rel::testing::rows(*edges);
  size_t found = 0;
  // The bars on both sides keep the match to whole columns, so ids such as 13 or 40 do not count.
  for (const auto& row : rows) found += row.find("|3|4|") != std::string::npos ? 1 : 0;
  EXPECT_EQ(found, 1u) << ::testing::PrintToString(rows);
}

}  // namespace
}  // namespace kw::exec::cypher_queries_test
