/*
 * Writes small node property tables to Parquet in a temporary workspace and checks that reading
 * one property's column gives the same values, or the same error, as reading the whole table. The
 * rows go through the real table builder, which keeps repeated nodes, so both readers have to
 * settle duplicates themselves. A workspace without a table is checked last.
 */
#include <algorithm>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_reads.h"
#include "storage/temp_dir.h"

namespace kw::storage::property_column_read_test {
namespace fs = std::filesystem;
namespace {

// Node 1 starts with byte 199 and node 2 with 198, so node 2 sorts first although its row comes
// later. A reader that relied on sorted identities would be caught.
EntityUuid node(uint8_t n) {
  EntityUuid u{};
  u[0] = static_cast<uint8_t>(200 - n);  // table order is not UUID order
  u[15] = n;
  return u;
}

// Without a score the property is left out of the row; it turns into a null cell when another row
// gives the table a score column.
PropertyRow row(uint8_t n, std::optional<int64_t> score, std::string title = "t") {
  PropertyRow r;
  r.uuid = node(n);
  if (score) r.properties.insert_or_assign("score", PropertyValue(*score));
  r.properties.insert_or_assign("title", PropertyValue(std::move(title)));
  return r;
}

// A failed emplace means that the column read returned a node twice, which a plain conversion to a
// map would hide.
std::map<EntityUuid, PropertyValue> as_map(std::vector<std::pair<EntityUuid, PropertyValue>> v) {
  std::map<EntityUuid, PropertyValue> out;
  for (auto& [uuid, value] : v) EXPECT_TRUE(out.emplace(uuid, std::move(value)).second);
  return out;
}

// Reading the property's column alone gives each node's value as the whole-table read does,
// including tables that list a node more than once (a later value wins, a later null does not
// clear it).
TEST(PropertyColumnReadTest, MatchesTheWholeTableRead) {
  struct Case {
    std::string name;
    std::vector<PropertyRow> rows;
    std::string property;
  };
  // In the second case node 1 has 10, 11 and 12 and must read as 12; in the third it has 10 and
  // then null and must stay 10. The last two cases fix no outcome of their own, only that both
  // readers agree.
  const Case cases[] = {
      {"one row per node", {row(1, 10), row(2, std::nullopt), row(3, 30)}, "score"},
      {"a later value wins", {row(1, 10), row(2, 20), row(1, 11), row(1, 12)}, "score"},
      {"a later null keeps the value", {row(1, 10), row(1, std::nullopt), row(2, 20)}, "score"},
      {"a string column", {row(1, 1, "a"), row(2, 2, "b"), row(1, 3, "c")}, "title"},
      {"no such column", {row(1, 10)}, "missing"},
      {"the identity column", {row(1, 10)}, "node_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path workspace = dir.path();
    auto table = build_node_property_table("Doc", c.rows);
    ASSERT_TRUE(table) << table.error().to_string();
    auto path = node_property_table_path(workspace, "Doc");
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    const auto batch = arrow::RecordBatch::Make(
        table->schema, static_cast<int64_t>(c.rows.size()), table->columns);
    ASSERT_TRUE(write_parquet_file(*path, table->schema, {&batch, 1}, 0));
    const auto whole = load_node_property_values(workspace, "Doc", c.property);
    const auto column = load_node_property_column(workspace, "Doc", c.property);
    ASSERT_EQ(whole.has_value(), column.has_value());
    if (!whole) {
      // When both reads fail, their full error texts must match too, so a caller sees no
      // difference between them.
      EXPECT_EQ(whole.error().to_string(), column.error().to_string());
      continue;
    }
    EXPECT_EQ(as_map(*column), *whole);
  }
  // No table at all holds no values.
  testing::TempDir empty;
  // A missing table file counts as success with an empty result, not as an error.
  const auto none = load_node_property_column(empty.path(), "Doc", "score");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kw::storage::property_column_read_test
