#include "exec/operators/expand_aggregate_exec.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"
#include "exec/operator_fixture.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec::expand_aggregate_exec_test {
namespace {

namespace rel = relational;
using testing::EdgeSpec;
using testing::TempDir;
using Values = std::vector<std::pair<uint8_t, int64_t>>;

// Edges 1: 1-K->2, 2: 1-K->2 (parallel), 3: 2-K->2 (self-loop), 4: 3-K->1, 5: 1-L->3.
const std::vector<EdgeSpec> kGraph = {
    {"K", 1, 2}, {"K", 1, 2}, {"K", 2, 2}, {"K", 3, 1}, {"L", 1, 3}};

// Rows of (node_uuid, v) by node, as an in-memory plan.
rel::ExecPlanPtr values_plan(const Values& rows) {
  // The key is declared non-nullable, but nothing here removes repeated nodes: the last case of
  // the test relies on passing node 2 twice. An empty list gives one batch of zero rows.
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("v", arrow::int64())});
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::Int64Builder values;
  for (const auto& [node, value] : rows) {
    EXPECT_TRUE(uuids.Append(testing::node_uuid(node).data()).ok());
    EXPECT_TRUE(values.Append(value).ok());
  }
  auto batch = arrow::RecordBatch::Make(
      schema, static_cast<int64_t>(rows.size()),
      {uuids.Finish().ValueOrDie(), values.Finish().ValueOrDie()});
  return std::make_shared<rel::MemoryExec>(
      schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{batch}}, std::nullopt);
}

// An expansion from the `node_id` input producing only the destination's node_uuid, with the
// values attached after it.
ExpandConfig attached_config(const std::filesystem::path& dir, uint8_t direction) {
  ExpandConfig c;
  c.rel_type_name = "K";
  c.dir = dir;
  c.direction = direction;
  c.adjacency = std::make_shared<TopologyAdjacencySource>(dir, false);
  c.source_column = 0;
  c.input_width = 1;
  c.columns = ExpandColumns{{}, {"node_uuid"}};
  // The order is the input column, the destination column from the node table, then the two
  // columns of values_plan. node_uuid therefore appears twice: once as the expansion's own column
  // and once as the attached key.
  c.schema = arrow::schema({arrow::field("node_id", arrow::uint64()),
                            arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                            arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                            arrow::field("v", arrow::int64())});
  return c;
}

rel::PhysicalAggregate aggregate_of(const char* name, const char* field, bool with_argument) {
  rel::PhysicalAggregate a;
  a.func = rel::builtin_aggregate(name);
  a.field = arrow::field(field, arrow::int64(), std::string_view(name) == "sum");
  // count gets no argument, so it counts rows, including rows whose attached value is missing.
  if (with_argument) a.arg_fields = {arrow::field("v", arrow::int64())};
  return a;
}

// "source:count:sum" per output row.
std::vector<std::string> rows_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& out) {
  std::vector<std::string> rows;
  for (const auto& batch : out) {
    const auto& keys = static_cast<const arrow::UInt64Array&>(*batch->column(0));
    const auto& counts = static_cast<const arrow::Int64Array&>(*batch->column(1));
    const auto& sums = static_cast<const arrow::Int64Array&>(*batch->column(2));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      rows.push_back((keys.IsValid(i) ? std::to_string(keys.Value(i)) : "null") + ":" +
                     std::to_string(counts.Value(i)) + ":" +
                     (sums.IsValid(i) ? std::to_string(sums.Value(i)) : "null"));
    }
  }
  return rows;
}

