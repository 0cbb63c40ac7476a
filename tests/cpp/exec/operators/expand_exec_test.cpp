/*
 * Tests the operators that walk a graph one or several hops from a column of node ids, together
 * with their counting variants and the demand rule. Most tests write a small graph to a temporary
 * directory, build a config with expand_config or var_len_config, run the plan, and compare edge
 * ids, paths or whole tables. Where a result must not depend on scheduling, a one-thread run is
 * the reference for runs with four threads. Operators that may give up their shortcut are handed a
 * plan over the rows, whose answer shows that it was used.
 */
#include "exec/operators/expand_exec.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <map>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/demand/demand_rule.h"
#include "exec/demand/demand_statistics.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_group_count_exec.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "exec/operators/var_len_expand_exec.h"
#include "exec/graph_fixture.h"
#include "exec/operator_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec::expand_exec_test {
namespace {

namespace rel = relational;
using testing::EdgeSpec;
using testing::TempDir;
using U64s = std::vector<std::optional<uint64_t>>;

// Edges 1: 1-K->2, 2: 1-K->2 (parallel), 3: 2-K->2 (self-loop), 4: 3-K->1, 5: 1-L->3.
const std::vector<EdgeSpec> kGraph = {
    {"K", 1, 2}, {"K", 1, 2}, {"K", 2, 2}, {"K", 3, 1}, {"L", 1, 3}};

// Builds the full layout in the order the tests index it: the input id, the union edge columns,
// then edge_props columns all named w, then the node columns. Property columns thus shift the node
// columns but not the edge columns.
std::shared_ptr<arrow::Schema> expand_schema(size_t edge_props = 0) {
  arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64())};
  for (const auto& f : storage::topology_union_edge_schema()->fields()) fields.push_back(f);
  for (size_t i = 0; i < edge_props; ++i) fields.push_back(arrow::field("w", arrow::int64()));
  for (const auto& f : storage::topology_node_schema()->fields()) fields.push_back(f);
  return arrow::schema(fields);
}

// The columns member is left alone, which gives the full layout of expand_schema. A test that
// wants fewer or extra columns replaces the schema together with the member that describes the
// change. input_width must equal the number of leading input columns in the schema, here the
// single node_id, and source_column says which of them to expand from.
ExpandConfig expand_config(const std::filesystem::path& dir, std::string rel, uint8_t direction) {
  ExpandConfig c;
  c.rel_type_name = std::move(rel);
  c.dir = dir;
  c.direction = direction;
  c.schema = expand_schema();
  c.adjacency = std::make_shared<TopologyAdjacencySource>(dir, false);
  c.source_column = 0;
  c.input_width = 1;
  return c;
}

// These positions count one input column first. edge_id is then the fourth edge column, and
// node_id the second node column after the union edge columns. kDstId holds just for a schema
// without property columns.
constexpr int kEdgeId = 1 + 3;
const int kDstId = 1 + storage::topology_union_edge_schema()->num_fields() + 1;

// Null and the unknown id 9 are among the sources and yield no rows, so the expected lists cover
// 1, 2 and 3 in that order. Outgoing over K, node 1 gives edges 1 and 2, node 2 gives 3, and node
// 3 gives 4. Undirected, edge 4 shows up twice, once from each end, while the self-loop 3 has both
// ends at node 2 and shows up once.
TEST(ExpandExecTest, FollowsOneHopPerDirectionAndType) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  struct Case {
    std::string rel;
    uint8_t direction;
    U64s edges;
    U64s dsts;
  };
  const std::vector<Case> cases = {
      {"K", kDirOut, {1, 2, 3, 4}, {2, 2, 2, 1}},
      {"K", kDirIn, {4, 1, 2, 3}, {3, 1, 1, 2}},
      // The self-loop is produced once; the parallel edges twice.
      {"K", kDirBoth, {1, 2, 4, 1, 2, 3, 4}, {2, 2, 3, 1, 1, 2, 1}},
      {"*", kDirOut, {1, 2, 5, 3, 4}, {2, 2, 3, 2, 1}},
      {"NONE", kDirOut, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + std::to_string(c.direction));
    auto plan = std::make_shared<ExpandExec>(testing::node_id_input({1, std::nullopt, 2, 3, 9}),
                                             expand_config(dir.path(), c.rel, c.direction));
    const auto out = testing::run_plan(plan);
    EXPECT_EQ(testing::u64_values(out, kEdgeId), c.edges);
    EXPECT_EQ(testing::u64_values(out, kDstId), c.dsts);
    for (const auto& b : out) EXPECT_GT(b->num_rows(), 0);
  }
}

// Twenty parallel edges and two input batches of one row each make 40 rows, enough to see where
// the operator cuts its output. with_fetch and with_demand return new plans and leave base as it
// was, so base is reused throughout.
TEST(ExpandExecTest, FetchStopsEarlyAndDemandDoubles) {
  TempDir dir;
  std::vector<EdgeSpec> star;
  for (uint8_t i = 0; i < 20; ++i) star.push_back({"K", 1, 2});
  testing::write_graph(dir.path(), 2, star);
  auto base = std::make_shared<ExpandExec>(testing::node_id_input({1, 1}, 1),
                                           expand_config(dir.path(), "K", kDirOut));
  const auto limited = testing::run_plan(base->with_fetch(5));
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]->num_rows(), 5);
  EXPECT_EQ(base->with_fetch(5)->fetch(), std::optional<size_t>(5));

  auto cell = DemandCell::make();
  // Starting at 2, the first input batch gives 2 + 4 + 8 = 14 rows; the limit is then 16, but 6
  // rows are left. The second input batch fits whole under the next limit of 32.
  const auto demanded = testing::run_plan(base->with_demand(2, cell));
  std::vector<int64_t> sizes;
  for (const auto& b : demanded) sizes.push_back(b->num_rows());
  // 40 rows; the row limit doubles after every batch, and a batch ends with its input batch.
  EXPECT_EQ(sizes, (std::vector<int64_t>{2, 4, 8, 6, 20}));
  EXPECT_EQ(cell->active_permits(), 0u);

  // A plan made afterwards with the same cell sees the cancellation. Its run ends normally with no
  // batches, not with an error.
  cell->cancel();
  EXPECT_TRUE(testing::run_plan(base->with_demand(2, cell)).empty());

  // Every pulled input batch is recorded while the statistics are on.
  reset_demand_statistics();
  // The statistics are reached through free functions and outlive a plan, so they are cleared
  // before and after. The second run happens with recording off, and the snapshot must still show
  // just the two one-row batches of the first.
  set_demand_statistics_enabled(true);
  testing::run_plan(base);
  set_demand_statistics_enabled(false);
  testing::run_plan(base);
  EXPECT_EQ(demand_statistics_snapshot(), (std::map<uint32_t, DemandEntry>{{0, {2, 2}}}));
  reset_demand_statistics();
}

