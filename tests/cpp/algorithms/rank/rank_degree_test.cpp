/*
 * Tests the degree score along two routes. Most tests write a small graph to a temporary
 * directory, run it through the family entry and read the Arrow batch that comes back; the
 * checkpoint test calls the operator on a bare projection instead. The graph must be on disk,
 * along with any damaged property table, before the call that reads it. Failures are compared by
 * code and text, so a reworded message breaks these tests.
 */
#include "algorithms/rank/rank_family.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>

#include "algorithms/rank/rank_degree.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::rank_degree_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::node_uuid;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// person() puts this label on nodes and rank_degree selects it by default; if the two differed,
// the selections would come out empty.
constexpr uint32_t kPerson = 0x80000001u;

// The source is opened anew on each call, after the test has written its files. The table name
// "_untyped" matches properties/_untyped.parquet, the file that the unreadable table test damages.
Result<std::shared_ptr<arrow::RecordBatch>> rank_degree(const std::filesystem::path& root,
                                                        bool directed,
                                                        std::optional<std::string> via = {},
                                                        std::optional<uint32_t> label = kPerson) {
  const exec::TopologyAdjacencySource source(root, false);
  RankRequest request;
  request.algorithm = kRankDegreeIndex;
  request.directed = directed;
  request.via = std::move(via);
  return run_rank_family(source, root, false, label, {"_untyped"}, request);
}

// The cast is unchecked: the batch must have a "score" column of doubles. Null slots are not
// looked at, so a null score would show up as whatever value lies in its slot.
std::vector<double> scores(const arrow::RecordBatch& batch) {
  const auto& column = static_cast<const arrow::DoubleArray&>(
      *batch.GetColumnByName("score"));
  return {column.raw_values(), column.raw_values() + column.length()};
}

NodeSpec person(storage::PropertyMap properties = {}) {
  return NodeSpec{{kPerson}, std::move(properties), std::nullopt};
}

TEST(RankDegreeTest, Scores) {
  struct Case {
    std::string name;
    uint8_t nodes;
    std::vector<EdgeSpec> edges;
    bool directed;
    std::vector<double> scores;
  };
  // Scores are degrees divided by the node count less one, and a directed run counts only the
  // starting end. Three parallel edges among three nodes give 3 / 2 = 1.5 for node 1 and nothing
  // for node 2. Read undirected, node 1 with one edge in and one out gets 2 / 2 = 1.0. For a
  // single node that divisor would be 0; the expected score is then the plain degree, 1.0 with a
  // self-loop.
  const std::vector<Case> cases = {
      {"one node with a self-loop", 1, {{"R", 1, 1}}, true, {1.0}},
      {"one node without edges", 1, {}, true, {0.0}},
      {"three parallel edges", 3, {{"R", 1, 2}, {"R", 1, 2}, {"R", 1, 2}}, true, {1.5, 0, 0}},
      {"in and out, directed", 3, {{"R", 1, 2}, {"R", 3, 1}}, true, {0.5, 0, 0.5}},
      {"in and out, undirected", 3, {{"R", 1, 2}, {"R", 3, 1}}, false, {1.0, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.path(), c.nodes, c.edges, false,
                std::vector<NodeSpec>(c.nodes, person()));
    const auto batch = rank_degree(dir.path(), c.directed);
    ASSERT_TRUE(batch) << c.name << ": " << batch.error().to_string();
    EXPECT_EQ(scores(**batch), c.scores) << c.name;
    const auto& uuids =
        static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->GetColumnByName("node_uuid"));
    // The fixture numbers nodes from 1 in the last UUID byte, so this pins the row order, on which
    // the comparison of scores by position depends.
    for (int64_t i = 0; i < uuids.length(); ++i) {
      EXPECT_EQ(uuids.GetView(i)[15], i + 1) << c.name;
    }
  }
}

TEST(RankDegreeTest, EmptyAndUnknownLabelsGiveEmptyTables) {
  TempDir dir;
  write_graph(dir.path(), 2, {{"R", 1, 2}});
  // The nodes are written without kPerson, so the first label matches none of them. An absent
  // label also selects nothing; it does not mean all nodes. Both columns must still be there in
  // the empty table.
  for (const std::optional<uint32_t> label : {std::optional<uint32_t>(kPerson),
                                              std::optional<uint32_t>()}) {
    const auto batch = rank_degree(dir.path(), true, std::nullopt, label);
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ((*batch)->num_rows(), 0);
    EXPECT_EQ((*batch)->schema()->field_names(),
              (std::vector<std::string>{"node_uuid", "score"}));
  }
}

