/*
 * Checks how build_vector_projection fills a node projection's features from stored property
 * tables, and which error it gives when it cannot. Each case writes a graph of three nodes, stores
 * its rows as Parquet tables through write_table, and loads property "p" from those tables in
 * order. Accepted cases are compared with the expected numbers; refused ones by their exact
 * message. A last test covers a file that is not Parquet at all.
 */
#include "algorithms/projection/vector_projection.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "exec/graph_fixture.h"
#include "storage/properties/property_table.h"

namespace kw::algorithms::vector_projection_test {
namespace {

using exec::testing::TempDir;
using storage::PropertyValue;

// Items are stored as floating values even when whole, so doubles({5, 6}) and ints({5, 6}) are
// different stored lists. The conflict cases rely on that.
PropertyValue doubles(std::vector<double> values) {
  std::vector<PropertyValue> items;
  for (double v : values) items.push_back(PropertyValue::floating(v));
  return PropertyValue::list(std::move(items));
}

PropertyValue ints(std::vector<int64_t> values) {
  std::vector<PropertyValue> items;
  for (int64_t v : values) items.push_back(PropertyValue::integer(v));
  return PropertyValue::list(std::move(items));
}

// One stored row: node key (1..3 are in the graph, 9 is not) and its value of "p" (a null
// value leaves the cell null).
struct StoredRow {
  uint8_t node;
  PropertyValue p;
};

// properties/<stem>.parquet holding the rows in order, with the column types the store
// derives from the values.
void write_table(const std::filesystem::path& root, const std::string& stem,
                 const std::vector<StoredRow>& rows) {
  std::vector<storage::PropertyRow> property_rows;
  for (const auto& row : rows) {
    storage::PropertyRow r;
    r.uuid = exec::testing::node_uuid(row.node);
    // Gives every row a property, so a row whose p is null is still stored with something in it.
    r.properties.insert_or_assign("other", PropertyValue::integer(1));
    // A null is left out of the map, not inserted, and the cell stays null because the row has no
    // value for the column.
    if (!row.p.is_null()) r.properties.insert_or_assign("p", row.p);
    property_rows.push_back(std::move(r));
  }
  auto built = storage::build_node_property_table(stem, property_rows);
  ASSERT_TRUE(built) << built.error().to_string();
  auto table = arrow::Table::Make(built->schema, built->columns);
  std::filesystem::create_directories(root / "properties");
  auto out = arrow::io::FileOutputStream::Open((root / "properties" / (stem + ".parquet")).string())
                 .ValueOrDie();
  // store_schema embeds the Arrow schema in the file, so a reader gets back the column types the
  // table was built with and not ones inferred from the Parquet types.
  const auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // The 1024 is the most rows a row group may hold. The tables here have a handful of rows, so
  // each is written as a single group.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024,
                                         parquet::default_writer_properties(), arrow_properties)
                  .ok());
  // Closed and checked here, so that the file is complete before the projection reads it.
  ASSERT_TRUE(out->Close().ok());
}

// The number is appended as the last character of the UUID, so this holds for a single digit.
std::string node_text(int n) {
  return "node 10000000-0000-0000-0000-00000000000" + std::to_string(n);
}

