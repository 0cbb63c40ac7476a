/*
 * Checks two functions over the runtime catalog: read_runtime_catalog_entries, which turns an
 * Arrow batch into sorted entries, and suggest_ontology, which drafts an ontology from what an
 * engine has interned. The reader tests build their batches by hand through the catalog helper, so
 * a case can swap or drop a column by index and expect an exact message. The suggestion test fills
 * a real engine under its catalog lock, then looks at the draft, the relation types left out of it
 * and its fingerprint.
 */
#include "api/ontology/catalog_suggestion.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/hashing/sha256.h"

namespace kw::api::catalog_suggestion_test {
namespace {

// An empty optional becomes a null slot, which differs from an empty string; the null checks below
// depend on that.
std::shared_ptr<arrow::Array> utf8(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> u64(const std::vector<std::optional<uint64_t>>& values) {
  arrow::UInt64Builder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

// A catalog batch by position; names are never consulted.
std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::shared_ptr<arrow::Array>> columns) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  for (size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type()));
  }
  // The row count is taken from the first column, and Make does not compare the lengths, so
  // callers must pass columns of equal length.
  const int64_t rows = columns.empty() ? 0 : columns[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, std::move(columns));
}

// Lays out seven columns: kind at 0, name at 1, count at 3 and owner at 6, with non-null zeros at
// 2, 4 and 5. The tests index columns by these positions, so moving one here breaks their cases.
// The four inputs need the same length.
std::shared_ptr<arrow::RecordBatch> catalog(std::vector<std::optional<std::string>> kinds,
                                            std::vector<std::optional<std::string>> names,
                                            std::vector<std::optional<uint64_t>> counts,
                                            std::vector<std::optional<std::string>> owners) {
  const size_t n = kinds.size();
  const std::vector<std::optional<uint64_t>> zeros(n, 0);
  return batch({utf8(kinds), utf8(names), u64(zeros), u64(counts), u64(zeros), u64(zeros),
                utf8(owners)});
}

TEST(CatalogSuggestionTest, BatchChecksComeInColumnOrder) {
  const auto good = catalog({"entity_type"}, {"A"}, {1}, {std::nullopt});
  auto columns = good->columns();
  // Dropping the last column leaves 0 to 5, so the owner is the one reported missing.
  auto six = batch({columns.begin(), columns.begin() + 6});
  auto wrong_name = columns;
  wrong_name[1] = u64({1});
  auto wrong_count = columns;
  wrong_count[3] = utf8({"1"});
  auto large = columns;
  // LargeString holds the same text with 64-bit offsets, and Arrow treats it as another type than
  // Utf8, so the reader must refuse it even though the value is a valid kind.
  arrow::LargeStringBuilder large_kind;
  ASSERT_TRUE(large_kind.Append("entity_type").ok());
  large[0] = large_kind.Finish().ValueOrDie();
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string message;
  };
  // The two-column batch also lacks position 2, yet the error names observation_count at position
  // 3. Row numbers in the messages count from 0.
  const std::vector<Case> cases = {
      {six, "runtime catalog is missing column 'owner_label'"},
      {batch({columns.begin(), columns.begin() + 2}),
       "runtime catalog is missing column 'observation_count'"},
      {batch(wrong_name), "runtime catalog name is not Utf8"},
      {batch(wrong_count), "runtime catalog observation_count is not UInt64"},
      {batch(large), "runtime catalog entry_kind is not Utf8"},
      {catalog({"entity_type", std::nullopt}, {"A", "B"}, {1, 1}, {std::nullopt, std::nullopt}),
       "runtime catalog row 1 has a null required field"},
      {catalog({"entity_type", "property", "label"}, {"A", "p", "B"}, {1, 1, 1},
               {std::nullopt, "A", std::nullopt}),
       "runtime catalog row 2 has unknown entry kind 'label'"},
      {catalog({"entity_type"}, {"A"}, {std::nullopt}, {std::nullopt}),
       "runtime catalog row 0 has a null required field"},
  };
  for (const auto& c : cases) {
    auto entries = read_runtime_catalog_entries(*c.batch);
    ASSERT_FALSE(entries) << c.message;
    EXPECT_EQ(entries.error().code(), "KW_SCHEMA_MISMATCH");
    EXPECT_EQ(entries.error().message(), c.message);
  }
}

