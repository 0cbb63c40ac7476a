/*
 * Exercises writing an algorithm's result table back to the graph as a node property, first
 * through write_algorithm_node_property on a two-person graph, then through
 * build_write_back_assignments on bare arrays. The array helpers turn C++ lists into Arrow
 * columns, an empty optional becoming a null, and batch joins the columns into a result table.
 * Stored values are read back with a query, so the tests see what a later statement would see.
 */
#include "api/analyst/algorithm_write_back.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/query/statement_entry.h"
#include "exec/graph_fixture.h"

namespace kw::api::algorithm_write_back_test {
namespace {

using exec::testing::node_uuid;
using exec::testing::NodeSpec;
using exec::testing::write_graph;

struct Fixture {
  KnotWright engine;
};

Fixture person_graph() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine);
  Fixture f{std::move(*engine)};
  // The node specs name their label by id, so the label has to be interned before the graph is
  // written. The catalog handle is a temporary that is gone at the end of this statement. Neither
  // node gets a property, so one that was never written reads as null for both.
  const uint32_t person = *(*f.engine.lock_runtime_catalog())->intern_label("Person");
  write_graph(f.engine.graph_workspace_path, 2, {{"KNOWS", 1, 2}}, false,
              {NodeSpec{{person}}, NodeSpec{{person}}});
  return f;
}

// Numbers map to the ids the graph fixture gives its nodes: 1 and 2 are the two people, while 9
// names no node in this graph.
std::shared_ptr<arrow::Array> uuid_array(const std::vector<std::optional<uint8_t>>& nodes) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& n : nodes) {
    if (n) {
      EXPECT_TRUE(builder.Append(node_uuid(*n).data()).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& values) {
  arrow::DoubleBuilder builder;
  for (const auto& v : values) {
    EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  }
  return builder.Finish().ValueOrDie();
}

// Field types are taken from the arrays, and fields are nullable by default, so a null can be
// placed in any column. The row count comes from the first column, and Make does not check it
// against the others, so callers must pass columns of equal length.
std::shared_ptr<arrow::RecordBatch> batch(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.empty() ? 0 : arrays[0]->length(),
                                  arrays);
}

// Rows are sorted by the text of the value, with nulls last, so the result does not tell which
// node holds which value. The property name is pasted into the query and must be a plain
// identifier.
std::vector<std::string> stored_values(const KnotWright& engine, const std::string& property) {
  const auto result =
      execute(engine, "MATCH (p:Person) RETURN toString(p." + property + ") AS v ORDER BY v");
  EXPECT_TRUE(result) << result.error().to_string();
  std::vector<std::string> out;
  for (const auto& b : result->batches) {
    // toString makes column 0 a string column whatever type the property has, and this unchecked
    // cast relies on that.
    const auto& column = static_cast<const arrow::StringArray&>(*b->column(0));
    for (int64_t i = 0; i < column.length(); ++i) {
      out.push_back(column.IsNull(i) ? "null" : std::string(column.GetView(i)));
    }
  }
  return out;
}

TEST(AlgorithmWriteBackTest, RefusedResultsWriteNothing) {
  struct Case {
    std::string name;
    std::shared_ptr<arrow::RecordBatch> result;
    std::string value_column;
    std::string message;
  };
  const auto both = uuid_array({1, 2});
  // The value column decides the type demanded: score must be Float64 and community_id Int64, so
  // doubles are refused under community_id even when they hold whole numbers. Apart from the case
  // with its own note, each entry breaks a single rule, so its message cannot depend on the order
  // of the checks.
  const std::vector<Case> cases = {
      {"no node_uuid", batch({{"score", doubles({1.0, 2.0})}}), "score",
       "algorithm result \"node_uuid\" must be non-null FixedSizeBinary(16)"},
      {"null node_uuid", batch({{"node_uuid", uuid_array({1, std::nullopt})},
                                {"score", doubles({1.0, 2.0})}}),
       "score", "algorithm result \"node_uuid\" must be non-null FixedSizeBinary(16)"},
      {"no value column", batch({{"node_uuid", both}}), "score",
       "algorithm result is missing \"score\""},
      {"null score", batch({{"node_uuid", both}, {"score", doubles({1.0, std::nullopt})}}),
       "score", "algorithm result \"score\" must be non-null Float64"},
      {"Float64 communities", batch({{"node_uuid", both}, {"community_id", doubles({1, 2})}}),
       "community_id", "algorithm result \"community_id\" must be non-null Int64"},
      {"foreign node", batch({{"node_uuid", uuid_array({1, 9})}, {"score", doubles({1, 2})}}),
       "score", "algorithm result contains a node_uuid outside this graph"},
      {"duplicate node", batch({{"node_uuid", uuid_array({2, 2})}, {"score", doubles({1, 2})}}),
       "score", "algorithm result contains duplicate node_uuid rows"},
      // The outside node on the first row decides, though a later row repeats one.
      {"outside before duplicate",
       batch({{"node_uuid", uuid_array({9, 1, 1})}, {"score", doubles({1, 2, 3})}}), "score",
       "algorithm result contains a node_uuid outside this graph"},
      {"infinite score", batch({{"node_uuid", both}, {"score", doubles({1, INFINITY})}}),
       "score", "rank write_property values must be finite"},
      {"NaN score", batch({{"node_uuid", both}, {"score", doubles({NAN, 1})}}), "score",
       "rank write_property values must be finite"},
  };
  // One graph serves all cases, so a value stored by any of them would still be there for the
  // query after the loop.
  auto f = person_graph();
  for (const auto& c : cases) {
    const auto st = write_algorithm_node_property(f.engine, "Person", "pr", *c.result,
                                                  c.value_column);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), "KW_VALIDATION") << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // Several refused results also held a good row, such as 1.0 beside a null or a NaN. Both people
  // still reading null shows that a result is refused as a whole, with no row kept.
  EXPECT_EQ(stored_values(f.engine, "pr"), (std::vector<std::string>{"null", "null"}));
}