// Pins the explain text and the refusals. Adding a demand changes both demand_batch and cancel,
// because the cell comes along with the number. The expansion has a single output partition, so
// asking for partition 1 returns an error value, and so does replacing its one child with an empty
// list.
TEST(ExpandExecTest, ExplainAndPartitionChecks) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  auto plan = std::make_shared<ExpandExec>(testing::node_id_input({1}),
                                           expand_config(dir.path(), "K", kDirOut));
  EXPECT_EQ(plan->explain_line(rel::DisplayFormat::kDefault),
            "ExpandExec: rel=K, dir=->, adjacency=building, fetch=all, demand_batch=all, "
            "cancel=none");
  EXPECT_EQ(plan->with_demand(12, DemandCell::make())->explain_line(rel::DisplayFormat::kDefault),
            "ExpandExec: rel=K, dir=->, adjacency=building, fetch=all, demand_batch=12, "
            "cancel=guarded");
  const auto second = plan->execute(1, rel::TaskContext::make_default());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "ExpandExec only has partition 0, got 1");
  EXPECT_FALSE(plan->with_new_children({}).has_value());
}

// Node 1 has an outgoing edge with w = 7 and an incoming edge without that property. Undirected,
// both become rows, and the missing property has to come out as null in its own row.
TEST(ExpandExecTest, EdgePropertyColumnsFollowTheRows) {
  TempDir dir;
  testing::write_graph(dir.path(), 2,
                       {{"K", 1, 2, {{"w", storage::PropertyValue(int64_t{7})}}}, {"K", 2, 1}});
  auto config = expand_config(dir.path(), "K", kDirBoth);
  // The extra schema column and edge_prop_count belong together: both announce one property
  // column, placed right after the union edge columns.
  config.schema = expand_schema(1);
  config.edge_prop_count = 1;
  const auto out = testing::run_plan(
      std::make_shared<ExpandExec>(testing::node_id_input({1}), std::move(config)));
  ASSERT_EQ(out.size(), 1u);
  const int w = 1 + storage::topology_union_edge_schema()->num_fields();
  const auto& column = static_cast<const arrow::Int64Array&>(*out[0]->column(w));
  ASSERT_EQ(column.length(), 2);
  EXPECT_EQ(column.Value(0), 7);
  EXPECT_TRUE(column.IsNull(1));
}

// An expansion asked for some stored columns gives exactly those, with the values the full
// layout has under the same names; asked for the destination id alone it needs no node table.
TEST(ExpandExecTest, NamedColumnsMatchTheFullLayout) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  const auto input = testing::node_id_input({1, std::nullopt, 2, 3});
  const auto full = testing::run_plan(
      std::make_shared<ExpandExec>(input, expand_config(dir.path(), "K", kDirBoth)));
  ASSERT_EQ(full.size(), 1u);
  struct Case {
    std::vector<std::string> edge;
    std::vector<std::string> node;
  };
  // Output columns are expected in the order they are asked for, edge names before node names. The
  // last case names nothing and keeps the source id alone, which still has to come out once per
  // edge followed.
  const std::vector<Case> cases = {
      {{"dst_id", "edge_id"}, {"node_uuid", "node_id"}},
      {{"rel_type_name"}, {"type_ids"}},
      {{}, {"node_id"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64())};
    // expected[k] is the position in the full layout of output column k. It grows in step with
    // fields, starting with the input column at 0.
    std::vector<int> expected = {0};
    const int edge_base = 1;
    const int node_base = 1 + storage::topology_union_edge_schema()->num_fields();
    for (const auto& name : c.edge) {
      const int i = storage::topology_union_edge_schema()->GetFieldIndex(name);
      fields.push_back(storage::topology_union_edge_schema()->field(i));
      expected.push_back(edge_base + i);
    }
    for (const auto& name : c.node) {
      const int i = storage::topology_node_schema()->GetFieldIndex(name);
      fields.push_back(storage::topology_node_schema()->field(i));
      expected.push_back(node_base + i);
    }
    auto config = expand_config(dir.path(), "K", kDirBoth);
    config.schema = arrow::schema(fields);
    config.columns = ExpandColumns{c.edge, c.node};
    const auto out = testing::run_plan(std::make_shared<ExpandExec>(input, std::move(config)));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->num_rows(), full[0]->num_rows());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_TRUE(out[0]->column(static_cast<int>(k))->Equals(*full[0]->column(expected[k])))
          << fields[k]->name();
    }
  }
}

