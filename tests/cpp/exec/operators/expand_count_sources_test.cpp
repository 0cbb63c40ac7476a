/*
 * Compares two ways to get the number of rows of one hop: ExpandExec producing the rows, and
 * ExpandCountExec counting them, with the node table itself as the source of ids. labelled_ids
 * builds the source plan from a scan, an optional label filter and a projection, and run_count
 * executes either kind of plan and reduces it to one number. The test loops over label sets and
 * directions, first on the table as written and then again after one node's row has been added a
 * second time.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_exec.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "relational/session.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec::expand_count_sources_test {
namespace {

namespace rel = relational;
using testing::EdgeSpec;
using testing::NodeSpec;
using testing::TempDir;

// Nodes 1..5; K: 2->3 twice, 3->3, 4->2, 3->4, 1->5; L: 2->4. Nodes 2 and 4 carry labels 1
// and 2, the others label 1.
const std::vector<EdgeSpec> kEdges = {{"K", 2, 3}, {"K", 2, 3}, {"K", 3, 3}, {"K", 4, 2},
                                      {"K", 3, 4}, {"K", 1, 5}, {"L", 2, 4}};
// Entry i describes node i + 1. The label set {2} leaves nodes 2 and 4 as sources; they have three
// outgoing K edges (2->3 twice and 4->2), so that count is 3.
const std::vector<NodeSpec> kNodes = {{{1}}, {{1, 2}}, {{1}}, {{1, 2}}, {{1}}};

ExpandConfig count_config(const std::filesystem::path& dir, uint8_t direction) {
  ExpandConfig c;
  c.rel_type_name = "K";
  c.dir = dir;
  c.direction = direction;
  arrow::FieldVector fields = {arrow::field("node_id", arrow::uint64())};
  for (const auto& f : storage::topology_union_edge_schema()->fields()) fields.push_back(f);
  for (const auto& f : storage::topology_node_schema()->fields()) fields.push_back(f);
  c.schema = arrow::schema(fields);
  c.adjacency = std::make_shared<TopologyAdjacencySource>(dir, false);
  c.source_column = 0;
  c.input_width = 1;
  return c;
}

// The node ids of the node table's rows that carry every label, as a read plan scans them.
rel::ExecPlanPtr labelled_ids(const std::filesystem::path& root,
                              const std::vector<uint32_t>& labels) {
  const auto state = rel::SessionStateBuilder().build();
  // The scanned columns have to include type_ids and node_id, which the predicate and the
  // projection below look up by name under the relation var_0.
  auto scan = storage::TopologyNodeTable(root).scan(state, std::vector<size_t>{0, 1, 3}, {},
                                                    std::nullopt);
  EXPECT_TRUE(scan.has_value());
  rel::ExecPlanPtr plan = *scan;
  auto schema = rel::PlanSchema::from_arrow(std::string("var_0"), *plan->schema());
  EXPECT_TRUE(schema.has_value());
  std::optional<rel::Expr> predicate;
  // Labels are joined with AND, so {2, 1} keeps the nodes carrying both and {2, 2} keeps the same
  // nodes as {2}. An empty list leaves the predicate unset and the scan unfiltered.
  for (const uint32_t label : labels) {
    auto carried = rel::lit(std::make_shared<arrow::UInt32Scalar>(label));
    auto has = rel::call_builtin("array_has", {rel::col("var_0.type_ids"), std::move(carried)});
    EXPECT_TRUE(has.has_value());
    predicate = predicate ? rel::and_(*predicate, *has) : *has;
  }
  if (predicate) {
    auto compiled = rel::create_physical_expr(*predicate, **schema);
    EXPECT_TRUE(compiled.has_value());
    auto filter = rel::FilterExec::make(*compiled, plan);
    EXPECT_TRUE(filter.has_value());
    plan = *filter;
  }
  auto id = rel::create_physical_expr(rel::col("var_0.node_id"), **schema);
  EXPECT_TRUE(id.has_value());
  return std::make_shared<rel::ProjectionExec>(
      std::vector<rel::PhysicalExprPtr>{*id},
      arrow::schema({arrow::field("node_id", arrow::uint64(), false)}), plan);
}

// Reads the single value of a counter or, for another plan, adds up its rows; the plan's name
// decides which. A failed run returns -1, which no row count can equal.
int64_t run_count(const rel::ExecPlanPtr& plan, size_t threads) {
  rel::ConfigOptions config;
  config.execution.threads = threads;
  auto context =
      std::make_shared<rel::TaskContext>(config, rel::FunctionRegistry::default_registry());
  auto out = rel::collect(plan, context);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  if (!out) return -1;
  int64_t rows = 0;
  for (const auto& batch : *out) rows += batch->num_rows();
  if (plan->name() != "ExpandCountExec") return rows;
  EXPECT_EQ(rows, 1);
  return static_cast<const arrow::Int64Array&>(*out->front()->column(0)).Value(0);
}

// Sources read from the node table's rows, whole or filtered on labels: the count equals the
// rows the expansion produces from the same rows, also when one node's row is repeated (each
// row is a source of its own) and after the file changes under the kept masks.
TEST(ExpandCountSourcesTest, EachNodeRowIsOneSource) {
  TempDir dir;
  testing::write_graph(dir.path(), 5, kEdges, false, kNodes);
  const auto count_schema = arrow::schema({arrow::field("c", arrow::int64(), false)});
  // {2, 1} and {2, 2} vary the order and repetition of labels. No node carries 7, so that set
  // leaves no sources and the expected count is 0.
  const std::vector<std::vector<uint32_t>> label_sets = {{}, {1}, {2}, {2, 1}, {2, 2}, {7}};
  // The order matters: the pass over the table as written comes first, so whatever is kept from it
  // is in place when the file is rewritten. Unfiltered, K gives 6 rows outgoing, 6 incoming and 11
  // both ways, as the self-loop counts once. The second row of node 3 raises the outgoing count to
  // 8, since node 3 has two outgoing K edges.
  for (const bool repeated : {false, true}) {
    if (repeated) {
      // Node 3's row a second time, at the end of the table.
      const auto file = storage::topology_nodes_path(dir.path());
      auto batches = storage::read_parquet_batches(file, storage::topology_node_schema());
      ASSERT_TRUE(batches.has_value() && batches->size() == 1);
      const auto table = batches->front();
      const std::vector<std::shared_ptr<arrow::RecordBatch>> rows = {table, table->Slice(2, 1)};
      ASSERT_TRUE(storage::write_parquet_file(file, table->schema(), rows, 1 << 20).has_value());
    }
    for (const auto& labels : label_sets) {
      for (const uint8_t direction : {kDirOut, kDirIn, kDirBoth}) {
        SCOPED_TRACE(::testing::Message() << "repeated " << repeated << ", labels "
                                          << ::testing::PrintToString(labels) << ", direction "
                                          << int(direction));
        const auto config = count_config(dir.path(), direction);
        const auto rows = std::make_shared<ExpandExec>(labelled_ids(dir.path(), labels), config);
        // The counter gets a source plan of its own, and the expansion also serves as its plan
        // over the rows.
        const auto counter = std::make_shared<ExpandCountExec>(
            labelled_ids(dir.path(), labels), std::vector<CountHop>{{config, false, std::nullopt}},
            count_schema, rows);
        const int64_t expected = run_count(rows, 1);
        for (const size_t threads : {size_t{1}, size_t{4}}) {
          EXPECT_EQ(run_count(counter, threads), expected) << threads;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kw::exec::expand_count_sources_test
