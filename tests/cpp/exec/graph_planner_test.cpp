/*
 * Builds logical graph plans by hand, has an executor session turn them into physical plans, and
 * runs them against small graphs in temporary directories. bound_nodes stands in for the rows of a
 * MATCH, an expand, delete, create, set or remove node is put on top, and plan_in_session returns
 * the physical plan with its explain text. Variables are tied to input columns only through the
 * qualifier "var_<number>", so a target whose number has no such columns must be refused. Tests
 * that use a stored graph write it before opening the session, then check explain text, output
 * values or the Parquet files left behind.
 */
#include "exec/physical_planner.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/demand/demand_rule.h"
#include "exec/operators/graph_create_exec.h"
#include "graph_fixture.h"
#include "operator_fixture.h"
#include "plan/expand_nodes.h"
#include "plan/optional_match_node.h"
#include "plan/read_node_schemas.h"
#include "plan/write_nodes.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec::graph_planner_test {
namespace {

namespace rel = relational;
namespace fs = std::filesystem;
using testing::node_uuid;
using testing::TempDir;

// Edges 1: 1-K->2, 2: 2-K->3, 3: 3-K->3, 4: 1-L->3.
const std::vector<testing::EdgeSpec> kGraph = {{"K", 1, 2}, {"K", 2, 3}, {"K", 3, 3}, {"L", 1, 3}};

// The nodes as the rows of variable `var`: node_uuid and node_id qualified "var_<var>".
rel::LogicalPlan bound_nodes(uint32_t var, const std::vector<uint8_t>& nodes) {
  // write_graph gives node n the dense id n and node_uuid(n), so one number fills both columns. A
  // number may repeat, giving repeated rows, and an empty list gives zero rows that still have
  // both columns.
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                               arrow::field("node_id", arrow::uint64())});
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::UInt64Builder ids;
  for (const uint8_t n : nodes) {
    EXPECT_TRUE(uuids.Append(node_uuid(n).data()).ok());
    EXPECT_TRUE(ids.Append(n).ok());
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(nodes.size()),
                                        {uuids.Finish().ValueOrDie(), ids.Finish().ValueOrDie()});
  auto plan = rel::LogicalPlanBuilder::memory_table("var_" + std::to_string(var), schema, {batch})
                  .build();
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

rel::LogicalPlan expand(const rel::LogicalPlan& input, const fs::path& dir, std::string rel_type) {
  auto node = std::make_shared<plan::ExpandNode>(input);
  node->rel_type_name = std::move(rel_type);
  // The variable numbers are fixed: the input must be bound as variable 1, the reached node
  // becomes variable 2 and the relationship variable 3.
  node->src_var = {1};
  node->dst_var = {2};
  node->edge_var = {3};
  node->dir = dir;
  // The output schema is the input's columns, then the edge fields, then the destination node's
  // fields. Tests compute column positions from this order.
  auto schema = plan::expand_node_schema(input, {2}, {3},
                                         storage::topology_union_edge_schema()->fields(), {},
                                         storage::topology_node_schema()->fields());
  EXPECT_TRUE(schema.has_value()) << schema.error().to_string();
  node->schema_ = *schema;
  return *rel::make_extension(node);
}

// Holds the session beside the plan made from it, so both last until the caller is done with them.
// When planning fails, plan stays null and explain empty.
struct Session {
  ExecutorSession session;
  rel::ExecPlanPtr plan;
  std::string explain;
};

Session plan_in_session(const fs::path& dir, const rel::LogicalPlan& logical,
                        std::shared_ptr<AdjacencyState> adjacency = nullptr) {
  Session s{build_executor_session(storage::build_graph_catalog(dir, nullptr, {}), nullptr, dir,
                                   false, std::move(adjacency)),
            nullptr, ""};
  auto plan = s.session.context->create_physical_plan(logical);
  // A planning error counts as a test failure here, so tests that expect planning to be refused
  // call create_physical_plan themselves. Errors that appear only while the plan runs can still be
  // tested through this helper.
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  if (plan) {
    s.plan = *plan;
    s.explain = rel::display_physical_plan(**plan);
  }
  return s;
}