// Grouped by the source, counted and summed over the attached values of the destinations it
// reaches: groups in the order of their first row (a source listed twice adds its rows twice),
// a destination without a value adds nothing to the sum, an overflowing sum is refused, and
// repeated attached keys leave the answer to the plan over the rows.
TEST(ExpandAggregateExecTest, AggregatesTheRowsOfTheExpansionGroupedBySource) {
  TempDir dir;
  testing::write_graph(dir.path(), 3, kGraph);
  struct Case {
    const char* name;
    uint8_t direction;
    Values values;
    std::vector<std::string> rows;  // {"rows"}: the plan over the rows answered
    std::string error = "";
  };
  // This is 2^62. Source 1 reaches node 2 over two parallel edges, and two such values already add
  // up to 2^63, one more than int64_t can hold.
  constexpr int64_t kHalf = int64_t{1} << 62;
  // Outgoing, source 1 is listed twice and has two K edges to node 2, so it has 4 rows and the sum
  // 4 * 20 = 80. Incoming, node 2 is reached from 1, 1 and 2; node 1 has no value, so 3 rows sum
  // to 20. Source 3 has no incoming K edge and therefore no group.
  const std::vector<Case> cases = {
      {"out, node 3 without a value", kDirOut, {{2, 20}, {1, 10}},
       {"1:4:80", "2:1:20", "3:1:10"}},
      {"in, node 3 reached by nothing", kDirIn, {{2, 20}, {3, 30}}, {"1:2:60", "2:3:20"}},
      {"both, the self-loop once", kDirBoth, {{1, 1}, {2, 2}, {3, 4}},
       {"1:6:16", "2:3:4", "3:1:1"}},
      {"no values", kDirOut, {}, {"1:4:null", "2:1:null", "3:1:null"}},
      {"a sum past the largest integer", kDirOut, {{2, kHalf}}, {}, "integer overflow in sum"},
      {"a value twice for node 2", kDirOut, {{2, 20}, {1, 10}, {2, 21}}, {"rows"}},
  };
  const auto schema = arrow::schema({arrow::field("node_id", arrow::uint64()),
                                     arrow::field("c", arrow::int64(), false),
                                     arrow::field("s", arrow::int64())});
  // The plan over the rows, here a stand-in answering one row.
  arrow::UInt64Builder key;
  arrow::Int64Builder count, sum;
  ASSERT_TRUE(key.AppendNull().ok() && count.Append(-1).ok() && sum.AppendNull().ok());
  const rel::ExecPlanPtr stand_in = std::make_shared<rel::MemoryExec>(
      schema,
      std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{
          {arrow::RecordBatch::Make(schema, 1, {key.Finish().ValueOrDie(),
                                                count.Finish().ValueOrDie(),
                                                sum.Finish().ValueOrDie()})}},
      std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources are cut into batches of two, so the two rows of source 1 arrive in different
    // batches and must still meet in one group. Input column 0 is the group key, and {kAttached,
    // 1} points the sum at v, the second column of values_plan.
    const auto plan = std::make_shared<ExpandAggregateExec>(
        testing::node_id_input({1, 2, std::nullopt, 3, 1}, 2),
        attached_config(dir.path(), c.direction),
        AttachedColumns{values_plan(c.values), 0, stand_in}, std::vector<size_t>{0},
        std::vector<rel::PhysicalAggregate>{aggregate_of("count", "c", false),
                                            aggregate_of("sum", "s", true)},
        std::vector<HopArgument>{{}, {HopArgument::Side::kAttached, 1}}, schema, stand_in);
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      rel::ConfigOptions config;
      config.execution.threads = threads;
      config.execution.batch_size = 2;
      const auto context =
          std::make_shared<rel::TaskContext>(config, rel::FunctionRegistry::default_registry());
      const auto out = rel::collect(plan, context);
      if (!c.error.empty()) {
        ASSERT_FALSE(out.has_value()) << threads;
        EXPECT_EQ(rel::to_kw_error(out.error()).message(), c.error) << threads;
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      const auto want = c.rows == std::vector<std::string>{"rows"}
                            ? std::vector<std::string>{"null:-1:null"}
                            : c.rows;
      EXPECT_EQ(rows_of(*out), want) << threads;
    }
  }
}

}  // namespace
}  // namespace kw::exec::expand_aggregate_exec_test