// The three id lists are gapless, ascending with gaps, and unordered with a repeat and a null.
// row_of has to answer alike for all of them, and a lookup below, between or above the stored ids
// must find nothing.
TEST(ExpandExecTest, IndexedRowsFindEachIdInEveryLayout) {
  struct Case {
    std::string name;
    std::string ids;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> lookups;
  };
  const std::vector<Case> cases = {
      {"dense", "[1, 2, 3]", {{1, 0}, {3, 2}, {0, std::nullopt}, {4, std::nullopt}}},
      {"ascending", "[2, 5, 9]", {{2, 0}, {9, 2}, {3, std::nullopt}, {10, std::nullopt}}},
      // Of two rows with one id the later wins; a null id is never found.
      {"unordered", "[5, 2, 5, null, 7]", {{5, 2}, {2, 1}, {7, 4}, {0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = arrow::json::ArrayFromJSONString(arrow::uint64(), c.ids);
    ASSERT_TRUE(ids.ok());
    auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::uint64())}),
                                          (*ids)->length(), {*ids});
    // Split in two, as a table of several batches reads.
    const int64_t half = batch->num_rows() / 2;
    // Row numbers run on across the batches. The unordered list is cut into [5, 2] and [5, null,
    // 7], so 7 is row 4, and the two rows for 5 lie in different batches, of which row 2 wins.
    // Looking up 0 there checks that the null slot is not taken for a zero id.
    auto indexed = index_rows({batch->Slice(0, half), batch->Slice(half)}, 0);
    ASSERT_TRUE(indexed.has_value());
    for (const auto& [id, row] : c.lookups) EXPECT_EQ(indexed->row_of(id), row) << id;
  }
}

// Runs a plan with a chosen thread count and batch size, where testing::run_plan uses the default
// context. A failed run is reported and gives an empty list, so callers that index the result
// assert its size first.
std::vector<std::shared_ptr<arrow::RecordBatch>> run_with_threads(const rel::ExecPlanPtr& plan,
                                                                  size_t threads,
                                                                  size_t batch_size) {
  rel::ConfigOptions config;
  config.execution.threads = threads;
  config.execution.batch_size = batch_size;
  auto context = std::make_shared<rel::TaskContext>(config, rel::FunctionRegistry::default_registry());
  auto out = rel::collect(plan, context);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out ? *out : std::vector<std::shared_ptr<arrow::RecordBatch>>{};
}

// Merges a result into one table with one chunk per column, so results cut into batches
// differently compare by content. The schema is passed in because a result without batches carries
// none.
std::shared_ptr<arrow::Table> as_table(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                       const std::shared_ptr<arrow::Schema>& schema) {
  auto table = arrow::Table::FromRecordBatches(schema, batches);
  EXPECT_TRUE(table.ok());
  auto combined = (*table)->CombineChunks();
  EXPECT_TRUE(combined.ok());
  return *combined;
}

// Source rows expanded a chunk per task give the rows of one thread, in the same order, for
// skewed degrees, repeated and null sources and any batch length.
TEST(ExpandExecTest, ChunksExpandedAtOnceKeepTheSerialOrder) {
  TempDir dir;
  // Node 1 gets 121 outgoing edges, a self-loop among them, and nodes 2 to 119 get one each. Equal
  // shares of source rows are therefore very unequal shares of work, which is what could upset the
  // order.
  std::vector<EdgeSpec> edges;
  for (uint8_t n = 1; n <= 120; ++n) edges.push_back({"K", 1, n});  // one hub
  for (uint8_t n = 1; n < 120; ++n) edges.push_back({"K", n, static_cast<uint8_t>(n % 7 + 1)});
  testing::write_graph(dir.path(), 120, edges);
  std::vector<std::optional<uint64_t>> sources;
  for (int round = 0; round < 3; ++round) {
    // Ids 50 and 100 become null, and 121 to 125 are not in the graph. Outgoing, one round gives
    // 121 rows for node 1 and one for each of 116 other sources: 237, or 711 over three rounds,
    // above the 500 asserted below.
    for (uint64_t n = 1; n <= 125; ++n) sources.push_back(n % 50 == 0 ? std::nullopt : std::optional(n));
  }
  for (const uint8_t direction : {kDirOut, kDirIn, kDirBoth}) {
    SCOPED_TRACE(static_cast<int>(direction));
    const auto plan = std::make_shared<ExpandExec>(testing::node_id_input(sources),
                                                   expand_config(dir.path(), "K", direction));
    const auto serial = as_table(run_with_threads(plan, 1, 8192), plan->schema());
    ASSERT_GT(serial->num_rows(), 500);
    for (const size_t batch_size : {size_t{7}, size_t{8192}}) {
      const auto batches = run_with_threads(plan, 4, batch_size);
      for (const auto& b : batches) EXPECT_LE(b->num_rows(), static_cast<int64_t>(batch_size));
      EXPECT_TRUE(as_table(batches, plan->schema())->Equals(*serial)) << batch_size;
    }
  }
}

// Input rows holding a relationship (edge_uuid) the new one must differ from.
rel::ExecPlanPtr rows_with_relationship(const std::vector<std::pair<uint64_t, std::optional<uint8_t>>>& rows) {
  auto schema = arrow::schema({arrow::field("node_id", arrow::uint64()),
                               arrow::field("edge_uuid", arrow::fixed_size_binary(16))});
  arrow::UInt64Builder ids;
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  for (const auto& [id, edge] : rows) {
    EXPECT_TRUE(ids.Append(id).ok());
    EXPECT_TRUE((edge ? uuids.Append(testing::edge_uuid(*edge).data()) : uuids.AppendNull()).ok());
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()),
                                        {ids.Finish().ValueOrDie(), uuids.Finish().ValueOrDie()});
  return std::make_shared<rel::MemoryExec>(
      schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{batch}}, std::nullopt);
}