TEST(GraphPlannerTest, ExpandIsPlannedWithTheSessionAdjacency) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  auto s = plan_in_session(dir.path(), expand(bound_nodes(1, {1, 2}), dir.path(), "K"));
  EXPECT_NE(s.explain.find("ExpandExec: rel=K, dir=->, adjacency=building, fetch=all, "
                           "demand_batch=all, cancel=none"),
            std::string::npos)
      << s.explain;
  const auto out = testing::run_plan(s.plan);
  // Two input columns and all edge columns come first, then the destination's node_uuid; the extra
  // 1 steps past that to its node_id. The K edges of nodes 1 and 2 lead to 2 and 3, while the L
  // edge from 1 is left out.
  const int dst = 2 + storage::topology_union_edge_schema()->num_fields() + 1;
  EXPECT_EQ(testing::u64_values(out, dst), (std::vector<std::optional<uint64_t>>{2, 3}));

  // The index is built only now because the plan above had to report "building". The second
  // session gets an AdjacencyState over the same directory, and its plan must report a hit.
  ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
  auto indexed = plan_in_session(dir.path(), expand(bound_nodes(1, {1}), dir.path(), "K"),
                                 std::make_shared<AdjacencyState>(dir.path(), false));
  EXPECT_NE(indexed.explain.find("adjacency=hit"), std::string::npos) << indexed.explain;
}

TEST(GraphPlannerTest, LimitAboveAnExpansionIsGuarded) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  // Skip 1, fetch 2: the graph has four relationships, enough to fill the limit with one left
  // over, so the guard has something to cut short.
  auto limited = rel::LogicalPlanBuilder(expand(bound_nodes(1, {1, 2, 3}), dir.path(), "*"))
                     .limit(1, 2)
                     .build();
  ASSERT_TRUE(limited.has_value());
  auto s = plan_in_session(dir.path(), *limited);
  // Searching backwards from position 0 tests for a prefix, so the guard must be the root of the
  // plan, above the limit. There it counts the 2 rows that are left after the skip, not the 3 that
  // the limit reads.
  EXPECT_EQ(s.explain.rfind("DemandGuardExec: cancel_after=2", 0), 0u) << s.explain;
  EXPECT_NE(s.explain.find("cancel=guarded"), std::string::npos) << s.explain;
  int64_t rows = 0;
  for (const auto& b : testing::run_plan(s.plan)) rows += b->num_rows();
  EXPECT_EQ(rows, 2);

  auto none = rel::LogicalPlanBuilder(expand(bound_nodes(1, {1, 2, 3}), dir.path(), "*"))
                  .limit(0, 0)
                  .build();
  // For a fetch of zero, both no batch at all and a first batch without rows are accepted.
  auto zero = plan_in_session(dir.path(), *none);
  EXPECT_TRUE(testing::run_plan(zero.plan).empty() ||
              testing::run_plan(zero.plan).front()->num_rows() == 0);
}

TEST(GraphPlannerTest, OtherPlansAreLeftToTheEngine) {
  TempDir dir;
  auto s = plan_in_session(dir.path(), bound_nodes(1, {1}));
  EXPECT_EQ(s.explain.find("DemandGuardExec"), std::string::npos);
  auto optional = std::make_shared<plan::OptionalMatchNode>(
      bound_nodes(1, {1}), bound_nodes(2, {2}), plan::OptionalMatchNode::JoinKeys{},
      std::vector<size_t>{}, bound_nodes(1, {1}).schema());
  // The planner is called directly with empty input lists. It must recognise the OptionalMatch
  // node and report the missing inputs as an error instead of indexing into them.
  const GraphExtensionPlanner planner;
  const rel::DefaultPhysicalPlanner engine;
  auto planned = planner.plan_extension(engine, *optional, {}, {}, s.session.context->state());
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().message(), "OptionalMatch requires two physical inputs");
}