TEST(VectorProjectionTest, StoredFormsChecksAndConflicts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^53, or 9007199254740992, is the bound up to which every integer has an exact double. The
  // next integer, 2^53 + 1, would round back to 2^53, which is why it must be refused and not
  // converted.
  const int64_t exact = int64_t{1} << 53;
  struct Case {
    std::string name;
    std::vector<std::vector<StoredRow>> tables;  // stored as tables "a", "b", ...
    // One row per node position, in the order of node keys 1, 2, 3.
    std::vector<std::vector<double>> features;   // when accepted
    std::string error;                           // empty: accepted
  };
  // Within one table the last non-null row of a node counts; across tables a repeated node must
  // hold an equal list. The refused cases also fix which fault is named when there are several. A
  // conflict between tables comes before a missing vector, the lowest node is named, and a bad
  // element comes before a wrong dimension: {nan} is refused for its value although it also has
  // one item where two are expected.
  const std::vector<Case> cases = {
      {"float lists",
       {{{1, doubles({1.5, -0.0})}, {2, doubles({2, 3})}, {3, doubles({-4, 5e-324})}}},
       {{1.5, -0.0}, {2, 3}, {-4, 5e-324}},
       ""},
      {"integer lists at the exact bound",
       {{{1, ints({exact, -exact})}, {2, ints({0, 1})}, {3, ints({7, 8})}}},
       {{9007199254740992.0, -9007199254740992.0}, {0, 1}, {7, 8}},
       ""},
      {"mixed integers and floats in one list",
       {{{1, PropertyValue::list({PropertyValue::integer(1), PropertyValue::floating(2.5)})},
         {2, ints({3, 4})},
         {3, doubles({5, 6})}}},
       {{1, 2.5}, {3, 4}, {5, 6}},
       ""},
      {"later row of a node wins, a later null keeps the value",
       {{{1, doubles({9, 9})}, {2, doubles({2, 2})}, {3, doubles({3, 3})}, {1, doubles({1, 1})},
         {3, PropertyValue::null()}}},
       {{1, 1}, {2, 2}, {3, 3}},
       ""},
      {"nodes outside the projection are ignored",
       {{{9, PropertyValue::string("x")}, {1, ints({1})}, {2, ints({2})}, {3, ints({3})}}},
       {{1}, {2}, {3}},
       ""},
      {"split over tables, equal where repeated",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}},
        {{2, ints({3, 4})}, {3, doubles({5, 6})}, {9, PropertyValue::string("x")}}},
       {{1, 2}, {3, 4}, {5, 6}},
       ""},
      {"equal list in a mixed-type column of another table",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}, {3, ints({5, 6})}},
        {{1, ints({1, 2})}, {9, PropertyValue::string("x")}}},
       {{1, 2}, {3, 4}, {5, 6}},
       ""},
      {"missing",
       {{{1, ints({1})}, {3, ints({3})}}},
       {},
       node_text(2) + " is missing vector property p"},
      {"missing before a later node's fault",
       {{{2, PropertyValue::string("x")}, {3, ints({3})}}},
       {},
       node_text(1) + " is missing vector property p"},
      {"not a list",
       {{{1, ints({1})}, {2, PropertyValue::floating(1.0)}, {3, ints({3})}}},
       {},
       node_text(2) + " vector property p must be a numeric list"},
      {"empty",
       {{{1, PropertyValue::list({})}, {2, ints({1})}, {3, ints({3})}}},
       {},
       node_text(1) + " vector property p must not be empty"},
      {"text element",
       {{{1, ints({1})}, {2, PropertyValue::list({PropertyValue::string("x")})}, {3, ints({3})}}},
       {},
       node_text(2) + " vector property p must contain only finite numeric values"},
      {"NaN",
       {{{1, doubles({1, nan})}, {2, doubles({1, 2})}, {3, doubles({1, 2})}}},
       {},
       node_text(1) + " vector property p must contain only finite numeric values"},
      {"infinity",
       {{{1, doubles({1, 2})}, {2, doubles({-inf, 2})}, {3, doubles({1, 2})}}},
       {},
       node_text(2) + " vector property p must contain only finite numeric values"},
      {"integer beyond the exact bound",
       {{{1, ints({1, 2})}, {2, ints({1, 2})}, {3, ints({exact + 1, 2})}}},
       {},
       node_text(3) + " vector property p must contain only finite numeric values"},
      {"null element",
       {{{1, ints({1, 2})},
         {2, PropertyValue::list({PropertyValue::integer(1), PropertyValue::null()})},
         {3, ints({1, 2})}}},
       {},
       node_text(2) + " vector property p must contain only finite numeric values"},
      {"value fault before dimension",
       {{{1, ints({1, 2})}, {2, doubles({nan})}, {3, ints({1, 2})}}},
       {},
       node_text(2) + " vector property p must contain only finite numeric values"},
      {"dimension",
       {{{1, ints({1, 2})}, {2, ints({1, 2})}, {3, ints({1, 2, 3})}}},
       {},
       node_text(3) + " vector property p has dimension 3; expected 2"},
      {"conflicting values across tables",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}, {3, ints({5, 6})}}, {{2, ints({3, 5})}}},
       {},
       node_text(2) + " has conflicting vector property p"},
      {"integer and float lists of equal numbers conflict",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}, {3, ints({5, 6})}}, {{3, doubles({5, 6})}}},
       {},
       node_text(3) + " has conflicting vector property p"},
      {"lists of different lengths conflict",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}, {3, ints({5, 6})}}, {{1, ints({1, 2, 3})}}},
       {},
       node_text(1) + " has conflicting vector property p"},
      {"lowest conflicting node reported",
       {{{1, ints({1})}, {2, ints({2})}, {3, ints({3})}}, {{3, ints({4})}, {2, ints({5})}}},
       {},
       node_text(2) + " has conflicting vector property p"},
      {"conflict before a missing vector",
       {{{2, ints({3, 4})}, {3, ints({5, 6})}}, {{3, ints({5, 7})}}},
       {},
       node_text(3) + " has conflicting vector property p"},
      {"conflict against a mixed-type column",
       {{{1, ints({1, 2})}, {2, ints({3, 4})}, {3, ints({5, 6})}},
        {{1, ints({1, 3})}, {9, PropertyValue::string("x")}}},
       {},
       node_text(1) + " has conflicting vector property p"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so a table "b" left by one case cannot be read by another.
    TempDir dir;
    exec::testing::write_graph(dir.path(), 3, {});
    auto projection = build_node_projection(dir.path(), std::nullopt);
    ASSERT_TRUE(projection) << c.name;
    std::vector<std::string> stems;
    for (size_t t = 0; t < c.tables.size(); ++t) {
      // The stem is the table's index as a letter: 0 gives "a" and 1 gives "b". The stems are
      // passed on in that order.
      stems.push_back(std::string(1, static_cast<char>('a' + t)));
      write_table(dir.path(), stems.back(), c.tables[t]);
    }
    // Works on the projection in place and returns a status, so the features are read from the
    // same object afterwards.
    const auto st = build_vector_projection(*projection, dir.path(), stems, "p");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().to_string();
      // Both sizes are asserted before indexing, as a short result would otherwise be read past
      // its end.
      ASSERT_EQ(projection->features.size(), c.features.size()) << c.name;
      for (size_t p = 0; p < c.features.size(); ++p) {
        ASSERT_EQ(projection->features[p].size(), c.features[p].size()) << c.name;
        for (size_t i = 0; i < c.features[p].size(); ++i) {
          // Bit for bit, so a lost sign of zero or a rounded subnormal shows.
          EXPECT_EQ(std::bit_cast<uint64_t>(projection->features[p][i]),
                    std::bit_cast<uint64_t>(c.features[p][i]))
              << c.name << " row " << p << " item " << i;
        }
      }
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // A refusal must leave no rows behind, including those of nodes whose vectors were fine
      // before the fault was met.
      EXPECT_TRUE(projection->features.empty()) << c.name;
    }
  }
}

TEST(VectorProjectionTest, UnreadableTableFailsAsExecution) {
  TempDir dir;
  exec::testing::write_graph(dir.path(), 2, {});
  auto projection = build_node_projection(dir.path(), std::nullopt);
  ASSERT_TRUE(projection);
  std::filesystem::create_directories(dir.path() / "properties");
  {
    // The inner scope closes the stream, so the text is in the file before the projection tries to
    // open it.
    std::ofstream bad(dir.path() / "properties" / "a.parquet");
    bad << "not a parquet file";
  }
  const auto st = build_vector_projection(*projection, dir.path(), {"a"}, "p");
  ASSERT_FALSE(st);
  // The kind is checked and not the message: a table that cannot be read has to be reported as an
  // execution error, whatever the reader's wording.
  EXPECT_EQ(st.error().kind(), KwError::Kind::kExecution);
}

}  // namespace
}  // namespace kw::algorithms::vector_projection_test