TEST(ExpandExecTest, DestinationLabelsAndDistinctRelationshipsDropRows) {
  TempDir dir;
  // Node 2 carries label 7, node 3 labels 7 and 9, node 1 none.
  testing::write_graph(dir.path(), 3, kGraph, false, {{}, {{7}}, {{9, 7}}});
  // The input has two columns here, so the edge and node columns sit one place further right than
  // in expand_schema. The input_width of 2 and the index 2 + 3 for edge_id below follow from that.
  arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64()),
                               arrow::field("edge_uuid", arrow::fixed_size_binary(16))};
  for (const auto& f : storage::topology_union_edge_schema()->fields()) fields.push_back(f);
  for (const auto& f : storage::topology_node_schema()->fields()) fields.push_back(f);
  const auto input = rows_with_relationship({{1, 1}, {2, 3}, {3, std::nullopt}});
  struct Case {
    const char* name;
    std::string rel;
    uint8_t direction;
    std::vector<uint32_t> labels;
    bool distinct;
    U64s edges;
  };
  // Both tests apply row by row. With label 7, edge 4 falls out because node 1 has no label; with
  // 7 and 9 a destination must carry both, which leaves node 3 and edge 5. Distinct both ways, row
  // 1 loses edge 1 and keeps 2 and 4, row 2 loses 3 and keeps 1 and 2, and the null in row 3
  // excludes nothing.
  const std::vector<Case> cases = {
      {"nothing tested", "K", kDirOut, {}, false, {1, 2, 3, 4}},
      {"label", "K", kDirOut, {7}, false, {1, 2, 3}},
      {"two labels", "*", kDirOut, {7, 9}, false, {5}},
      {"label nobody carries", "*", kDirBoth, {8}, false, {}},
      // Row 1 came over edge 1 and row 2 over edge 3; row 3 over none.
      {"distinct", "K", kDirOut, {}, true, {2, 4}},
      {"distinct both ways", "K", kDirBoth, {}, true, {2, 4, 1, 2, 4}},
      {"label and distinct", "K", kDirOut, {7}, true, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = expand_config(dir.path(), c.rel, c.direction);
    config.schema = arrow::schema(fields);
    config.input_width = 2;
    config.dst_labels = c.labels;
    if (c.distinct) config.distinct_columns = {1};
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      const auto out =
          run_with_threads(std::make_shared<ExpandExec>(input, config), threads, 8192);
      EXPECT_EQ(testing::u64_values(out, 2 + 3), c.edges) << threads;
    }
  }
}

// The destination's columns of another table, attached by node_uuid, are the columns a left join
// on node_uuid adds; with a repeated key the join's own rows come out.
TEST(ExpandExecTest, AttachedColumnsAreTheLeftJoinsColumns) {
  // The join plan is both the reference and the fallback. It is built over the same expansion and
  // run by itself with one thread, and it is also handed to with_attached, which has to give the
  // join's rows when the right side lists node 2 twice.
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  const auto expand = std::make_shared<ExpandExec>(testing::node_id_input({1, 2, 3, std::nullopt}),
                                                   expand_config(dir.path(), "*", kDirBoth));
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int64_t>> rows;  // node, value
    bool attached;
  };
  const std::vector<Case> cases = {
      {"unique, node 3 missing", {{2, 20}, {1, 10}}, true},
      {"none", {}, true},
      {"node 2 twice", {{2, 20}, {1, 10}, {2, 21}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                                 arrow::field("age", arrow::int64())});
    arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
    arrow::Int64Builder ages;
    for (const auto& [node, value] : c.rows) {
      ASSERT_TRUE(uuids.Append(testing::node_uuid(node).data()).ok());
      ASSERT_TRUE(ages.Append(value).ok());
    }
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(c.rows.size()),
                                          {uuids.Finish().ValueOrDie(), ages.Finish().ValueOrDie()});
    const rel::ExecPlanPtr right = std::make_shared<rel::MemoryExec>(
        schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{batch}}, std::nullopt);
    // The input, edge and node columns under relations of their own, as a plan names them.
    std::vector<rel::QualifiedField> left_fields;
    // node_id occurs in the input and again among the node columns, so the fields are split by
    // position into the relations in, e and n. A qualified name such as n.node_uuid then resolves
    // to one column.
    const int edge_end = 1 + storage::topology_union_edge_schema()->num_fields();
    for (int i = 0; i < expand->schema()->num_fields(); ++i) {
      left_fields.push_back({i == 0 ? "in" : i < edge_end ? "e" : "n", expand->schema()->field(i)});
    }
    auto left_schema = rel::PlanSchema::make(std::move(left_fields));
    auto right_schema = rel::PlanSchema::from_arrow(std::string("p"), *schema);
    ASSERT_TRUE(left_schema.has_value() && right_schema.has_value());
    auto left_key = rel::create_physical_expr(rel::col("n.node_uuid"), **left_schema);
    auto right_key = rel::create_physical_expr(rel::col("p.node_uuid"), **right_schema);
    ASSERT_TRUE(left_key.has_value() && right_key.has_value());
    // A left join fills the right columns with nulls where nothing matches, so the right side
    // enters the joined schema as nullable, although its key is declared non-nullable.
    auto join_schema = (*left_schema)->join(*(*right_schema)->as_nullable());
    ASSERT_TRUE(join_schema.has_value());
    const auto key_at = rel::column_index(**right_key);
    ASSERT_TRUE(key_at.has_value());
    std::vector<std::pair<rel::PhysicalExprPtr, rel::PhysicalExprPtr>> on;
    on.emplace_back(*left_key, *right_key);
    const rel::ExecPlanPtr join = std::make_shared<rel::HashJoinExec>(
        expand, right, std::move(on), std::nullopt, rel::JoinType::kLeft, false,
        (*join_schema)->to_arrow());
    // The fused expansion takes the join's schema, so the two results can be compared column for
    // column. key_at is the position of node_uuid within the right plan.
    const auto fused = expand->with_attached(AttachedColumns{right, *key_at, join}, join->schema());
    const auto expected = as_table(run_with_threads(join, 1, 8192), join->schema());
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      const auto out = as_table(run_with_threads(fused, threads, 8192), join->schema());
      EXPECT_TRUE(out->Equals(*expected)) << threads << "\n" << out->ToString() << "\n"
                                          << expected->ToString();
    }
    // Counted from the adjacency, the rows are the join's; with a repeated key the count runs
    // the plan over the rows instead (here a stand-in answering -1).
    const auto count_schema = arrow::schema({arrow::field("c", arrow::int64(), false)});
    arrow::Int64Builder stand_in;
    ASSERT_TRUE(stand_in.Append(-1).ok());
    const rel::ExecPlanPtr rows = std::make_shared<rel::MemoryExec>(
        count_schema,
        std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{
            {arrow::RecordBatch::Make(count_schema, 1, {stand_in.Finish().ValueOrDie()})}},
        std::nullopt);
    // The counter takes the expansion's child and config, so it starts from the source ids and not
    // from expanded rows. Over all types and both directions, sources 1, 2 and 3 give 4 + 3 + 2 =
    // 9 rows, which is the answer while the keys are unique.
    const auto counter = std::make_shared<ExpandCountExec>(
        expand->children()[0],
        std::vector<CountHop>{{expand->config(), false, AttachedColumns{right, *key_at, join}}},
        count_schema, rows);
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      const auto out = run_with_threads(counter, threads, 8192);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(static_cast<const arrow::Int64Array&>(*out[0]->column(0)).Value(0),
                c.attached ? expected->num_rows() : -1)
          << threads;
    }
  }
}