int64_t rows_in(const fs::path& file) {
  auto batch = storage::read_parquet_if_exists(file);
  // A missing or unreadable file gives -1, so it cannot be mistaken for a table with 0 rows.
  return batch && *batch ? (**batch)->num_rows() : -1;
}

std::vector<uint64_t> summary(const Session& s) {
  // Running the plan is what performs the write, so checks of the stored files have to come after
  // this call. The counters are the one row of the output, in column order; if there is not
  // exactly one batch, the empty vector matches no expected summary.
  const auto out = testing::run_plan(s.plan);
  std::vector<uint64_t> values;
  if (out.size() != 1) return values;
  for (int c = 0; c < out[0]->num_columns(); ++c) {
    values.push_back(static_cast<const arrow::UInt64Array&>(*out[0]->column(c)).Value(0));
  }
  return values;
}

rel::LogicalPlan delete_plan(const rel::LogicalPlan& input, const fs::path& dir,
                             std::vector<plan::DeleteTarget> targets, bool detach) {
  auto node = std::make_shared<plan::GraphDeleteNode>(input, std::move(targets), detach, dir,
                                                      ir::OntologyMode::kExploratory);
  return *rel::make_extension(node);
}

TEST(GraphDeleteTest, DeletesCountsAndRefuses) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  const auto edges = dir.path() / "topology/edges/_exploratory.parquet";
  const auto nodes = dir.path() / "topology/nodes.parquet";
  {
    // The blocks share one directory, so their order matters. Node 1 still has its K edge to 2 and
    // its L edge to 3, and without detach the delete must fail and leave all four edges for the
    // next block.
    auto s = plan_in_session(dir.path(),
                             delete_plan(bound_nodes(1, {1}), dir.path(), {{{1}, false}}, false));
    EXPECT_NE(s.explain.find("GraphDeleteExec: targets=1, detach=false"), std::string::npos);
    auto out = rel::collect(s.plan, rel::TaskContext::make_default());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(rel::to_kw_error(out.error()).message(),
              "Cannot delete node, because it still has relationships. To delete this node, you "
              "must first delete its relationships, or use DETACH DELETE.");
    EXPECT_EQ(rows_in(edges), 4);
  }
  {
    // Node 3 reached twice; DETACH takes its three relationships.
    auto s = plan_in_session(dir.path(),
                             delete_plan(bound_nodes(1, {3, 3}), dir.path(), {{{1}, false}}, true));
    // Two input rows name the same node, yet it counts once. Edges 2, 3 and 4 touch node 3, the
    // loop among them counted once, so 4 - 3 = 1 edge and 3 - 1 = 2 nodes remain.
    EXPECT_EQ(summary(s), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(rows_in(edges), 1);
    EXPECT_EQ(rows_in(nodes), 2);
  }
  {
    // The input has no rows but does have the columns of variable 1, so the target resolves and
    // the delete reports zeros rather than an error.
    auto s = plan_in_session(dir.path(),
                             delete_plan(bound_nodes(1, {}), dir.path(), {{{1}, false}}, false));
    EXPECT_EQ(summary(s), (std::vector<uint64_t>{0, 0}));
  }
}

TEST(GraphDeleteTest, AnUnresolvedTargetFailsThePlan) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  // `MATCH (n) DELETE n` where n's column is missing: the plan fails, nothing is deleted.
  auto logical = delete_plan(bound_nodes(1, {1}), dir.path(), {{{7}, false}}, true);
  auto session = build_executor_session(storage::build_graph_catalog(dir.path(), nullptr, {}),
                                        nullptr, dir.path(), false, nullptr);
  auto plan = session.context->create_physical_plan(logical);
  ASSERT_FALSE(plan.has_value());
  // The message ends with the input schema, which a second call of bound_nodes reproduces exactly.
  EXPECT_EQ(rel::to_kw_error(plan.error()).message(),
            "DELETE references var 7 not found in the input schema " +
                bound_nodes(1, {1}).schema()->to_string());
  EXPECT_EQ(rows_in(dir.path() / "topology/nodes.parquet"), 3);
}

