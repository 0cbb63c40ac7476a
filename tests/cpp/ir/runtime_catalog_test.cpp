#include "ir/runtime_catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kw::ir::runtime_catalog_test {
namespace {

constexpr uint32_t kBase = kRuntimeTypeIdBase;

TEST(RuntimeCatalogTest, LabelsAndRelationTypesShareOneSequencePropertiesHaveTheirOwn) {
  RuntimeCatalog catalog;
  struct Step {
    RuntimeEntryKind kind;
    std::string name;
    std::optional<std::string> owner;
    uint32_t expected;
  };
  const std::vector<Step> steps = {
      {RuntimeEntryKind::kEntityType, "Person", std::nullopt, kBase + 0},
      {RuntimeEntryKind::kRelationType, "KNOWS", std::nullopt, kBase + 1},
      {RuntimeEntryKind::kProperty, "name", "Person", 0},
      {RuntimeEntryKind::kEntityType, "City", std::nullopt, kBase + 2},
      // Byte-for-byte names: case matters, and the empty name is a name.
      {RuntimeEntryKind::kEntityType, "person", std::nullopt, kBase + 3},
      {RuntimeEntryKind::kEntityType, "", std::nullopt, kBase + 4},
      // One text as label and as relation type: two entries of the shared sequence.
      {RuntimeEntryKind::kRelationType, "Person", std::nullopt, kBase + 5},
      // Same property name without owner and under another owner: distinct entries.
      {RuntimeEntryKind::kProperty, "name", std::nullopt, 1},
      {RuntimeEntryKind::kProperty, "name", "City", 2},
      // Hits give the registered ids back.
      {RuntimeEntryKind::kProperty, "name", "Person", 0},
      {RuntimeEntryKind::kProperty, "name", std::nullopt, 1},
      {RuntimeEntryKind::kEntityType, "Person", std::nullopt, kBase + 0},
      {RuntimeEntryKind::kRelationType, "KNOWS", std::nullopt, kBase + 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Result<uint32_t> id;
    switch (s.kind) {
      case RuntimeEntryKind::kEntityType:
        id = catalog.intern_label(s.name);
        break;
      case RuntimeEntryKind::kRelationType:
        id = catalog.intern_relation_type(s.name);
        break;
      case RuntimeEntryKind::kProperty:
        id = catalog.intern_property(s.name, s.owner);
        break;
    }
    ASSERT_TRUE(id.has_value()) << i;
    EXPECT_EQ(*id, s.expected) << "step " << i << " " << s.name;
  }
  EXPECT_EQ(catalog.entries().size(), 9u);
  EXPECT_EQ(catalog.next_type_id(), kBase + 6);
  EXPECT_EQ(catalog.next_property_id(), 3u);
  EXPECT_EQ(catalog.entries()[2].owner_label, "Person");
  EXPECT_EQ(catalog.entries()[0].owner_label, std::nullopt);
}

TEST(RuntimeCatalogTest, RuntimeLabelIdsNeverOverlapOntologyIds) {
  // Ontology entity types count up from 0; a runtime label can never take one of their ids.
  RuntimeCatalog catalog;
  const uint32_t label = *catalog.intern_label("Robot");
  EXPECT_TRUE(is_runtime_type_id(label));
  EXPECT_FALSE(is_runtime_type_id(0));
  EXPECT_FALSE(is_runtime_type_id(kBase - 1));
  // The plan encoding of relation types leaves runtime ids as they are.
  const uint32_t rel = *catalog.intern_relation_type("KNOWS");
  EXPECT_EQ(encode_runtime_relation_type_id(rel), rel);
}

TEST(RuntimeCatalogTest, HitCountsAndStamps) {
  RuntimeCatalog catalog;
  ASSERT_TRUE(catalog.intern_label_at("Person", 100));
  ASSERT_TRUE(catalog.intern_label_at("Person", 250));
  ASSERT_TRUE(catalog.intern_property_at("age", std::nullopt, 300));
  const RuntimeCatalogEntry& person = catalog.entries()[0];
  EXPECT_EQ(person.observation_count, 2u);
  EXPECT_EQ(person.first_seen, 100);
  EXPECT_EQ(person.last_seen, 250);
  EXPECT_EQ(catalog.entries()[1].observation_count, 1u);
  EXPECT_EQ(catalog.entries()[1].first_seen, 300);
  EXPECT_EQ(catalog.entries()[1].last_seen, 300);
}

TEST(RuntimeCatalogTest, ClockMicros) {
  struct Case {
    int64_t nanos;
    int64_t micros;
  };
  const Case cases[] = {
      {-1, 0},  // before the epoch
      {std::numeric_limits<int64_t>::min(), 0},
      {0, 0},
      {1999, 1},
      {1'700'000'000'123'456'789, 1'700'000'000'123'456},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_catalog_micros(c.nanos), c.micros) << c.nanos;
  EXPECT_GT(runtime_catalog_now(), 1'600'000'000'000'000);
}

TEST(RuntimeCatalogTest, RelationTypeEncoding) {
  EXPECT_EQ(encode_runtime_relation_type_id(0), 2147483648u);
  EXPECT_EQ(encode_runtime_relation_type_id(2147483647u), 4294967295u);
}

TEST(RuntimeCatalogTest, RelationTypeNames) {
  RuntimeCatalog catalog;
  ASSERT_TRUE(catalog.intern_label("A"));
  ASSERT_TRUE(catalog.intern_property("p", "A"));
  EXPECT_TRUE(catalog.relation_type_names().empty());
  ASSERT_TRUE(catalog.intern_relation_type("R2"));
  ASSERT_TRUE(catalog.intern_relation_type("R1"));
  ASSERT_TRUE(catalog.intern_relation_type("R2"));
  EXPECT_EQ(catalog.relation_type_names(), (std::vector<std::string_view>{"R2", "R1"}));
}

TEST(RuntimeCatalogTest, CopyIsIndependent) {
  RuntimeCatalog original;
  ASSERT_TRUE(original.intern_label_at("A", 1));
  RuntimeCatalog staged = original;
  ASSERT_TRUE(staged.intern_label_at("A", 2));
  ASSERT_TRUE(staged.intern_label_at("B", 2));
  ASSERT_TRUE(staged.intern_property_at("p", std::nullopt, 2));
  EXPECT_EQ(original.entries().size(), 1u);
  EXPECT_EQ(original.entries()[0].observation_count, 1u);
  EXPECT_EQ(original.next_type_id(), kBase + 1);
  EXPECT_EQ(original.next_property_id(), 0u);
  EXPECT_FALSE(original.find_label("B"));
  EXPECT_EQ(staged.find_label("B"), kBase + 1);
  EXPECT_NE(original, staged);
  original = staged;
  EXPECT_EQ(original, staged);
}

// The stamp tells a holder whether an id it read may now name something else (the epoch: it
// moves with each whole replacement, also one that leaves the counts as they were, and never
// back) and whether ids it gave new names are still the next ones (the revision: it moves with
// each name gained). A catalog taken back after only gaining names keeps its epoch.
TEST(RuntimeCatalogTest, StampMovesWithEveryChangeOfWhatIdsName) {
  using Change = void (*)(RuntimeCatalog&);
  struct Case {
    const char* name;
    Change change;
    bool epoch_moves;
    // Unset where the epoch moves: the revision then says nothing on its own.
    std::optional<bool> revision_moves;
  };
  const Case cases[] = {
      {"a new name", [](RuntimeCatalog& c) { ASSERT_TRUE(c.intern_label_at("B", 3)); }, false,
       true},
      {"a new property under a known name",
       [](RuntimeCatalog& c) { ASSERT_TRUE(c.intern_property_at("p", "A", 3)); }, false, true},
      {"a name met again", [](RuntimeCatalog& c) { ASSERT_TRUE(c.intern_label_at("A", 3)); },
       false, false},
      {"a copy taken", [](RuntimeCatalog& c) { RuntimeCatalog copy(c); }, false, false},
      {"a grown copy taken back",
       [](RuntimeCatalog& c) {
         RuntimeCatalog grown(c);
         ASSERT_TRUE(grown.intern_label_at("B", 3));
         c.take_grown(std::move(grown));
       },
       false, true},
      {"a copy that only met names again taken back",
       [](RuntimeCatalog& c) {
         RuntimeCatalog grown(c);
         ASSERT_TRUE(grown.intern_label_at("A", 3));
         c.take_grown(std::move(grown));
       },
       false, false},
      {"a grown copy made by assignment taken back",
       [](RuntimeCatalog& c) {
         RuntimeCatalog grown;
         grown = c;
         ASSERT_TRUE(grown.intern_label_at("B", 3));
         c.take_grown(std::move(grown));
       },
       false, true},
      {"cleared", [](RuntimeCatalog& c) { c = RuntimeCatalog(); }, true, std::nullopt},
      {"cleared and given as many names",
       [](RuntimeCatalog& c) {
         c = RuntimeCatalog();
         ASSERT_TRUE(c.intern_label_at("B", 3));
       },
       true, std::nullopt},
      {"put back as a copy of itself",
       [](RuntimeCatalog& c) {
         const RuntimeCatalog saved(c);
         c = saved;
       },
       true, std::nullopt},
      {"replaced by an older copy",
       [](RuntimeCatalog& c) {
         RuntimeCatalog older;
         ASSERT_TRUE(older.intern_label_at("A", 1));
         c = std::move(older);
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeCatalog catalog;
    ASSERT_TRUE(catalog.intern_label_at("A", 1));
    // Some history first, so that a replacement by a catalog with fewer steps would go back.
    for (int i = 0; i < 3; ++i) catalog = RuntimeCatalog(catalog);
    const CatalogStamp before = catalog.stamp();
    c.change(catalog);
    const CatalogStamp after = catalog.stamp();
    if (c.epoch_moves) {
      EXPECT_GT(after.epoch, before.epoch);
    } else {
      EXPECT_EQ(after.epoch, before.epoch);
    }
    if (c.revision_moves == true) {
      EXPECT_GT(after.revision, before.revision);
    } else if (c.revision_moves == false) {
      EXPECT_EQ(after.revision, before.revision);
    }
  }
  // A copy starts where its source stands, so a staged copy with no new names has not moved.
  RuntimeCatalog source;
  ASSERT_TRUE(source.intern_label_at("A", 1));
  source = RuntimeCatalog(source);
  EXPECT_EQ(RuntimeCatalog(source).stamp(), source.stamp());
}

}  // namespace
}  // namespace kw::ir::runtime_catalog_test