// Rows of (node_uuid, age) by node, as an in-memory plan.
rel::ExecPlanPtr ages_plan(const std::vector<std::pair<uint8_t, int64_t>>& rows) {
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("age", arrow::int64())});
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::Int64Builder ages;
  for (const auto& [node, value] : rows) {
    EXPECT_TRUE(uuids.Append(testing::node_uuid(node).data()).ok());
    EXPECT_TRUE(ages.Append(value).ok());
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()),
                                        {uuids.Finish().ValueOrDie(), ages.Finish().ValueOrDie()});
  return std::make_shared<rel::MemoryExec>(
      schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{batch}}, std::nullopt);
}

// The left join of the expansion's rows with `right` on the destination's node_uuid.
rel::ExecPlanPtr destination_join(const std::shared_ptr<const ExpandExec>& expand,
                                  const rel::ExecPlanPtr& right) {
  std::vector<rel::QualifiedField> left_fields;
  const int edge_end = 1 + storage::topology_union_edge_schema()->num_fields();
  for (int i = 0; i < expand->schema()->num_fields(); ++i) {
    left_fields.push_back({i == 0 ? "in" : i < edge_end ? "e" : "n", expand->schema()->field(i)});
  }
  auto left_schema = rel::PlanSchema::make(std::move(left_fields));
  auto right_schema = rel::PlanSchema::from_arrow(std::string("p"), *right->schema());
  EXPECT_TRUE(left_schema.has_value() && right_schema.has_value());
  auto left_key = rel::create_physical_expr(rel::col("n.node_uuid"), **left_schema);
  auto right_key = rel::create_physical_expr(rel::col("p.node_uuid"), **right_schema);
  EXPECT_TRUE(left_key.has_value() && right_key.has_value());
  auto join_schema = (*left_schema)->join(*(*right_schema)->as_nullable());
  EXPECT_TRUE(join_schema.has_value());
  std::vector<std::pair<rel::PhysicalExprPtr, rel::PhysicalExprPtr>> on;
  on.emplace_back(*left_key, *right_key);
  return std::make_shared<rel::HashJoinExec>(expand, right, std::move(on), std::nullopt,
                                             rel::JoinType::kLeft, false,
                                             (*join_schema)->to_arrow());
}

// "age:count" per group of the last column of the rows, in the order of each group's first row.
std::vector<std::string> grouped_last_column(const std::shared_ptr<arrow::Table>& rows) {
  // The map holds the counts but sorts by key text, so the order of first appearance is kept apart
  // in a vector. Ages 20, 10, 20 give 20:2 and then 10:1. A missing age forms a group of its own,
  // written null.
  std::vector<std::string> order;
  std::map<std::string, int64_t> counts;
  const auto column = rows->column(rows->num_columns() - 1);
  for (const auto& chunk : column->chunks()) {
    const auto& ages = static_cast<const arrow::Int64Array&>(*chunk);
    for (int64_t i = 0; i < ages.length(); ++i) {
      const std::string key = ages.IsValid(i) ? std::to_string(ages.Value(i)) : "null";
      if (counts[key]++ == 0) order.push_back(key);
    }
  }
  for (auto& key : order) key += ":" + std::to_string(counts[key]);
  return order;
}

// Writes the operator's (age, count) rows in the form grouped_last_column uses, so the two lists
// compare directly, order of groups included.
std::vector<std::string> grouped_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& out) {
  std::vector<std::string> rows;
  for (const auto& batch : out) {
    const auto& ages = static_cast<const arrow::Int64Array&>(*batch->column(0));
    const auto& counts = static_cast<const arrow::Int64Array&>(*batch->column(1));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      rows.push_back((ages.IsValid(i) ? std::to_string(ages.Value(i)) : "null") + ":" +
                     std::to_string(counts.Value(i)));
    }
  }
  return rows;
}

TEST(ExpandGroupCountExecTest, CountsAreTheJoinsRowsGroupedInFirstRowOrder) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  using Ages = std::vector<std::pair<uint8_t, int64_t>>;
  struct Case {
    const char* name;
    const char* rel;
    uint8_t direction;
    Ages ages;
    std::optional<Ages> source_join;  // rows the sources were joined to, whose keys must be unique
    bool counted;
  };
  // Outgoing over K, the sources reach 2, 2, 2 and 1, so the groups are 20:3 and 10:1. Incoming
  // they reach 3, 1, 1 and 2; nodes 1 and 3 share age 10, which gives 10:3 and 20:1, since groups
  // go by age and not by node. Without ages, the seven undirected rows fall into null:7.
  const std::vector<Case> cases = {
      {"out, node 3 without an age", "K", kDirOut, {{2, 20}, {1, 10}}, std::nullopt, true},
      {"in, two nodes of one age", "K", kDirIn, {{2, 20}, {1, 10}, {3, 10}}, std::nullopt, true},
      {"both, the self-loop once", "K", kDirBoth, {{3, 30}, {2, 20}, {1, 10}}, std::nullopt, true},
      {"any type", "*", kDirBoth, {{1, 10}, {2, 20}}, std::nullopt, true},
      {"no ages", "K", kDirBoth, {}, std::nullopt, true},
      {"sources joined to unique keys", "K", kDirOut, {{2, 20}}, Ages{{1, 1}, {2, 2}}, true},
      {"an age twice for node 2", "K", kDirOut, {{2, 20}, {1, 10}, {2, 21}}, std::nullopt, false},
      {"sources joined to a key twice", "K", kDirOut, {{2, 20}}, Ages{{1, 1}, {1, 2}}, false},
  };
  const auto schema = arrow::schema(
      {arrow::field("age", arrow::int64()), arrow::field("c", arrow::int64(), false)});
  // The plan over the rows, here a stand-in answering one row (null, -1).
  arrow::Int64Builder null_age, minus_one;
  ASSERT_TRUE(null_age.AppendNull().ok() && minus_one.Append(-1).ok());
  const rel::ExecPlanPtr stand_in = std::make_shared<rel::MemoryExec>(
      schema,
      std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{
          {arrow::RecordBatch::Make(schema, 1, {null_age.Finish().ValueOrDie(),
                                                minus_one.Finish().ValueOrDie()})}},
      std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expand = std::make_shared<ExpandExec>(
        testing::node_id_input({1, 2, 3, std::nullopt}),
        expand_config(dir.path(), c.rel, c.direction));
    const auto right = ages_plan(c.ages);
    const auto join = destination_join(expand, right);
    const auto fused = expand->with_attached(AttachedColumns{right, 0, join}, join->schema());
    const auto want = grouped_last_column(as_table(run_with_threads(join, 1, 8192), join->schema()));
    std::optional<AttachedColumns> keyed;
    if (c.source_join) keyed = AttachedColumns{ages_plan(*c.source_join), 0, nullptr};
    // The 1 selects age, the second column of right, as the group key.
    const auto counter = std::make_shared<ExpandGroupCountExec>(
        expand->children()[0], fused->config(), AttachedColumns{right, 0, join},
        std::vector<size_t>{1}, schema, stand_in, keyed);
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      const auto got = grouped_rows(run_with_threads(counter, threads, 2));
      EXPECT_EQ(got, c.counted ? want : std::vector<std::string>{"null:-1"}) << threads;
    }
  }
}

