/*
 * Checks that new property rows can be put onto a stored table without decoding it, and that the
 * result equals the slower route of decoding, collapsing and rebuilding. Small helpers make
 * identities, rows and stored batches, either through the real table builder or by hand for
 * layouts with all-null columns. The first tests compare both routes and list the inputs for which
 * the append gives back an empty optional. The later ones go through plan_property_append to see
 * when cached identities, or a cached fact that they ascend, may replace reading the stored ones.
 * The last test covers the cache that holds both.
 */
#include "storage/properties/property_append.h"
#include "storage/properties/property_identities.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kw::storage::property_append_test {
namespace {

using V = PropertyValue;

// Only the last byte is set, so identities sort in the order of n. The cases below rely on this
// when they call {1, 5} ascending and {5, 1} not.
EntityUuid uuid(uint8_t n) {
  EntityUuid out{};
  out.back() = n;
  return out;
}

PropertyRow row(uint8_t n, PropertyMap properties) { return {uuid(n), std::move(properties)}; }

std::shared_ptr<arrow::Array> uuids(const std::vector<uint8_t>& ns) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const uint8_t n : ns) EXPECT_TRUE(builder.Append(uuid(n).data()).ok());
  return *builder.Finish();
}

// An empty optional becomes a null cell, so a list of only empty optionals gives an Int64 column
// that has a type but no values.
std::shared_ptr<arrow::Array> ints(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder builder;
  for (const auto& v : values) EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  return *builder.Finish();
}

// A stored table as the writer leaves it: built from rows.
std::shared_ptr<arrow::RecordBatch> built(const std::vector<PropertyRow>& rows) {
  auto table = build_node_property_table("P", rows);
  EXPECT_TRUE(table) << table.error();
  // The builder writes one table row per input row, so the row count comes straight from the
  // input.
  return arrow::RecordBatch::Make(table->schema, static_cast<int64_t>(rows.size()),
                                  table->columns);
}

// A stored table laid out by hand: columns in the given order, some perhaps without values.
std::shared_ptr<arrow::RecordBatch> laid_out(
    const std::vector<uint8_t>& ids,
    const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) {
  // The identity column comes first, under the name and non-null 16-byte type that the table
  // builder gives it.
  arrow::FieldVector fields{arrow::field("node_uuid", arrow::fixed_size_binary(16), false)};
  arrow::ArrayVector arrays{uuids(ids)};
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  auto schema = arrow::schema(fields, arrow::key_value_metadata({"knotwright.entity_type"}, {"P"}));
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(ids.size()), arrays);
}

// What decoding every stored row, laying the new rows over them and building the table gives.
PropertyTableColumns decoded_route(const std::vector<std::shared_ptr<arrow::RecordBatch>>& stored,
                            const std::vector<PropertyRow>& fresh) {
  // Stored rows are collapsed to one per entity before the fresh ones go behind them. Fresh rows
  // are not collapsed, so the result is a fair reference only when they name new entities, once
  // each.
  auto decoded = decode_node_property_rows(stored);
  EXPECT_TRUE(decoded) << decoded.error();
  std::vector<PropertyRow> rows = collapse_property_rows(std::move(*decoded));
  rows.insert(rows.end(), fresh.begin(), fresh.end());
  auto table = build_node_property_table("P", rows);
  EXPECT_TRUE(table) << table.error();
  return *table;
}

