/*
 * Exercises adding, replacing and removing property values in the Parquet table kept for one name.
 * Most tests write a table straight to its committed place with store_rows, then call the merge,
 * remove or rewrite functions, which leave their result in a StagedList. staged_rows reads through
 * that list, while the load functions see just the committed files, so a test can compare the
 * pending state with the stored one. Only commit_staged_files turns the first into the second. The
 * last test joins record batches in memory and needs no directory.
 */
#include "storage/properties/property_updates.h"

#include <fstream>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_reads.h"
#include "storage/properties/property_table.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::property_updates_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Writes rows as the committed node table "Person", duplicates kept as given.
void store_rows(const fs::path& root, const std::vector<PropertyRow>& rows) {
  // A failed ASSERT returns from this helper alone; the calling test records the failure but
  // carries on.
  auto table = build_node_property_table("Person", rows);
  ASSERT_TRUE(table.has_value());
  fs::create_directories(root / "properties");
  // The row count comes from the first column, so the table built above must have at least one
  // column.
  const auto batch =
      arrow::RecordBatch::Make(table->schema, table->columns.front()->length(), table->columns);
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch};
  const fs::path path = root / "properties" / "Person.parquet";
  ASSERT_TRUE(write_parquet_file(path, table->schema, batches, 0));
}

// Gives the table as a later step of the same write would find it, with the staged version taking
// the place of the committed one. EXPECT is used because ASSERT can only return from a function
// without a result.
std::vector<PropertyRow> staged_rows(const StagedList& staged, const fs::path& root) {
  auto batches = read_property_table(staged, *node_property_table_path(root, "Person"));
  EXPECT_TRUE(batches.has_value());
  auto rows = decode_node_property_rows(*batches);
  EXPECT_TRUE(rows.has_value());
  return *rows;
}

// Updates held in no order give the table the ordered ones give: stored rows updated where
// they stand, new entities appended in identity order.
TEST(PropertyUpdatesTest, UnorderedUpdatesEqualOrderedOnes) {
  TempDir dir;
  const fs::path& root = dir.path();
  // Entity 4 is stored before entity 2 on purpose: if the merge sorted the stored rows, the order
  // checked at the end would differ.
  store_rows(root, {{uuid_of(4), {{"a", int_v(4)}}}, {uuid_of(2), {{"a", int_v(2)}}}});
  // Entity 2 is already stored, 9, 7 and 1 are new, and 5 brings no values. An entity without
  // values is neither counted nor given a row, so both merges report 4, not 5.
  const PropertyUpdateSet ordered = {{uuid_of(9), {{"a", int_v(9)}}},
                                     {uuid_of(2), {{"b", str_v("y")}}},
                                     {uuid_of(7), {{"c", bool_v(false)}}},
                                     {uuid_of(1), {{"a", int_v(1)}}},
                                     {uuid_of(5), {}}};
  PropertyUpdateIndex unordered;
  for (const auto& [uuid, values] : ordered) unordered.emplace(uuid, values);
  StagedList by_map, by_index;
  auto a = merge_node_property_updates(by_map, root, "Person", ordered);
  auto b = merge_node_property_index(by_index, root, "Person", unordered);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, 4u);
  EXPECT_EQ(*b, 4u);
  const auto rows = staged_rows(by_map, root);
  EXPECT_EQ(staged_rows(by_index, root), rows);
  // The number given to uuid_of shows up in byte 15, which makes the row order easy to read: 4 and
  // 2 stay where they were stored, then the new ones follow as 1, 7, 9.
  std::vector<uint8_t> order;
  for (const auto& row : rows) order.push_back(row.uuid[15]);
  EXPECT_EQ(order, (std::vector<uint8_t>{4, 2, 1, 7, 9}));
}