TEST(GraphCreateTest, LinksExactlyTheMatchedNodes) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, {});
  // MATCH (a {id: 1}), (b {id: 2}) CREATE (a)-[:R]->(b), both sides bound by their own columns.
  auto input = rel::LogicalPlanBuilder(bound_nodes(1, {1})).cross_join(bound_nodes(2, {2})).build();
  ASSERT_TRUE(input.has_value()) << input.error().to_string();
  std::vector<plan::ResolvedNodeSpec> node_specs(2);
  node_specs[0].var = {1};
  // A reference reuses the node found in the input columns, which is why the summary below shows 0
  // nodes created and 1 edge.
  node_specs[0].is_reference = true;
  node_specs[1].var = {2};
  node_specs[1].is_reference = true;
  std::vector<plan::ResolvedEdgeSpec> edge_specs(1);
  edge_specs[0].var = {3};
  edge_specs[0].src = {1};
  edge_specs[0].dst = {2};
  edge_specs[0].rel_type_name = "R";
  auto node = plan::GraphCreateNode::make(*input, node_specs, edge_specs, dir.path(),
                                          ir::OntologyMode::kExploratory);
  auto s = plan_in_session(dir.path(), *rel::make_extension(node));
  EXPECT_EQ(summary(s), (std::vector<uint64_t>{0, 1, 0, 0}));
  auto edges = storage::read_edge_batches(dir.path(), "R", false);
  ASSERT_TRUE(edges.has_value());
  ASSERT_EQ((*edges)[0]->num_rows(), 1);
  // Columns 4 and 5 of the stored edges hold the source and destination dense ids, so swapped ends
  // would show up here.
  EXPECT_EQ(testing::u64_values(*edges, 4), (std::vector<std::optional<uint64_t>>{1}));
  EXPECT_EQ(testing::u64_values(*edges, 5), (std::vector<std::optional<uint64_t>>{2}));
}

TEST(GraphCreateTest, AReferenceWithoutColumnsFailsTheWrite) {
  TempDir dir;
  testing::write_graph(dir.path(), 2, {});
  // Variable 2 has no columns of its own; variable 1's are never taken for it.
  std::vector<plan::ResolvedNodeSpec> node_specs(2);
  node_specs[0].var = {1};
  node_specs[0].is_reference = true;
  node_specs[1].var = {2};
  node_specs[1].is_reference = true;
  std::vector<plan::ResolvedEdgeSpec> edge_specs(1);
  edge_specs[0].var = {3};
  edge_specs[0].src = {1};
  edge_specs[0].dst = {2};
  edge_specs[0].rel_type_name = "R";
  auto node = plan::GraphCreateNode::make(bound_nodes(1, {1}), node_specs, edge_specs, dir.path(),
                                          ir::OntologyMode::kExploratory);
  // Unlike an unresolved DELETE or SET target, this one passes planning, which plan_in_session
  // expects to succeed; the error comes only when the plan is collected.
  auto s = plan_in_session(dir.path(), *rel::make_extension(node));
  auto out = rel::collect(s.plan, rel::TaskContext::make_default());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(rel::to_kw_error(out.error()).message().rfind(
                "CREATE references var 2 not found in the input schema ", 0),
            0u);
  // The outer result says whether the read worked, the inner optional whether the file exists. No
  // edge file may have been created by the failed write.
  EXPECT_FALSE(storage::read_parquet_if_exists(dir.path() / "topology/edges/_exploratory.parquet")
                   ->has_value());
}

