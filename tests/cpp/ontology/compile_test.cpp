/*
 * Checks that compiling an ontology document gives the expected Arrow tables, lookup maps and
 * checksum. Documents are built in memory or read from YAML and JSON text, passed through
 * compile_ontology, and the resulting handle is compared with values worked out by hand. Entity
 * types and relation types are numbered separately by position from 0, so reordering a sample's
 * lists changes the ids the tests expect. The last test feeds in duplicates, a self-parent and
 * undeclared names to pin down which of them compile and which fail.
 */
#include "ontology/compile.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"
#include "ontology/doc_reader.h"
#include "ontology/ontology_tables.h"

namespace kw::ontology::compile_test {
namespace {

using IdSet = std::unordered_set<uint32_t>;

// gtest evaluates the streamed message on failure, so h.error() is not called when a value is
// present. The handle is moved out of the expected, not copied.
OntologyHandle compile_ok(const OntologyDoc& doc) {
  auto h = compile_ontology(doc);
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return std::move(*h);
}

// Nulls become nullopt so that a missing id stays distinct from a real id 0. Column i must hold
// uint32 values, because the static_cast does no type check.
std::vector<std::optional<uint32_t>> u32_column(const arrow::RecordBatch& b, int i) {
  const auto& a = static_cast<const arrow::UInt32Array&>(*b.column(i));
  std::vector<std::optional<uint32_t>> out;
  for (int64_t r = 0; r < a.length(); ++r) {
    out.push_back(a.IsNull(r) ? std::nullopt : std::optional<uint32_t>(a.Value(r)));
  }
  return out;
}

std::vector<std::string> text_column(const arrow::RecordBatch& b, int i) {
  const auto& a = static_cast<const arrow::StringArray&>(*b.column(i));
  std::vector<std::string> out;
  for (int64_t r = 0; r < a.length(); ++r) out.push_back(a.IsNull(r) ? "<null>" : a.GetString(r));
  return out;
}

OntologyDoc sample() {
  OntologyDoc doc{.ontology_id = "kg", .version = "2"};
  // By position A, B, C and Lost get ids 0 to 3. The first three form a parent chain, while Lost
  // names a parent that is not declared.
  doc.entity_types = {{"A", true, std::nullopt}, {"B", false, "A"}, {"C", false, "B"},
                      {"Lost", false, "Nowhere"}};
  // R and S name each other as inverse. The third relation type shares its name with entity type
  // A, which makes A ambiguous as an owner.
  doc.relation_types = {{"R", "A", "C", "S", {true, true, true, true, true, true}},
                        {"S", "C", "A", "R", {}},
                        {"A", "A", "A", std::nullopt, {}}};
  doc.properties = {{"A", "name", PropertyValueType::kUtf8, true, false, std::nullopt},
                    {"C", "at", PropertyValueType::kDateTime, false, true, std::nullopt},
                    {"R", "w", PropertyValueType::kFloat64, true, false, std::nullopt}};
  // The three owners resolve to an entity type, to a relation type and to nothing.
  doc.constraints = {{"A", ConstraintKind::kUniqueProperty, R"(["name"])"},
                     {"S", ConstraintKind::kRangeCheck, std::nullopt},
                     {"Ghost", ConstraintKind::kCustomExpr, std::nullopt}};
  return doc;
}

TEST(OntologyCompiler, EmptyDocument) {
  const OntologyHandle h = compile_ok(OntologyDoc{.ontology_id = "kg", .version = "1"});
  EXPECT_EQ(h.ontology_meta()->num_rows(), 1);
  const std::shared_ptr<arrow::RecordBatch> rest[] = {
      h.ontology_entity_types(), h.ontology_relation_types(), h.ontology_properties(),
      h.ontology_constraints(),  h.ontology_semantic_flags(), h.ontology_cardinality_rules(),
      h.ontology_aliases()};
  const std::shared_ptr<arrow::Schema> schemas[] = {
      ontology_entity_types_schema(), ontology_relation_types_schema(), ontology_properties_schema(),
      ontology_constraints_schema(),  ontology_semantic_flags_schema(),
      ontology_cardinality_rules_schema(), ontology_aliases_schema()};
  // Batch i is matched with schema i, so both arrays must list the tables in the same order.
  for (size_t i = 0; i < std::size(rest); ++i) {
    EXPECT_EQ(rest[i]->num_rows(), 0);
    EXPECT_EQ(rest[i]->schema(), schemas[i]);  // the one shared schema object
  }
  EXPECT_TRUE(h.entity_type_by_name().empty());
  EXPECT_TRUE(h.property_by_owner_and_name().empty());
  EXPECT_EQ(h.ontology_meta()->schema()->ToString(),
            "ontology_id: string not null\nversion: string not null\n"
            "ir_min_version: string not null\nchecksum: string not null");
}

TEST(OntologyCompiler, Tables) {
  const OntologyDoc doc = sample();
  const OntologyHandle h = compile_ok(doc);
  // The expected checksum is the hex SHA-256 of the compact JSON, so changing what that writer
  // emits changes checksums too.
  std::string compact;
  write_compact_ontology_json(doc, compact);
  EXPECT_EQ(text_column(*h.ontology_meta(), 0), std::vector<std::string>{"kg"});
  EXPECT_EQ(text_column(*h.ontology_meta(), 2), std::vector<std::string>{"0.1.0"});
  EXPECT_EQ(text_column(*h.ontology_meta(), 3),
            std::vector<std::string>{digest_hex(sha256(compact))});

  const auto& et = *h.ontology_entity_types();
  EXPECT_EQ(u32_column(et, 0), (std::vector<std::optional<uint32_t>>{0, 1, 2, 3}));
  // B points to A (0) and C to B (1). The undeclared parent of Lost becomes null, as for a root,
  // and does not fail the compile.
  EXPECT_EQ(u32_column(et, 3), (std::vector<std::optional<uint32_t>>{std::nullopt, 0, 1, std::nullopt}));

  const auto& rt = *h.ontology_relation_types();
  // Source ids: R starts at A (0), S at C (2) and relation A at entity A (0).
  EXPECT_EQ(u32_column(rt, 2), (std::vector<std::optional<uint32_t>>{0, 2, 0}));
  EXPECT_EQ(u32_column(rt, 4), (std::vector<std::optional<uint32_t>>{1, 0, std::nullopt}));

  const auto& pt = *h.ontology_properties();
  // "A" is both an entity and a relation type: the entity wins.
  EXPECT_EQ(text_column(pt, 1), (std::vector<std::string>{"entity", "entity", "relation"}));
  // An owner id has meaning only together with the kind in column 1: the first 0 is entity type A,
  // the last 0 is relation type R.
  EXPECT_EQ(u32_column(pt, 2), (std::vector<std::optional<uint32_t>>{0, 2, 0}));
  EXPECT_EQ(text_column(pt, 4), (std::vector<std::string>{"utf8", "datetime", "float64"}));

  const auto& ct = *h.ontology_constraints();
  EXPECT_EQ(text_column(ct, 1), (std::vector<std::string>{"entity", "relation", "unknown"}));
  // Ghost gets id 0 as well, so the kind "unknown" is what keeps it apart from entity type 0.
  EXPECT_EQ(u32_column(ct, 2), (std::vector<std::optional<uint32_t>>{0, 1, 0}));
  EXPECT_EQ(text_column(ct, 3),
            (std::vector<std::string>{"unique_property", "range_check", "custom_expr"}));
  EXPECT_EQ(text_column(ct, 4), (std::vector<std::string>{R"(["name"])", "<null>", "<null>"}));

  const auto& sf = *h.ontology_semantic_flags();
  // One row per relation type, including S and A, which set no flags.
  EXPECT_EQ(sf.num_rows(), 3);
  EXPECT_EQ(sf.num_columns(), 7);
  EXPECT_EQ(text_column(sf, 0), (std::vector<std::string>{"relation", "relation", "relation"}));

  // Ancestors are transitive: C (2) reaches B (1) and through it A (0). Types without ancestors
  // still have an entry, holding an empty set.
  const std::unordered_map<uint32_t, IdSet> ancestors = {{0, {}}, {1, {0}}, {2, {0, 1}}, {3, {}}};
  const std::unordered_map<uint32_t, IdSet> descendants = {{0, {1, 2}}, {1, {2}}, {2, {}}, {3, {}}};
  EXPECT_EQ(h.entity_ancestors(), ancestors);
  EXPECT_EQ(h.entity_descendants(), descendants);
}

TEST(OntologyCompiler, ChecksumFollowsTheDocumentNotTheFile) {
  // The two texts differ in syntax, key order and record form but describe the same document.
  const auto yaml = read_ontology_doc_yaml(
      "ontology_id: kg\nversion: v\nentity_types:\n  - name: A\n  - {name: B, parent: A}\n");
  const auto json = read_ontology_doc_json(
      R"({"entity_types": [["A", false, null], {"parent": "A", "name": "B"}],
          "version": "v", "ontology_id": "kg"})");
  ASSERT_TRUE(yaml && json);
  const OntologyHandle a = compile_ok(*yaml);
  EXPECT_EQ(a.checksum(), compile_ok(*json).checksum());