TEST(PropertyAppendTest, AppendingEqualsTheDecodedRoute) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<arrow::RecordBatch>> stored;
    std::vector<PropertyRow> fresh;
  };
  // Column order and types follow the values, not the stored layout. In the last case row 1 has a
  // null "a", so it names only "b"; row 2 then names "a" and the fresh row adds "c", giving b, a,
  // c although the stored order is a, b. In the second case the result has a, f and z, with f null
  // for rows 2 and 3 and z null for rows 1 and 3.
  const std::vector<Case> cases = {
      {"same columns",
       {built({row(1, {{"a", V::integer(1)}, {"s", V::string("x")}})})},
       {row(2, {{"a", V::integer(2)}, {"s", V::string("y")}})}},
      {"a new column and a stored one the new rows lack",
       {built({row(1, {{"a", V::integer(1)}, {"f", V::floating(0.5)}})})},
       {row(2, {{"z", V::boolean(true)}}), row(3, {{"a", V::integer(3)}})}},
      {"several stored batches",
       {built({row(1, {{"a", V::integer(1)}})}), built({row(2, {{"a", V::integer(2)}})})},
       {row(3, {{"a", V::integer(3)}})}},
      {"an explicit null keeps the stored type",
       {built({row(1, {{"a", V::integer(1)}})})},
       {row(2, {{"a", V::null()}})}},
      {"a stored column without values is dropped",
       {laid_out({1, 2}, {{"gone", ints({std::nullopt, std::nullopt})}, {"a", ints({1, 2})}})},
       {row(3, {{"a", V::integer(3)}})}},
      {"a stored column without values takes the new values' type",
       {laid_out({1}, {{"b", ints({std::nullopt})}, {"a", ints({1})}})},
       {row(3, {{"b", V::string("t")}})}},
      {"columns come in the order the rows name them",
       {laid_out({1, 2}, {{"a", ints({std::nullopt, 2})}, {"b", ints({1, 2})}})},
       {row(3, {{"c", V::integer(3)}, {"a", V::integer(3)}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = append_new_property_rows(false, "P", c.stored, c.fresh);
    ASSERT_TRUE(appended) << appended.error();
    // An empty optional would mean that the append declined, which is no error but would leave
    // nothing to compare.
    ASSERT_TRUE(appended->has_value());
    const PropertyTableColumns expected = decoded_route(c.stored, c.fresh);
    // The second argument makes the comparison include the metadata, so a lost or changed entity
    // type fails too.
    EXPECT_TRUE((*appended)->schema->Equals(*expected.schema, true))
        << (*appended)->schema->ToString(true) << "\nvs\n" << expected.schema->ToString(true);
    // Stops the test on a different column count, so that the loop can index both sides.
    ASSERT_EQ((*appended)->columns.size(), expected.columns.size());
    for (size_t i = 0; i < expected.columns.size(); ++i) {
      EXPECT_TRUE((*appended)->columns[i]->Equals(*expected.columns[i])) << "column " << i;
    }
  }
}

// Declining is a success that holds an empty optional, not an error, so a caller can tell "use the
// other route" from a real failure.
TEST(PropertyAppendTest, LeavesToTheDecodedRouteWhatItCannotBuild) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<arrow::RecordBatch>> stored;
    std::vector<PropertyRow> fresh;
  };
  // The first three cases need rows merged by identity, which joining columns cannot do. In the
  // fourth, an Int64 column would have to take 2.5 beside its integers. The stored list column is
  // enough to decline even though the new row never names it.
  const std::vector<Case> cases = {
      {"a stored entity is written again",
       {built({row(1, {{"a", V::integer(1)}})})},
       {row(1, {{"a", V::integer(2)}})}},
      {"the new rows name one entity twice",
       {built({row(1, {{"a", V::integer(1)}})})},
       {row(2, {{"a", V::integer(2)}}), row(2, {{"b", V::integer(3)}})}},
      {"stored identities repeat",
       {laid_out({1, 1}, {{"a", ints({1, 2})}})},
       {row(2, {{"a", V::integer(2)}})}},
      {"the new values change a column's kind",
       {built({row(1, {{"a", V::integer(1)}})})},
       {row(2, {{"a", V::floating(2.5)}})}},
      {"a stored list column",
       {built({row(1, {{"l", V::list({V::integer(1)})}})})},
       {row(2, {{"a", V::integer(2)}})}},
      {"nothing stored", {}, {row(2, {{"a", V::integer(2)}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = append_new_property_rows(false, "P", c.stored, c.fresh);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_FALSE(appended->has_value());
  }
}

// Identities handed in from a cache stand for the stored ones; a list of another length than
// the stored rows is not trusted. The grown table's identities come back sorted.
TEST(PropertyAppendTest, KnownIdentitiesStandForTheStoredOnes) {
  const std::vector<std::shared_ptr<arrow::RecordBatch>> stored = {
      built({row(1, {{"a", V::integer(1)}}), row(5, {{"a", V::integer(5)}})})};
  // The list is kept as given, not sorted here, so callers must pass the numbers in ascending
  // order.
  const auto known = [](std::vector<uint8_t> ns) {
    auto out = std::make_shared<SortedIdentities>();
    for (const uint8_t n : ns) out->push_back(uuid(n));
    return std::shared_ptr<const SortedIdentities>(std::move(out));
  };
  struct Case {
    std::string name;
    std::shared_ptr<const SortedIdentities> known;
    uint8_t fresh;
    bool appended;
  };
  // In the last case the cache lists one identity for two stored rows. Were it believed, 5 would
  // look new and be stored twice; that the append is declined shows the stored rows were read
  // instead.
  const std::vector<Case> cases = {
      {"a new entity", known({1, 5}), 3, true},
      {"a stored entity the cache knows", known({1, 5}), 5, false},
      {"a cache of another length is gathered again", known({1}), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PropertyRow> fresh = {row(c.fresh, {{"a", V::integer(9)}})};
    auto append = plan_property_append(false, "P", stored, fresh, {.sorted = c.known});
    ASSERT_TRUE(append) << append.error();
    ASSERT_EQ(append->has_value(), c.appended);
    if (!c.appended) continue;
    // This expectation is sorted only because the one appended case adds 3, between 1 and 5.
    EXPECT_EQ(*(*append)->identities, *known({1, c.fresh, 5}));
    // The tail holds the new rows alone, not the stored ones again.
    EXPECT_EQ((*append)->tail.front()->length(), 1);
  }
}

// Without identities from a cache, stored identities that ascend in row order tell new ones
// above the last of them apart without a sorted copy of either; any other new identities are
// checked against the gathered stored ones.
TEST(PropertyAppendTest, AscendingIdentitiesNeedNoGathering) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> fresh;
    bool appended;
    std::vector<uint8_t> gathered;  // the grown table's identities, where they were gathered
  };
  // The short way needs stored and new identities to ascend strictly, with the first new one above
  // the last stored one. {7, 6} are both new and above 5 but out of order, so they are gathered
  // and still appended. {6, 6} and a repeated 5 are not strictly above what precedes them, and the
  // gathered check then finds the duplicate.
  const std::vector<Case> cases = {
      {"new ones above the stored ones", {1, 5}, {6, 7}, true, {}},
      {"a new one between stored ones", {1, 5}, {3}, true, {1, 3, 5}},
      {"new ones above in another order", {1, 5}, {7, 6}, true, {1, 5, 6, 7}},
      {"a stored one again", {1, 5}, {5}, false, {}},
      {"a new one twice above the stored ones", {1, 5}, {6, 6}, false, {}},
      {"stored ones in another order", {5, 1}, {6}, true, {1, 5, 6}},
      {"a stored one again behind others", {5, 1}, {1}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Column "a" repeats the identity numbers as integers on both sides, so its type never changes
    // and only the identities decide the outcome.
    std::vector<std::optional<int64_t>> values(c.stored.begin(), c.stored.end());
    const std::vector<std::shared_ptr<arrow::RecordBatch>> stored = {
        laid_out(c.stored, {{"a", ints(values)}})};
    std::vector<PropertyRow> fresh;
    for (const uint8_t n : c.fresh) fresh.push_back(row(n, {{"a", V::integer(n)}}));
    auto append = plan_property_append(false, "P", stored, fresh);
    ASSERT_TRUE(append) << append.error();
    ASSERT_EQ(append->has_value(), c.appended);
    if (!c.appended) continue;
    if (c.gathered.empty()) {
      // No identity list means that none had to be built to prove the new rows new.
      EXPECT_EQ((*append)->identities, nullptr);
    } else {
      ASSERT_NE((*append)->identities, nullptr);
      SortedIdentities expected;
      for (const uint8_t n : c.gathered) expected.push_back(uuid(n));
      EXPECT_EQ(*(*append)->identities, expected);
    }
  }
}

// A fact from a cache that the stored identities ascend stands for walking them only while the
// stored rows still have its count and last identity; the grown table's fact follows its rows.
TEST(PropertyAppendTest, AKeptAscendingFactHoldsOnlyForRowsItStillDescribes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stored;
    AscendingIdentities fact;
    uint8_t fresh;
    bool appended;
  };
  // In the two mismatched cases the stored order is {9, 5} and the new identity is 9. Trusting the
  // fact would compare 9 with only the last identity, 5 or 4, and append a duplicate. Walking the
  // rows finds that they do not ascend, and then that 9 is already there.
  const std::vector<Case> cases = {
      {"the fact describes the rows", {1, 5}, {2, uuid(5)}, 6, true},
      {"another count: the rows are walked", {9, 5}, {3, uuid(5)}, 9, false},
      {"another last identity: the rows are walked", {9, 5}, {2, uuid(4)}, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<int64_t>> values(c.stored.begin(), c.stored.end());
    const std::vector<std::shared_ptr<arrow::RecordBatch>> stored = {
        laid_out(c.stored, {{"a", ints(values)}})};
    const std::vector<PropertyRow> fresh = {row(c.fresh, {{"a", V::integer(c.fresh)}})};
    auto append = plan_property_append(false, "P", stored, fresh, {.ascending = c.fact});
    ASSERT_TRUE(append) << append.error();
    ASSERT_EQ(append->has_value(), c.appended);
    if (!c.appended) continue;
    EXPECT_EQ((*append)->identities, nullptr);
    // Two stored rows and one new one give a count of 3, and the new identity becomes the last.
    EXPECT_EQ((*append)->ascending, (AscendingIdentities{3, uuid(c.fresh)}));
  }
}

TEST(PropertyIdentityCacheTest, AnswersOnlyForTheVersionItWasGiven) {
  // The budget is room for 16 identities, so the largest list that may be kept, a quarter of it,
  // has 4.
  PropertyIdentityCache cache(4 * sizeof(EntityUuid) * 4);
  // Only the length of these lists matters, since the test looks at whether an entry is found and
  // how much room it takes.
  const auto ids = [](size_t count) {
    return std::make_shared<const SortedIdentities>(count, EntityUuid{});
  };
  const TableFileStamp first{1, 2, 3, 4};
  TableFileStamp second = first;
  second.modified_ns = 5;
  // Looking an entry up changes the cache: a hit makes it the most recently used and another stamp
  // drops it. The order of the checks below is therefore part of the test.
  const auto found = [&](const char* table, const TableFileStamp& stamp) {
    return !cache.find(table, stamp).empty();
  };
  cache.keep("/w/properties/P.parquet", first, {.sorted = ids(2)});
  // Kept under one spelling of the path and found under another, so "./" must not make a separate
  // entry.
  EXPECT_TRUE(found("/w/properties/./P.parquet", first));
  EXPECT_FALSE(found("/w/properties/P.parquet", second));
  // A stale version is dropped when met.
  EXPECT_FALSE(found("/w/properties/P.parquet", first));
  // A fact that the identities ascend is kept the same way, for its version only.
  cache.keep("/w/up", first, {.ascending = AscendingIdentities{3, uuid(7)}});
  EXPECT_EQ(cache.find("/w/up", first).ascending, (AscendingIdentities{3, uuid(7)}));
  // This also drops the entry, so the cache is empty before the budget checks start.
  EXPECT_FALSE(found("/w/up", second));
  // Within the budget the least recently used goes first; a list above a quarter of it is not
  // kept.
  for (const char* table : {"/w/a", "/w/b", "/w/c", "/w/d"}) {
    // Four lists of 4 identities fill the budget of 16 exactly, so the next one must push
    // something out.
    cache.keep(table, first, {.sorted = ids(4)});
  }
  // Being found makes "/w/a" the most recent, which leaves "/w/b" as the oldest when "/w/e"
  // arrives.
  EXPECT_TRUE(found("/w/a", first));
  cache.keep("/w/e", first, {.sorted = ids(4)});
  EXPECT_FALSE(found("/w/b", first));
  EXPECT_TRUE(found("/w/a", first));
  // Five identities exceed the quarter of 4, so this list is refused.
  cache.keep("/w/f", first, {.sorted = ids(5)});
  EXPECT_FALSE(found("/w/f", first));
  EXPECT_LE(cache.bytes(), 4 * sizeof(EntityUuid) * 4);
}

}  // namespace
}  // namespace kw::storage::property_append_test