TEST(GraphCreateTest, NewNodesAndRefusedPatterns) {
  TempDir dir;
  testing::write_graph(dir.path(), 1, {});
  std::vector<plan::ResolvedNodeSpec> node_specs(2);
  node_specs[0].var = {1};
  node_specs[0].is_reference = true;
  node_specs[1].var = {2};
  node_specs[1].label_ids = {4};
  node_specs[1].label_names = {"P"};
  node_specs[1].properties = {{"name", ir::LiteralValue(ir::LiteralValue::Str{"x"})}};
  std::vector<plan::ResolvedEdgeSpec> edge_specs(1);
  edge_specs[0].var = {3};
  edge_specs[0].src = {1};
  edge_specs[0].dst = {2};
  // kIn reverses the pattern: src is variable 1 and dst variable 2, but the stored edge runs from
  // 2 to 1. No relationship type is set either, so the edges are read back under "_UNKNOWN".
  edge_specs[0].direction = ir::Direction::kIn;
  auto node = plan::GraphCreateNode::make(bound_nodes(1, {1, 1}), node_specs, edge_specs,
                                          dir.path(), ir::OntologyMode::kExploratory);
  auto s = plan_in_session(dir.path(), *rel::make_extension(node));
  // Each of the two input rows creates one node, one edge and one property, giving 2, 2 and 2. The
  // label P is counted once although both nodes carry it.
  EXPECT_EQ(summary(s), (std::vector<uint64_t>{2, 2, 2, 1}));
  auto edges = storage::read_edge_batches(dir.path(), "_UNKNOWN", false);
  ASSERT_TRUE(edges.has_value());
  // Stored from the new node to the matched one.
  EXPECT_EQ(testing::u64_values(*edges, 5), (std::vector<std::optional<uint64_t>>{1, 1}));

  edge_specs[0].properties = {{"w", ir::LiteralValue(ir::LiteralValue::Int{1})}};
  // The input has no rows, so the refusal depends on the pattern alone: an edge with properties
  // but no type fails even when nothing would be created.
  auto refused = plan::GraphCreateNode::make(bound_nodes(1, {}), node_specs, edge_specs,
                                             dir.path(), ir::OntologyMode::kExploratory);
  auto r = plan_in_session(dir.path(), *rel::make_extension(refused));
  auto out = rel::collect(r.plan, rel::TaskContext::make_default());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(rel::to_kw_error(out.error()).message(),
            "CREATE: an edge with properties must have a relationship type (e.g. `-[:KNOWS "
            "{since: 2020}]->`)");
}