  // Order of declaration counts towards the checksum, since it also decides the ids.
  OntologyDoc swapped = *yaml;
  std::swap(swapped.entity_types[0], swapped.entity_types[1]);
  EXPECT_NE(compile_ok(swapped).checksum(), a.checksum());

  // Migrations enter the checksum although they leave the entity table unchanged.
  OntologyDoc migrated = *yaml;
  migrated.migrations.push_back({"1", "2", "t", std::nullopt, std::nullopt});
  const OntologyHandle m = compile_ok(migrated);
  EXPECT_NE(m.checksum(), a.checksum());
  EXPECT_TRUE(m.ontology_entity_types()->Equals(*a.ontology_entity_types()));
}

TEST(OntologyCompiler, UnvalidatedDocuments) {
  OntologyDoc doc{.ontology_id = "kg", .version = "v"};
  doc.entity_types = {{"A", false, std::nullopt}, {"Self", false, "Self"}, {"A", false, std::nullopt}};
  doc.properties = {{"Self", "p", PropertyValueType::kUtf8, true, false, std::nullopt},
                    {"Self", "p", PropertyValueType::kInt64, true, false, std::nullopt},
                    {"Nobody", "q", PropertyValueType::kUtf8, true, false, std::nullopt}};
  const OntologyHandle h = compile_ok(doc);
  // For a repeated name the last position wins, so both A rows carry id 2 and id 0 is not in the
  // lookup map.
  EXPECT_EQ(u32_column(*h.ontology_entity_types(), 0),
            (std::vector<std::optional<uint32_t>>{2, 1, 2}));
  EXPECT_FALSE(h.entity_type_by_id().contains(0));
  // A type that is its own parent shows up in its own ancestor and descendant sets, and the walk
  // still ends.
  EXPECT_EQ(h.entity_ancestors().at(1), IdSet{1});
  EXPECT_EQ(h.entity_descendants().at(1), IdSet{1});
  // The second "p" replaces the first in the lookup, and the property of the undeclared owner is
  // left out, hence one entry. The table below keeps all three rows with ids by position.
  EXPECT_EQ(h.property_type_id(OwnerKind::kEntity, 1, "p"), 1u);
  EXPECT_EQ(h.property_by_owner_and_name().size(), 1u);
  EXPECT_EQ(u32_column(*h.ontology_properties(), 0), (std::vector<std::optional<uint32_t>>{0, 1, 2}));

  // An undeclared endpoint is stricter than an undeclared parent: its id would be null in a
  // non-nullable column, so building the Arrow batch fails.
  doc.relation_types = {{"R", "A", "Undeclared", std::nullopt, {}}};
  const auto failed = compile_ontology(doc);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OntologyModelError::Kind::kArrowBuild);
  EXPECT_TRUE(failed.error().to_string().starts_with("Arrow error building ontology runtime: "));
  EXPECT_NE(failed.error().to_string().find("'dst_type_id' is declared as non-nullable"),
            std::string::npos);
}

}  // namespace
}  // namespace kw::ontology::compile_test