// Var-length paths as the edge ids of each row (edge k has a uuid ending in k).
std::vector<std::vector<uint8_t>> paths_of(const std::shared_ptr<arrow::RecordBatch>& batch) {
  // The relationship list has to be the last column and edge_uuid the first field of its struct,
  // as var_len_config lays them out. Rows share one child array, so a row's path is the stretch
  // between its two offsets; equal offsets give an empty path, as zero hops do.
  std::vector<std::vector<uint8_t>> out;
  const auto& last = *batch->column(batch->num_columns() - 1);
  const auto& lists = static_cast<const arrow::ListArray&>(last);
  const auto& items = static_cast<const arrow::StructArray&>(*lists.values());
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*items.field(0));
  for (int64_t row = 0; row < lists.length(); ++row) {
    std::vector<uint8_t> path;
    for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
      path.push_back(uuids.GetValue(i)[15]);
    }
    out.push_back(path);
  }
  return out;
}

// Lays out the source id, the destination's node columns and the list of relationships walked.
// There are no separate edge columns, since a row can stand for several edges. Without a max the
// walk has no bound on hops, but it still ends, because a path does not use an edge twice.
VarLenConfig var_len_config(const std::filesystem::path& dir, uint8_t direction, uint16_t min,
                            std::optional<uint16_t> max) {
  VarLenConfig c;
  c.rel_type_name = "K";
  c.dir = dir;
  c.direction = direction;
  arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64())};
  for (const auto& f : storage::topology_node_schema()->fields()) fields.push_back(f);
  arrow::FieldVector item = {arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
                             arrow::field("src_uuid", arrow::fixed_size_binary(16), false),
                             arrow::field("dst_uuid", arrow::fixed_size_binary(16), false),
                             arrow::field("rel_type", arrow::utf8())};
  fields.push_back(arrow::field("rels", arrow::list(arrow::field("item", arrow::struct_(item)))));
  c.schema = arrow::schema(fields);
  c.adjacency = std::make_shared<TopologyAdjacencySource>(dir, false);
  c.min_hops = min;
  c.max_hops = max;
  return c;
}

// A path may come back to a node but not to an edge. From node 3 the walk takes edge 4 to node 1,
// then edge 1 or 2 to node 2, then the self-loop 3, and stops because no unused edge leaves node
// 2.
TEST(VarLenExpandExecTest, EnumeratesTrailsBreadthFirst) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  using Paths = std::vector<std::vector<uint8_t>>;
  struct Case {
    std::string name;
    uint8_t direction;
    uint16_t min;
    std::optional<uint16_t> max;
    U64s sources;
    Paths expected;
  };
  // The null source gives no path even at zero hops, where 3 and 1 give one empty path each. For
  // two hops both ways from node 2, edge 1 leads to node 1, where edges 2 and 4 are still unused,
  // giving {1, 2} and {1, 4}.
  const std::vector<Case> cases = {
      {"zero hops keep the source", kDirOut, 0, 0, {3, std::nullopt, 1}, {{}, {}}},
      {"parallel edges give two paths", kDirOut, 1, 1, {1}, {{1}, {2}}},
      {"a cycle is followed until every edge is used", kDirOut, 1, std::nullopt, {3},
       {{4}, {4, 1}, {4, 2}, {4, 1, 3}, {4, 2, 3}}},
      {"hop bounds", kDirOut, 2, 2, {3}, {{4, 1}, {4, 2}}},
      // Node 2 lists its self-loop twice; each path through it comes out once.
      {"self-loop both ways", kDirBoth, 1, 1, {2}, {{1}, {2}, {3}}},
      {"self-loop both ways, two hops", kDirBoth, 2, 2, {2},
       {{1, 2}, {1, 4}, {2, 1}, {2, 4}, {3, 1}, {3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = std::make_shared<VarLenExpandExec>(testing::node_id_input(c.sources, 1),
                                                   var_len_config(dir.path(), c.direction, c.min,
                                                                  c.max));
    const auto out = testing::run_plan(plan);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(paths_of(out[0]), c.expected);
  }
}

// Source rows walked a chunk per task come out as one walk over all rows gives them: every
// path of one hop count, row by row, before any longer path.
TEST(VarLenExpandExecTest, RowsWalkedAtOnceKeepBreadthFirstOrder) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  std::vector<std::optional<uint64_t>> sources;
  for (int round = 0; round < 12; ++round) {
    sources.push_back(1 + round % 3);
    if (round % 5 == 0) sources.push_back(std::nullopt);
  }
  std::vector<std::vector<std::vector<uint8_t>>> per_row;
  for (const auto& source : sources) {
    auto one = std::make_shared<VarLenExpandExec>(
        testing::node_id_input({source}), var_len_config(dir.path(), kDirBoth, 1, 3));
    const auto out = testing::run_plan(one);
    // A null source run alone still returns one batch, with no rows, so this check holds for it
    // too.
    ASSERT_EQ(out.size(), 1u);
    per_row.push_back(paths_of(out[0]));
  }
  std::vector<std::vector<uint8_t>> expected;
  // The expected order is put together from the single-row answers: hop count first, then source
  // row, then the order within that row's own walk.
  for (size_t hops = 1; hops <= 3; ++hops) {
    for (const auto& paths : per_row) {
      for (const auto& p : paths) {
        if (p.size() == hops) expected.push_back(p);
      }
    }
  }
  const auto plan = std::make_shared<VarLenExpandExec>(testing::node_id_input(sources),
                                                       var_len_config(dir.path(), kDirBoth, 1, 3));
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    const auto out = run_with_threads(plan, threads, 8192);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(paths_of(out[0]), expected) << threads;
  }
}

