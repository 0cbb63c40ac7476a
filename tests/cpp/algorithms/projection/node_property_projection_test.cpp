/*
 * Writes two-node graphs to temporary directories, builds a node projection from each, and checks
 * what the vector, numeric and partition readers give for property "p", failures included.
 * `projected` returns the projection, and the readers then take it together with the same
 * directory, which must therefore still exist when they run. `write_rows` adds property tables to
 * that directory after the projection is built, so that one node can have several stored values.
 * Failures are compared by their whole message, so rewording an error breaks these tests.
 */
#include "algorithms/projection/node_property_projection.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "algorithms/projection/vector_projection.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::node_property_projection_test {
namespace {

using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

PropertyValue ints(std::vector<int64_t> values) {
  std::vector<PropertyValue> items;
  for (int64_t v : values) items.push_back(PropertyValue::integer(v));
  return PropertyValue::list(std::move(items));
}

// Two nodes with the given values of property "p" (absent when null()).
AlgorithmProjection projected(const std::filesystem::path& root, PropertyValue first,
                              PropertyValue second) {
  std::vector<NodeSpec> specs(2);
  for (size_t i = 0; i < 2; ++i) {
    const PropertyValue& v = i == 0 ? first : second;
    // Both nodes carry this second property, so a node whose "p" is left out still has something
    // stored.
    specs[i].properties.emplace("other", PropertyValue::integer(1));
    // Null is turned into a missing entry rather than passed on as a value. Index i becomes the
    // node whose UUID ends in i + 1, which is the one the error messages name.
    if (!std::holds_alternative<storage::NullValue>(v.value)) specs[i].properties.emplace("p", v);
  }
  write_graph(root, 2, {}, false, specs);
  auto p = build_node_projection(root, std::nullopt);
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(NodePropertyProjectionTest, Vectors) {
  struct Case {
    std::string name;
    PropertyValue first;
    PropertyValue second;
    std::string error;  // empty: accepted
  };
  // Node 1 sets the expected dimension: with {1, 2} and then {1}, node 2 is the one refused, with
  // dimension 1 against 2. In the "missing" case node 1 is valid and the failure comes from node
  // 2.
  const std::vector<Case> cases = {
      {"integer lists", ints({1, 2, 3}), ints({4, 5, 6}), ""},
      {"missing", ints({1}), PropertyValue::null(),
       "node 10000000-0000-0000-0000-000000000002 is missing vector property p"},
      {"not a list", ints({1}), PropertyValue::floating(1.0),
       "node 10000000-0000-0000-0000-000000000002 vector property p must be a numeric list"},
      {"empty", PropertyValue::list({}), ints({1}),
       "node 10000000-0000-0000-0000-000000000001 vector property p must not be empty"},
      {"text element", PropertyValue::list({PropertyValue::string("x")}), ints({1}),
       "node 10000000-0000-0000-0000-000000000001 vector property p must contain only finite "
       "numeric values"},
      {"dimensions differ", ints({1, 2}), ints({1}),
       "node 10000000-0000-0000-0000-000000000002 vector property p has dimension 1; expected 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto p = projected(dir.path(), c.first, c.second);
    const auto st = build_vector_projection(p, dir.path(), {"_untyped"}, "p");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().to_string();
      // Features follow node order, and the stored integers come back as doubles.
      EXPECT_EQ(p.features, (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // A failed build must leave no partial result, even when node 1's vector was acceptable.
      EXPECT_TRUE(p.features.empty());
    }
  }
  // One node over the limit of 4096, with a path that does not exist. Getting the limit message
  // rather than a file error shows that the count is checked before storage is needed.
  AlgorithmProjection big;
  big.nodes.resize(kMaxVectorNodes + 1);
  const auto refused = build_vector_projection(big, "/nonexistent", {"_untyped"}, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vector clustering selects 4097 nodes; limit is 4096");
}

TEST(NodePropertyProjectionTest, NumbersAndPartitions) {
  TempDir dir;
  // One integer and one floating value in the same property; both are read as doubles, under the
  // keys 1 and 2 rather than 0 and 1.
  auto p = projected(dir.path(), PropertyValue::integer(7), PropertyValue::floating(-2.5));
  const auto numbers = read_numeric_node_property(p, dir.path(), "p");
  ASSERT_TRUE(numbers) << numbers.error().to_string();
  EXPECT_EQ(numbers->at(1), 7.0);
  EXPECT_EQ(numbers->at(2), -2.5);
  // Neither node has this property, and the error names the first.
  EXPECT_EQ(read_numeric_node_property(p, dir.path(), "absent").error().message(),
            "node 10000000-0000-0000-0000-000000000001 is missing property absent");

  TempDir parts;
  // Integers and strings may be mixed in a partition property: the integer becomes its decimal
  // text, "-3", and the string is kept as it is.
  auto q = projected(parts.path(), PropertyValue::integer(-3), PropertyValue::string("b"));
  const auto labels = read_partition_node_property(q, parts.path(), "p");
  ASSERT_TRUE(labels) << labels.error().to_string();
  EXPECT_EQ(labels->begin()->second, "-3");
  EXPECT_EQ(std::next(labels->begin())->second, "b");

  TempDir flags;
  // A boolean is refused even though the other node's value is a valid string.
  auto r = projected(flags.path(), PropertyValue::boolean(true), PropertyValue::string("b"));
  EXPECT_EQ(read_partition_node_property(r, flags.path(), "p").error().message(),
            "selected node 10000000-0000-0000-0000-000000000001 has unsupported partition type "
            "non-string/non-integer");
}

// One stored row of a hand-written property table: node key (1 or 2 are selected, 9 is not)
// and its value of "p" (nullopt: a null cell).
struct StoredRow {
  uint8_t node;
  // For an integer table this must be decimal text, since `write_rows` parses it with std::stoll.
  std::optional<std::string> text;
};

// properties/<stem>.parquet with the rows in order, "p" as text, or as integers when
// `integers`; the node keys in a column named `uuid_column`.
void write_rows(const std::filesystem::path& root, const std::string& stem,
                const std::vector<StoredRow>& rows, bool integers = false,
                const std::string& uuid_column = "node_uuid") {
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::StringBuilder texts;
  arrow::Int64Builder numbers;
  for (const auto& row : rows) {
    // The ASSERT macros return without a value, so this helper has to stay void.
    ASSERT_TRUE(uuids.Append(exec::testing::node_uuid(row.node).data()).ok());
    if (!row.text) {
      ASSERT_TRUE(integers ? numbers.AppendNull().ok() : texts.AppendNull().ok());
    } else {
      ASSERT_TRUE(integers ? numbers.Append(std::stoll(*row.text)).ok()
                           : texts.Append(*row.text).ok());
    }
  }
  // Node keys are declared non-nullable, while "p" keeps the nullable default that the null cells
  // need.
  auto schema = arrow::schema({arrow::field(uuid_column, arrow::fixed_size_binary(16), false),
                               arrow::field("p", integers ? arrow::int64() : arrow::utf8())});
  auto table = arrow::Table::Make(schema, {uuids.Finish().ValueOrDie(),
                                           integers ? numbers.Finish().ValueOrDie()
                                                    : texts.Finish().ValueOrDie()});
  std::filesystem::create_directories(root / "properties");
  auto out = arrow::io::FileOutputStream::Open((root / "properties" / (stem + ".parquet")).string())
                 .ValueOrDie();
  // Keeps the Arrow schema in the file's metadata, so that a reader can restore the Arrow column
  // types.
  const auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // Row groups hold at most 2 rows, so a three-row table is split 2 + 1 and its last row is read
  // from a second group. The cases where a later row wins depend on that row being applied across
  // the boundary.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2,
                                         parquet::default_writer_properties(), arrow_properties)
                  .ok());
  ASSERT_TRUE(out->Close().ok());
}

TEST(NodePropertyProjectionTest, PartitionAcrossTablesAndRows) {
  struct Table {
    std::string stem;
    std::vector<StoredRow> rows;
    bool integers = false;
    std::string uuid_column = "node_uuid";
  };
  struct Case {
    std::string name;
    std::vector<Table> tables;  // beside the fixture's own table, where node 2 has "x"
    std::string expected;  // the labels of nodes 1 and 2, or the failure
  };
  // Within one table the last non-null value of a node wins; between tables the values must be
  // equal. In the first case node 1 takes "a", the row of node 9 is skipped, "b" replaces "a", and
  // node 2 keeps "x", giving "b x". With "extra" and "more", node 2's clash ("y" against "x") is
  // stored before node 1's ("c" against "a"), yet node 1 is reported.
  const std::vector<Case> cases = {
      {"a later row of one table wins", {{"extra", {{1, "a"}, {9, "z"}, {1, "b"}}}}, "b x"},
      {"a null cell does not clear a value", {{"extra", {{1, "a"}, {1, std::nullopt}}}}, "a x"},
      {"an equal value in a second table", {{"extra", {{1, "a"}, {2, "x"}}}}, "a x"},
      {"rows in another order than the nodes", {{"extra", {{2, "x"}, {9, "z"}, {1, "a"}}}}, "a x"},
      {"a conflict met out of order", {{"extra", {{9, "z"}, {2, "y"}, {1, "a"}}}},
       "node 10000000-0000-0000-0000-000000000002 has conflicting partition property p"},
      {"integers as text", {{"extra", {{1, "-7"}}, true}}, "-7 x"},
      // Rows stored at the nodes' own positions are written in ranges; any other row sends the
      // table down the row-by-row course.
      {"integers at the nodes' own rows", {{"A", {{1, "4"}, {2, std::nullopt}}, true}}, "4 x"},
      {"integers at own rows conflict later", {{"extra", {{1, "4"}, {2, "5"}}, true}},
       "node 10000000-0000-0000-0000-000000000002 has conflicting partition property p"},
      {"a later integer row of one table wins", {{"extra", {{1, "4"}, {9, "1"}, {1, "6"}}, true}},
       "6 x"},
      {"a conflicting value in a second table", {{"extra", {{1, "a"}, {2, "y"}}}},
       "node 10000000-0000-0000-0000-000000000002 has conflicting partition property p"},
      {"the first conflict in UUID order",
       {{"extra", {{1, "a"}}}, {"more", {{2, "y"}, {1, "c"}}}},
       "node 10000000-0000-0000-0000-000000000001 has conflicting partition property p"},
      {"only unselected rows", {{"extra", {{9, "z"}}}},
       "selected node 10000000-0000-0000-0000-000000000001 is missing a partition value"},
      // "A" is read before the fixture's table.
      {"a first table without selected rows", {{"A", {{9, "z"}}}, {"extra", {{1, "a"}}}}, "a x"},
      {"the first table read conflicts with a later one", {{"A", {{1, "a"}, {2, "y"}}}},
       "node 10000000-0000-0000-0000-000000000002 has conflicting partition property p"},
      {"a table without the node UUID column", {{"extra", {{1, "a"}}, false, "id"}},
       "property file missing node_uuid column"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Node 1 starts without a value, so its label can come only from the added tables. Node 2
    // already has "x", so a different value for it there is a conflict.
    auto projection = projected(dir.path(), PropertyValue::null(), PropertyValue::string("x"));
    for (const auto& table : c.tables) {
      write_rows(dir.path(), table.stem, table.rows, table.integers, table.uuid_column);
    }
    // Both readers get the same input and must agree, either on the labels or on the error text.
    const auto column = read_partition_column(projection, dir.path(), "p");
    const auto map = read_partition_node_property(projection, dir.path(), "p");
    std::string got;
    if (!column) {
      got = column.error().message();
      ASSERT_FALSE(map) << c.name;
      EXPECT_EQ(map.error().message(), got) << c.name;
    } else {
      // Rows of the unselected node 9 must add no label; the size is asserted before the two
      // labels are indexed.
      ASSERT_EQ(column->labels.size(), 2u) << c.name;
      got = column->labels[0] + " " + column->labels[1];
      ASSERT_TRUE(map) << c.name;
      // The map is walked in its own order, which has to match the node order of the column.
      EXPECT_EQ(map->begin()->second + " " + std::next(map->begin())->second, got) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kw::algorithms::node_property_projection_test