TEST(GraphCreateTest, EmittedRowsCarryTheCreatedNodes) {
  TempDir dir;
  testing::write_graph(dir.path(), 1, {});
  std::vector<plan::ResolvedNodeSpec> node_specs(1);
  node_specs[0].var = {2};
  node_specs[0].label_ids = {4};
  node_specs[0].label_names = {"P"};
  node_specs[0].properties = {{"name", ir::LiteralValue(ir::LiteralValue::Str{"x"})}};
  const auto input = bound_nodes(1, {1, 1, 1});
  // The output keeps the two input columns at 0 and 1 and adds five for variable 2, which puts its
  // node_id at column 3 and name at column 6.
  std::vector<rel::QualifiedField> fields = input.schema()->fields();
  const std::optional<std::string> q = "var_2";
  fields.push_back({q, arrow::field("node_uuid", arrow::fixed_size_binary(16), false)});
  fields.push_back({q, arrow::field("node_id", arrow::uint64(), false)});
  fields.push_back({q, arrow::field("type_id", arrow::uint32(), false)});
  fields.push_back(
      {q, arrow::field("type_ids", arrow::list(arrow::field("item", arrow::uint32(), false)))});
  fields.push_back({q, arrow::field("name", arrow::utf8())});
  auto schema = rel::PlanSchema::make(fields);
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  // Constructed directly with its own output schema instead of through make; this plan yields the
  // input rows extended by the created node, not a summary.
  auto node = std::make_shared<plan::GraphCreateNode>(input, node_specs,
                                                      std::vector<plan::ResolvedEdgeSpec>{},
                                                      dir.path(), ir::OntologyMode::kExploratory,
                                                      *schema, true);
  auto s = plan_in_session(dir.path(), *rel::make_extension(node));
  const auto out = testing::run_plan(s.plan);
  ASSERT_EQ(out.size(), 1u);
  // The stored graph already uses id 1, so the three new nodes continue with 2, 3 and 4.
  EXPECT_EQ(testing::u64_values(out, 3), (std::vector<std::optional<uint64_t>>{2, 3, 4}));
  const auto& names = static_cast<const arrow::StringArray&>(*out[0]->column(6));
  ASSERT_EQ(names.length(), 3);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(names.GetView(i), "x");
  // Since the output holds rows here, the counts are read from the operator itself, under the
  // counters' lock. Three nodes receive the label P, but labels_added is 1.
  const auto* create = dynamic_cast<const GraphCreateExec*>(s.plan.get());
  ASSERT_NE(create, nullptr);
  std::lock_guard lock(create->counters()->lock);
  EXPECT_EQ(create->counters()->nodes_created, 3u);
  EXPECT_EQ(create->counters()->properties_set, 3u);
  EXPECT_EQ(create->counters()->labels_added, 1u);
}

TEST(GraphSetRemoveTest, SetAndRemoveRewritePropertyTables) {
  TempDir dir;
  testing::write_graph(dir.path(), 2, {});
  // Both targets set the same property of the same variable. Two nodes with two assignments each
  // make four, but the summary counts each node's property once, giving 2, and the table holds one
  // row per node.
  std::vector<plan::SetTarget> targets = {{{1}, false, "w", rel::lit_i64(1)},
                                          {{1}, false, "w", rel::lit_i64(2)}};
  auto set = std::make_shared<plan::GraphSetNode>(bound_nodes(1, {1, 2}), targets,
                                                  plan::TypeIdToEntityName{}, dir.path(),
                                                  ir::OntologyMode::kExploratory);
  auto s = plan_in_session(dir.path(), *rel::make_extension(set));
  EXPECT_NE(s.explain.find("GraphSetExec: targets=2"), std::string::npos) << s.explain;
  EXPECT_EQ(summary(s), (std::vector<uint64_t>{2}));
  EXPECT_EQ(rows_in(dir.path() / "properties/_untyped.parquet"), 2);

  auto remove = std::make_shared<plan::GraphRemoveNode>(
      bound_nodes(1, {2, 2}), std::vector<plan::RemoveTarget>{{{1}, false, "w"}},
      plan::TypeIdToEntityName{}, dir.path(), ir::OntologyMode::kExploratory);
  auto r = plan_in_session(dir.path(), *rel::make_extension(remove));
  // Node 2 appears in two input rows, but its property can be removed only once.
  EXPECT_EQ(summary(r), (std::vector<uint64_t>{1}));

  // A target without its identity column fails the plan instead of reporting 0.
  auto unresolved = std::make_shared<plan::GraphSetNode>(
      bound_nodes(1, {1}), std::vector<plan::SetTarget>{{{9}, false, "w", rel::lit_i64(3)}},
      plan::TypeIdToEntityName{}, dir.path(), ir::OntologyMode::kExploratory);
  auto session = build_executor_session(storage::build_graph_catalog(dir.path(), nullptr, {}),
                                        nullptr, dir.path(), false, nullptr);
  auto refused = session.context->create_physical_plan(*rel::make_extension(unresolved));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(rel::to_kw_error(refused.error()).message(),
            "SET references var 9 not found in the input schema " +
                bound_nodes(1, {1}).schema()->to_string());
}

}  // namespace
}  // namespace kw::exec::graph_planner_test