// Paths come out in batches of the engine's size, resumed where the last batch stopped, with
// long trails (past the length kept without a set) among them: the batches together are the
// one-batch answer.
TEST(VarLenExpandExecTest, BatchesResumeTheWalk) {
  TempDir dir;
  // A ring of 24 nodes with a self-loop at 5 and a chord from 7 to 3 has 26 edges. The unbounded
  // walk stays finite because edges are not reused, and paths come shortest first, so the last one
  // shows that more than 20 hops were reached.
  std::vector<EdgeSpec> ring;
  for (uint8_t n = 1; n <= 24; ++n) ring.push_back({"K", n, static_cast<uint8_t>(n % 24 + 1)});
  ring.push_back({"K", 5, 5});
  ring.push_back({"K", 7, 3});
  testing::write_graph(dir.path(), 24, ring);
  const auto plan = std::make_shared<VarLenExpandExec>(
      testing::node_id_input({1, std::nullopt, 5, 1}),
      var_len_config(dir.path(), kDirBoth, 0, std::nullopt));
  const auto whole = run_with_threads(plan, 1, 1 << 20);
  ASSERT_EQ(whole.size(), 1u);
  const auto expected = paths_of(whole[0]);
  ASSERT_GT(expected.size(), 100u);
  EXPECT_GT(expected.back().size(), 20u);
  for (const size_t batch_size : {size_t{1}, size_t{7}}) {
    const auto batches = run_with_threads(plan, 4, batch_size);
    std::vector<std::vector<uint8_t>> got;
    for (const auto& b : batches) {
      EXPECT_LE(b->num_rows(), static_cast<int64_t>(batch_size));
      const auto part = paths_of(b);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected) << batch_size;
  }
}

// Without the relationship list and with the destination's id alone, the rows are those of the
// full layout.
TEST(VarLenExpandExecTest, NarrowedOutputKeepsTheRows) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  const auto input = testing::node_id_input({1, 2, 3});
  // Outgoing, sources 1, 2 and 3 have 4, 1 and 5 paths, so ten rows must survive each narrowing.
  const auto full = testing::run_plan(std::make_shared<VarLenExpandExec>(
      input, var_len_config(dir.path(), kDirOut, 1, std::nullopt)));
  ASSERT_EQ(full.size(), 1u);
  const int dst_id = 1 + storage::topology_node_schema()->GetFieldIndex("node_id");
  struct Case {
    std::vector<std::string> nodes;
    std::vector<int> expected;  // columns of the full layout
  };
  const std::vector<Case> cases = {
      {{"node_id"}, {0, dst_id}},
      {{"type_ids", "node_id"},
       {0, 1 + storage::topology_node_schema()->GetFieldIndex("type_ids"), dst_id}},
      {{}, {0}},
  };
  for (const auto& c : cases) {
    // schema, rels and node_columns have to agree: without the list, the schema ends with the
    // named node columns, in the order in which they are named.
    auto config = var_len_config(dir.path(), kDirOut, 1, std::nullopt);
    arrow::FieldVector fields;
    for (const int i : c.expected) fields.push_back(full[0]->schema()->field(i));
    config.schema = arrow::schema(fields);
    config.rels = false;
    config.node_columns = c.nodes;
    const auto out = testing::run_plan(std::make_shared<VarLenExpandExec>(input, config));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->num_rows(), full[0]->num_rows());
    for (size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_TRUE(out[0]->column(static_cast<int>(k))->Equals(*full[0]->column(c.expected[k])))
          << fields[k]->name();
    }
  }
}

// An input without rows still yields one batch of zero rows, so a reader of the result finds the
// schema there. This differs from ExpandExec, which is tested to return no empty batch. A missing
// max prints as *.
TEST(VarLenExpandExecTest, NoInputGivesAnEmptyBatchAndExplainShowsHops) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  auto plan = std::make_shared<VarLenExpandExec>(testing::node_id_input({}),
                                                 var_len_config(dir.path(), kDirOut, 1, {}));
  const auto out = testing::run_plan(plan);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_rows(), 0);
  EXPECT_EQ(plan->explain_line(rel::DisplayFormat::kDefault),
            "VarLenExpandExec: rel=K, hops=1..*, adjacency=building");
}