TEST(RankDegreeTest, InvalidSelectors) {
  TempDir dir;
  write_graph(dir.path(), 1, {});
  // The message quotes the selector with a tab escaped as \t, while the bytes C2 85, the UTF-8
  // form of the control character U+0085, come through unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid rank relationship selector \"\""},
      {" R", "invalid rank relationship selector \" R\""},
      {"R\tS", "invalid rank relationship selector \"R\\tS\""},
      {"R\xC2\x85", "invalid rank relationship selector \"R\xC2\x85\""},
  };
  for (const auto& [selector, text] : cases) {
    const auto batch = rank_degree(dir.path(), true, selector);
    ASSERT_FALSE(batch) << selector;
    EXPECT_EQ(batch.error().code(), "KW_VALIDATION");
    EXPECT_EQ(batch.error().message(), text);
  }
}

TEST(RankDegreeTest, CheckpointEvery1024Nodes) {
  AlgorithmProjection projection;
  const uint64_t n = 2 * 1024 + 1;
  projection.nodes.resize(n);
  projection.node_uuids.resize(n);
  // Equal offsets give each node an empty range of entries, so the cost measured comes from the
  // nodes alone: checkpoints at nodes 0, 1024 and 2048.
  projection.offsets.assign(n + 1, 0);
  const AlgorithmExecutionContext enough(AlgorithmLimits{.max_iterations = 3});
  ASSERT_TRUE(DegreeRank().execute(projection, enough));
  EXPECT_EQ(enough.iterations_used(), 3u);
  // The third checkpoint crosses the limit of 2 and is itself counted, hence "observed 3".
  const AlgorithmExecutionContext short_budget(AlgorithmLimits{.max_iterations = 2});
  const auto out = DegreeRank().execute(projection, short_budget);
  ASSERT_FALSE(out);
  EXPECT_EQ(map_algorithm_error(out.error()).message(),
            "algorithm iteration limit exceeded: observed 3, limit 2");
}

TEST(RankDegreeTest, LabelPropertiesAreAttachedByName) {
  TempDir dir;
  // The name goes in before the age, but the table is expected to list "age" first: the column
  // order does not follow insertion.
  auto props = [](int64_t age, std::string name) {
    storage::PropertyMap m;
    m.emplace("name", PropertyValue::string(std::move(name)));
    m.emplace("age", PropertyValue::integer(age));
    return m;
  };
  write_graph(dir.path(), 3, {{"R", 1, 2}}, false,
              {person(props(30, "ann")), person(props(40, "bob")), person()});
  const auto batch = rank_degree(dir.path(), true);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ((*batch)->schema()->field_names(),
            (std::vector<std::string>{"node_uuid", "score", "age", "name"}));
  EXPECT_EQ(scores(**batch), (std::vector<double>{0.5, 0, 0}));
  const auto& names = static_cast<const arrow::StringArray&>(*(*batch)->GetColumnByName("name"));
  EXPECT_EQ(names.GetView(1), "bob");
  // The third person has no properties. The row stays and its property cells are null, which is
  // why the columns must be nullable.
  EXPECT_TRUE(names.IsNull(2));
  EXPECT_TRUE((*batch)->schema()->GetFieldByName("age")->nullable());
  EXPECT_EQ((*batch)->schema()->metadata()->Get("knotwright.algorithm").ValueOrDie(), "degree");
}

}  // namespace
}  // namespace kw::algorithms::rank_degree_test

namespace kw::algorithms::rank_degree_test {
namespace {

// A property table that exists but cannot be read fails the call instead of dropping columns;
// so does an edge property table when a weight is asked for.
TEST(RankDegreeTest, UnreadablePropertyTableFails) {
  TempDir dir;
  write_graph(dir.path(), 2, {{"R", 1, 2}}, false, {person(), person()});
  std::filesystem::create_directories(dir.path() / "properties");
  {
    // The inner scope closes the stream, so the bytes have reached the file before the call opens
    // it.
    std::ofstream broken(dir.path() / "properties" / "_untyped.parquet");
    broken << "not parquet";
  }
  const auto batch = rank_degree(dir.path(), true);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code(), "KW_EXECUTION");
  // rfind with position 0 tests for a prefix; the rest of the message is left open and only
  // printed on failure.
  EXPECT_EQ(batch.error().message().rfind(
                "C++ algorithm execution failed: invalid algorithm property materialization: ", 0),
            0u)
      << batch.error().message();

  std::filesystem::create_directories(dir.path() / "edge_properties");
  {
    std::ofstream broken(dir.path() / "edge_properties" / "R.parquet");
    broken << "not parquet";
  }
  // rank_degree has no parameter for a weight, so the projection is requested directly with one.
  const exec::TopologyAdjacencySource source(dir.path(), false);
  ProjectionRequest request;
  request.weight_property = "w";
  const auto projection = build_algorithm_projection(source, dir.path(), false, request);
  ASSERT_FALSE(projection);
  EXPECT_EQ(projection.error().code(), "KW_EXECUTION");
}

}  // namespace
}  // namespace kw::algorithms::rank_degree_test