TEST(AlgorithmWriteBackTest, ValuesBecomeTheLabelsProperty) {
  auto f = person_graph();
  arrow::Int64Builder ids;
  // Node 1 gets 7 and node 2 gets 3; the query returns them in text order, as 3 and 7.
  ASSERT_TRUE(ids.AppendValues({7, 3}).ok());
  const auto communities =
      batch({{"node_uuid", uuid_array({1, 2})}, {"community_id", ids.Finish().ValueOrDie()}});
  ASSERT_TRUE(write_algorithm_node_property(f.engine, "Person", "cid", *communities,
                                            "community_id"));
  EXPECT_EQ(stored_values(f.engine, "cid"), (std::vector<std::string>{"3", "7"}));
  // The property is now Int64 data: a Float64 column under that name is refused.
  const auto scores = batch({{"node_uuid", uuid_array({1})}, {"score", doubles({0.5})}});
  const auto clash = write_algorithm_node_property(f.engine, "Person", "cid", *scores, "score");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "write_property \"cid\" collides with existing Int64 data");
  // The same table is accepted under a new name, so the refusal above came from the type already
  // stored for cid and not from the data.
  ASSERT_TRUE(write_algorithm_node_property(f.engine, "Person", "pr", *scores, "score"));
  EXPECT_EQ(stored_values(f.engine, "pr"), (std::vector<std::string>{"0.5", "null"}));
  const auto catalog = f.engine.lock_runtime_catalog();
  ASSERT_TRUE(catalog);
  // The query cannot prove that the property was registered, because an unknown property also
  // reads as null. The catalog lookup shows that the write recorded pr under the Person label.
  EXPECT_TRUE((*catalog)->find_property("pr", "Person").has_value());
}

// The assignments alone: values pass unchanged, and an empty graph map refuses every row.
TEST(AlgorithmWriteBackTest, AssignmentsCarryEachRowsValue) {
  // These are the ids that count as inside the graph; no engine is needed at this level.
  const std::set<std::array<uint8_t, 16>> graph = {node_uuid(1), node_uuid(2)};
  const auto uuids = uuid_array({1, 2});
  const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
  arrow::Int64Builder ids;
  // The largest int64 has no exact double, so a detour through floating point would change it. The
  // -1 shows that a negative community id is passed on as it is.
  ASSERT_TRUE(ids.AppendValues({-1, std::numeric_limits<int64_t>::max()}).ok());
  const auto communities = ids.Finish().ValueOrDie();
  auto cluster = build_write_back_assignments(WriteBackKind::kCluster, "cid", 2, fixed,
                                              *communities, graph);
  ASSERT_TRUE(cluster) << cluster.error().to_string();
  // Assignments are keyed by node id and then by property name, so here, unlike in the query
  // helper, each value is tied to its own node.
  EXPECT_EQ(cluster->at(node_uuid(1)).at("cid"), storage::PropertyValue::integer(-1));
  EXPECT_EQ(cluster->at(node_uuid(2)).at("cid"),
            storage::PropertyValue::integer(std::numeric_limits<int64_t>::max()));
  const auto scores = doubles({std::numeric_limits<double>::max(), 0.5});
  auto rank = build_write_back_assignments(WriteBackKind::kRank, "pr", 2, fixed, *scores, graph);
  ASSERT_TRUE(rank) << rank.error().to_string();
  EXPECT_EQ(rank->at(node_uuid(1)).at("pr"),
            storage::PropertyValue::floating(std::numeric_limits<double>::max()));
  // The row count is passed apart from the arrays, which still hold two rows. With a count of 0 no
  // row is looked up, so even an empty graph set gives an empty result; with a count of 2 the same
  // set refuses the rows.
  auto none = build_write_back_assignments(WriteBackKind::kRank, "pr", 0, fixed, *scores, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty_graph =
      build_write_back_assignments(WriteBackKind::kRank, "pr", 2, fixed, *scores, {});
  ASSERT_FALSE(empty_graph);
  EXPECT_EQ(empty_graph.error().message(),
            "algorithm result contains a node_uuid outside this graph");
}

}  // namespace
}  // namespace kw::api::algorithm_write_back_test