// Runs FixedHopDemandRule on hand-built plans and reads its effect from the root and from the
// printed plan. Where a limit can reach the expansion, the root becomes a DemandGuardExec and the
// expansion gets a demand. A plan that does not qualify comes back as the same object, which is
// why pointers are compared.
TEST(DemandRuleTest, GuardsExpansionsBelowATransparentLimit) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  auto expand = std::make_shared<ExpandExec>(testing::node_id_input({1}),
                                             expand_config(dir.path(), "K", kDirOut));
  auto filter_input = std::make_shared<rel::RepartitionExec>(
      expand, rel::Partitioning{rel::Partitioning::Kind::kRoundRobinBatch, 2, {}});
  const FixedHopDemandRule rule;
  struct Case {
    std::string name;
    rel::ExecPlanPtr plan;
    size_t batch_size;
    std::optional<uint64_t> demand;  // none: the plan stays as it is
    uint64_t cancel_after;
  };
  // The demand is the smaller of skip + fetch and the batch size: 2 + 10 = 12 under 8192, but 8
  // when batches hold 8 rows. cancel_after leaves the skip out and is 10 both times, as the guard
  // sits above the limit and sees rows after the skip. A sort needs its whole input before its
  // first row, so a limit of 1 above it does not bound what the expansion must produce.
  const std::vector<Case> cases = {
      {"skip and fetch", std::make_shared<rel::GlobalLimitExec>(expand, 2, 10), 8192, 12, 10},
      {"small batch size", std::make_shared<rel::GlobalLimitExec>(expand, 2, 10), 8, 8, 10},
      {"round robin is dropped",
       std::make_shared<rel::GlobalLimitExec>(filter_input, 0, 3), 8192, 3, 3},
      {"local limit", std::make_shared<rel::CoalescePartitionsExec>(
                          std::make_shared<rel::LocalLimitExec>(expand, 7)),
       8192, 7, 7},
      {"sort hides the expansion",
       std::make_shared<rel::GlobalLimitExec>(
           std::make_shared<rel::SortExec>(std::vector<rel::PhysicalSortExpr>{}, expand), 0, 1),
       8192, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rel::ConfigOptions config;
    config.execution.batch_size = c.batch_size;
    auto out = rule.optimize(c.plan, config);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    if (!c.demand) {
      EXPECT_EQ(out->get(), c.plan.get());
      continue;
    }
    const auto* guard = dynamic_cast<const DemandGuardExec*>(out->get());
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->cancel_after(), c.cancel_after);
    const std::string text = rel::display_physical_plan(**out);
    EXPECT_NE(text.find("demand_batch=" + std::to_string(*c.demand) + ", cancel=guarded"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("RepartitionExec"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kw::exec::expand_exec_test

namespace kw::exec::expand_exec_test {
namespace {

TEST(OperatorTextTest, DebugFormsShowOptionalNumbersAndDirections) {
  TempDir dir;
  auto out = std::make_shared<ExpandExec>(testing::node_id_input({}),
                                          expand_config(dir.path(), "KNOWS", kDirBoth));
  EXPECT_EQ(out->debug_text(),
            "ExpandExec { rel: KNOWS, dir: Undirected, fetch: None, demand_batch: None }");
  // with_fetch returns the general plan type, while with_demand is called on ExpandExec, so the
  // result is cast back. Adding the demand must keep the fetch of 10 set before.
  auto limited = std::static_pointer_cast<const ExpandExec>(out->with_fetch(10));
  EXPECT_EQ(limited->with_demand(256, DemandCell::make())->debug_text(),
            "ExpandExec { rel: KNOWS, dir: Undirected, fetch: Some(10), demand_batch: Some(256) }");
  EXPECT_NE(limited->explain_line(rel::DisplayFormat::kVerbose).find("dir=--"), std::string::npos);
  struct Case {
    std::optional<uint16_t> max;
    const char* line;
    const char* debug;
  };
  // The same bound is written in two styles: explain uses * or the plain number, the debug text
  // None or Some(5).
  for (const Case& c : {Case{std::nullopt, "hops=2..*", "hops: 2..None, dir: In"},
                        Case{5, "hops=2..5", "hops: 2..Some(5), dir: In"}}) {
    auto config = var_len_config(dir.path(), kDirIn, 2, c.max);
    const VarLenExpandExec plan(testing::node_id_input({}), config);
    EXPECT_NE(plan.explain_line(rel::DisplayFormat::kDefault).find(c.line), std::string::npos);
    EXPECT_NE(plan.debug_text().find(c.debug), std::string::npos) << plan.debug_text();
  }
}

}  // namespace
}  // namespace kw::exec::expand_exec_test

namespace kw::exec::expand_exec_test {
namespace {

TEST(ExpandExecTest, TypedTablesServeNamedAndAnyTypeSteps) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph, /*typed=*/true);
  struct Case {
    std::string rel;
    std::shared_ptr<arrow::Schema> edge_schema;
    U64s edges;
  };
  // The named type uses the plain edge schema, while * uses the union schema. edge_id is the
  // fourth edge column in both, so kEdgeId serves both cases; kDstId is computed from the union
  // schema and is not used here.
  const std::vector<Case> cases = {
      {"K", storage::topology_edge_schema(), {1, 2}},
      {"*", storage::topology_union_edge_schema(), {1, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto config = expand_config(dir.path(), c.rel, kDirOut);
    // mode and the second argument of the adjacency source change together with the typed write
    // above, and the variable-length config below needs the same pair.
    config.mode = 1;
    config.adjacency = std::make_shared<TopologyAdjacencySource>(dir.path(), true);
    arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64())};
    for (const auto& f : c.edge_schema->fields()) fields.push_back(f);
    for (const auto& f : storage::topology_node_schema()->fields()) fields.push_back(f);
    config.schema = arrow::schema(fields);
    const auto out = testing::run_plan(
        std::make_shared<ExpandExec>(testing::node_id_input({1}), std::move(config)));
    auto edges = testing::u64_values(out, kEdgeId);
    // The order of the edges is not part of this check, so they are sorted before comparing.
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, c.edges);
  }
  auto var_len = var_len_config(dir.path(), kDirOut, 1, 2);
  var_len.mode = 1;
  var_len.adjacency = std::make_shared<TopologyAdjacencySource>(dir.path(), true);
  const auto paths = testing::run_plan(
      std::make_shared<VarLenExpandExec>(testing::node_id_input({3}), std::move(var_len)));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths_of(paths[0]), (std::vector<std::vector<uint8_t>>{{4}, {4, 1}, {4, 2}}));
}

}  // namespace
}  // namespace kw::exec::expand_exec_test