// One staged list runs through the whole test, and each call builds on what the call before it
// staged. The steps therefore cannot be reordered: the removal, for example, works on the table
// that already has entity 3 from the merge.
TEST(PropertyUpdatesTest, MergesAndRemovals) {
  TempDir dir;
  const fs::path& root = dir.path();
  store_rows(root, {{uuid_of(1), {{"a", int_v(1)}, {"b", str_v("x")}}},
                    {uuid_of(2), {{"a", int_v(5)}}}});
  StagedList staged;
  // Entity 1 has a replaced and keeps b, entity 2 gets an empty update and stays as it was, and
  // entity 3 is new. The count is 2, for the entities that brought at least one value.
  auto merged = merge_node_property_updates(
      staged, root, "Person",
      {{uuid_of(1), {{"a", int_v(2)}}}, {uuid_of(2), {}}, {uuid_of(3), {{"c", bool_v(true)}}}});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, 2u);
  EXPECT_EQ(staged_rows(staged, root),
            (std::vector<PropertyRow>{{uuid_of(1), {{"a", int_v(2)}, {"b", str_v("x")}}},
                                      {uuid_of(2), {{"a", int_v(5)}}},
                                      {uuid_of(3), {{"c", bool_v(true)}}}}));
  // The committed table is untouched until the write commits.
  EXPECT_EQ(load_entity_properties(root, "Person", uuid_of(1), false)->at("a"), int_v(1));

  // The result lists what was really taken away, not what was asked for. Entity 9 has no row and
  // entity 2 names no keys, so just the two pairs of entity 1 come back.
  auto removed = remove_node_property_keys(
      staged, root, "Person", {{uuid_of(1), {"a", "b"}}, {uuid_of(9), {"a"}}, {uuid_of(2), {}}});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (RemovedPropertyValues{{uuid_of(1), "a"}, {uuid_of(1), "b"}}));
  // Staging the same table a second time replaces its entry; two entries for one table would show
  // as 2 here.
  EXPECT_EQ(staged.entries().size(), 1u);
  // Names no row holds remove nothing.
  auto none = remove_node_property_keys(staged, root, "Person",
                                        {{uuid_of(1), {"a"}}, {uuid_of(2), {"never_set"}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const auto rows = staged_rows(staged, root);
  // Entity 1 has lost its last property but keeps its row, so the positions of the other rows do
  // not shift.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].properties.empty());

  // Merging a null is a way to clear a value: the key is absent when read back, not present with a
  // null. Index 1 below is entity 2, the second stored row.
  auto nulled = merge_node_property_updates(staged, root, "Person",
                                            {{uuid_of(2), {{"a", PropertyValue()}}}});
  ASSERT_TRUE(nulled.has_value());
  EXPECT_FALSE(staged_rows(staged, root)[1].properties.contains("a"));

  // The list is moved away here and must not be read afterwards. The load that follows sees the
  // committed file, where entity 1 has an empty row and so gives an empty map, not an error.
  ASSERT_TRUE(commit_staged_files(std::move(staged)));
  EXPECT_TRUE(load_entity_properties(root, "Person", uuid_of(1), false)->empty());
}

// One rebuild gives what a merge and then a removal give, and a table that neither gains nor
// loses a value is left unstaged.
TEST(PropertyUpdatesTest, OneRewriteMergesAndRemoves) {
  struct Case {
    std::string name;
    PropertyUpdateSet updates;
    PropertyRemovalSet removals;
    // Counts the entities given values, not the removals. "removals alone" changes the table and
    // still gives 0, so a count of 0 does not mean that nothing was staged.
    size_t count;
    std::optional<std::vector<PropertyRow>> staged;  // none: nothing staged
  };
  // In the first case entity 1 takes a = 2 and keeps b, entity 2 loses its only value but keeps an
  // empty row, and entity 3 is appended last although its update is listed first. The two final
  // cases change no value, one because nobody holds the named keys and one because nothing is
  // asked.
  const std::vector<Case> cases = {
      {"values and removals",
       {{uuid_of(3), {{"c", bool_v(true)}}}, {uuid_of(1), {{"a", int_v(2)}}}},
       {{uuid_of(2), {"a"}}},
       2,
       std::vector<PropertyRow>{{uuid_of(1), {{"a", int_v(2)}, {"b", str_v("x")}}},
                                {uuid_of(2), {}},
                                {uuid_of(3), {{"c", bool_v(true)}}}}},
      {"removals alone",
       {},
       {{uuid_of(1), {"b"}}, {uuid_of(9), {"a"}}},
       0,
       std::vector<PropertyRow>{{uuid_of(1), {{"a", int_v(1)}}}, {uuid_of(2), {{"a", int_v(5)}}}}},
      {"removals of names no row holds", {}, {{uuid_of(2), {"b"}}, {uuid_of(9), {"a"}}}, 0, {}},
      {"nothing", {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the table of one case from being read by the next.
    TempDir dir;
    const fs::path& root = dir.path();
    store_rows(root, {{uuid_of(1), {{"a", int_v(1)}, {"b", str_v("x")}}},
                      {uuid_of(2), {{"a", int_v(5)}}}});
    StagedList staged;
    auto count = rewrite_node_property_table(staged, root, "Person", c.updates, c.removals);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, c.count);
    if (!c.staged) {
      EXPECT_TRUE(staged.empty());
      continue;
    }
    EXPECT_EQ(staged.entries().size(), 1u);
    EXPECT_EQ(staged_rows(staged, root), *c.staged);
  }
}

TEST(PropertyUpdatesTest, AbsentTablesAndRefusedInputs) {
  TempDir dir;
  const fs::path& root = dir.path();
  StagedList staged;
  // With no table on disk, an update without values and a removal both succeed and stage nothing,
  // so neither brings an empty table into being.
  EXPECT_EQ(*merge_node_property_updates(staged, root, "Person", {{uuid_of(1), {}}}), 0u);
  EXPECT_TRUE(staged.empty());
  EXPECT_TRUE(remove_edge_property_keys(staged, root, "KNOWS", {{uuid_of(1), {"a"}}})->empty());
  EXPECT_TRUE(staged.empty());

  // The name becomes a file name under properties, so an empty name, the two dot names and names
  // with either kind of slash are refused with an error. The check for an empty staged list
  // further down also covers these calls.
  for (const std::string name : {"", ".", "..", "a/b", "a\\b"}) {
    const auto refused =
        merge_node_property_updates(staged, root, name, {{uuid_of(1), {{"a", int_v(1)}}}});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().code(), "KW_IO");
  }
  // One value that cannot be stored fails the whole update, and the message names the property,
  // not the entity.
  const auto map_value = merge_edge_property_updates(
      staged, root, "KNOWS", {{uuid_of(1), {{"m", PropertyValue(MapValue{})}}}});
  ASSERT_FALSE(map_value.has_value());
  EXPECT_EQ(map_value.error().message(), "property `m` cannot store map values");
  EXPECT_TRUE(staged.empty());

  // A file that exists but is not Parquet must be reported as an error by merges and loads alike,
  // whereas a table that does not exist reads as empty. Confusing the two would make a damaged
  // table look like one without properties.
  fs::create_directories(root / "properties");
  std::ofstream(root / "properties" / "Person.parquet") << "garbage";
  const PropertyUpdateSet one = {{uuid_of(1), {{"a", int_v(1)}}}};
  EXPECT_FALSE(merge_node_property_updates(staged, root, "Person", one).has_value());
  EXPECT_FALSE(load_node_property_map(root, "Person").has_value());
  EXPECT_FALSE(load_entity_properties(root, "Person", uuid_of(1), false).has_value());
  EXPECT_TRUE(load_node_property_map(root, "Absent")->empty());
  EXPECT_FALSE(load_node_property_values(root, "Person", "a").has_value());
  EXPECT_TRUE(load_node_property_values(root, "Absent", "a")->empty());
}

// Tables written with several rows for one entity read as one row everywhere, and an update
// lands on that one row.
TEST(PropertyUpdatesTest, DuplicateRowsReadAndUpdateAsOne) {
  TempDir dir;
  const fs::path& root = dir.path();
  // Entity 1 has two rows with another entity between them. The later row wins for a, giving 2,
  // while b appears only in the earlier row and is kept, so the merged row is a = 2, b = 1.
  store_rows(root, {{uuid_of(1), {{"a", int_v(1)}, {"b", int_v(1)}}},
                    {uuid_of(2), {{"a", int_v(7)}}},
                    {uuid_of(1), {{"a", int_v(2)}}}});
  const PropertyMap expected = {{"a", int_v(2)}, {"b", int_v(1)}};
  EXPECT_EQ(*load_entity_properties(root, "Person", uuid_of(1), false), expected);
  EXPECT_EQ(load_node_property_map(root, "Person")->at(uuid_of(1)), expected);
  EXPECT_EQ(*load_entity_property_names(root, "Person", uuid_of(1), false),
            (std::set<std::string, std::less<>>{"a", "b"}));
  // One column read alone agrees with the whole-row read.
  EXPECT_EQ(*load_node_property_values(root, "Person", "a"),
            (std::map<EntityUuid, PropertyValue>{{uuid_of(1), int_v(2)}, {uuid_of(2), int_v(7)}}));
  EXPECT_EQ(*load_node_property_values(root, "Person", "b"),
            (std::map<EntityUuid, PropertyValue>{{uuid_of(1), int_v(1)}}));
  // A column that no row has reads as an empty result, not as an error.
  EXPECT_TRUE(load_node_property_values(root, "Person", "missing")->empty());

  StagedList staged;
  // Sets a alone. The b = 1 that only the first of the two rows held must survive the rewrite,
  // which shows that the rows were merged before the update was applied.
  const PropertyUpdateSet three = {{uuid_of(1), {{"a", int_v(3)}}}};
  ASSERT_TRUE(merge_node_property_updates(staged, root, "Person", three));
  ASSERT_TRUE(commit_staged_files(std::move(staged)));
  EXPECT_EQ(load_node_property_map(root, "Person")->at(uuid_of(1)),
            (PropertyMap{{"a", int_v(3)}, {"b", int_v(1)}}));
  EXPECT_EQ(load_node_property_map(root, "Person")->size(), 2u);
}

TEST(PropertyUpdatesTest, AppendBatchAndConcat) {
  const auto schema = arrow::schema({arrow::field("v", arrow::int64())});
  arrow::Int64Builder builder;
  ASSERT_TRUE(builder.Append(1).ok());
  // Each batch has a single row, so two given batches and one appended make 3 rows.
  const auto batch = arrow::RecordBatch::Make(schema, 1, {builder.Finish().ValueOrDie()});
  auto joined = append_batch_and_concat(schema, {batch, batch}, batch);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ((*joined)->num_rows(), 3);
  // The field type is the same and only the name differs, w instead of v; that is enough for the
  // batch to be refused.
  const auto other = arrow::schema({arrow::field("w", arrow::int64())});
  auto refused = append_batch_and_concat(other, {}, batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "KW_IO");
}

}  // namespace
}  // namespace kw::storage::property_updates_test