// The order is kind first, with relation types before properties, so it is not alphabetical.
// Within a kind a missing owner comes before a named one, and names compare by case: "Person"
// precedes "person".
TEST(CatalogSuggestionTest, EntriesAreSortedByKindOwnerAndName) {
  const auto b = catalog({"property", "relation_type", "property", "entity_type", "property",
                          "entity_type", "relation_type"},
                         {"name", "LIKES", "age", "person", "z", "Person", "KNOWS"},
                         {3, 1, 2, 5, 1, 4, 7}, {"Person", std::nullopt, "Person", std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt});
  auto entries = read_runtime_catalog_entries(*b);
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> order;
  for (const auto& e : *entries) {
    order.push_back(std::string(runtime_catalog_entry_kind_name(e.kind)) + ":" +
                    e.owner.value_or("-") + ":" + e.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "entity_type:-:Person", "entity_type:-:person", "relation_type:-:KNOWS",
                       "relation_type:-:LIKES", "property:-:z", "property:Person:age",
                       "property:Person:name"}));
  // The count moves with its row: "Person" was input row 5 with count 4 and is now entry 0.
  EXPECT_EQ((*entries)[0].observation_count, 4u);
}

TEST(CatalogSuggestionTest, SuggestionDraftsEntityTypesAndTheirProperties) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  auto empty = suggest_ontology(*engine, "lib", "1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->document.entity_types.empty());
  EXPECT_TRUE(empty->omitted_relation_types.empty());
  {
    // The guard lives in this block alone, so the test has given the lock back before it asks for
    // a suggestion again.
    auto guard = engine->lock_runtime_catalog();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->intern_label("Person"));
    ASSERT_TRUE((*guard)->intern_label("Book"));
    ASSERT_TRUE((*guard)->intern_relation_type("LIKES"));
    ASSERT_TRUE((*guard)->intern_relation_type("KNOWS"));
    ASSERT_TRUE((*guard)->intern_property("name", "Person"));
    ASSERT_TRUE((*guard)->intern_property("age", "Person"));
    // "Nobody" is not interned as a label and "free" has no owner, so neither property can hang on
    // a drafted entity type. That leaves two of the four in the document.
    ASSERT_TRUE((*guard)->intern_property("ghost", "Nobody"));
    ASSERT_TRUE((*guard)->intern_property("free", std::nullopt));
  }
  auto s = suggest_ontology(*engine, " lib ", "1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->draft);
  // The identifier keeps its surrounding spaces; blankness is tested without trimming the stored
  // value.
  EXPECT_EQ(s->document.ontology_id, " lib ");
  ASSERT_EQ(s->document.entity_types.size(), 2u);
  EXPECT_EQ(s->document.entity_types[0].name, "Book");
  ASSERT_EQ(s->document.properties.size(), 2u);
  EXPECT_EQ(s->document.properties[0].name, "age");
  EXPECT_TRUE(s->document.properties[0].nullable);
  EXPECT_EQ(s->document.properties[0].type, ontology::PropertyValueType::kUtf8);
  EXPECT_TRUE(s->document.relation_types.empty());
  // Relation types are named as omitted instead of being drafted, and come back sorted although
  // LIKES was interned first.
  EXPECT_EQ(s->omitted_relation_types, (std::vector<std::string>{"KNOWS", "LIKES"}));
  // The fingerprint is the hex SHA-256 of the compact JSON, so a change to that writer changes the
  // fingerprint of an unchanged catalog.
  std::string compact;
  ontology::write_compact_ontology_json(s->document, compact);
  EXPECT_EQ(s->fingerprint_sha256, digest_hex(sha256(compact)));
  auto again = suggest_ontology(*engine, " lib ", "1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint_sha256, s->fingerprint_sha256);

  // Either argument being blank gives the same error. The last version has no ASCII character at
  // all and still counts as blank, so an ASCII-only whitespace test would not do.
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "1"}, {"lib", ""}, {"lib", "\xe2\x80\x83"}}) {
    auto blank = suggest_ontology(*engine, id, version);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code(), "KW_VALIDATION");
    EXPECT_EQ(blank.error().message(), "ontology_id and version must be non-empty");
  }
}

}  // namespace
}  // namespace kw::api::catalog_suggestion_test
