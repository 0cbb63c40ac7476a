/*
 * A single sample ontology is compiled into a shared handle, and the tests query it by name and by
 * id. Ids are positions in the document's entity and relation lists, counted separately, and a
 * PropertyCandidate pairs an owner id with a position in the property list. The tests separate
 * three views of a property: what a type declares itself, what it inherits through its parents,
 * and who declares it anywhere. The last test checks how long a handle lives when several threads
 * share it.
 */
#include "ontology/ontology_handle.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "ontology/compile.h"

namespace kw::ontology::ontology_handle_test {
namespace {

using Candidates = std::vector<PropertyCandidate>;

PropertyDef prop(std::string owner, std::string name,
                 PropertyValueType type = PropertyValueType::kUtf8, bool nullable = true,
                 bool multivalued = false) {
  return {std::move(owner), std::move(name), type, nullable, multivalued, std::nullopt};
}

// Entity types A, B(parent A), C(parent B), Lone, Abstract; A and C declare "name".
SharedOntologyHandle sample() {
  OntologyDoc doc{.ontology_id = "kg", .version = "3.1"};
  doc.entity_types = {{"A", false, std::nullopt}, {"B", false, "A"}, {"C", false, "B"},
                      {"Lone", false, std::nullopt}, {"Abstract", true, std::nullopt}};
  doc.relation_types = {{"All", "A", "A", std::nullopt, {true, true, true, true, true, true}},
                        {"None", "A", "B", std::nullopt, {}}};
  // C's "name" stands before A's, so the property positions run against the owner ids: C has id 2
  // and property 0, A has id 0 and property 1. That lets the lookups show which of the two numbers
  // orders their results.
  doc.properties = {prop("C", "name", PropertyValueType::kDateTime, false, true),
                    prop("A", "name", PropertyValueType::kInt64),
                    prop("All", "weight", PropertyValueType::kFloat64, false),
                    prop("Abstract", "name"),
                    prop("A", "age", PropertyValueType::kMap)};
  auto h = compile_ontology(doc);
  EXPECT_TRUE(h.has_value());
  return share_ontology_handle(std::move(*h));
}

TEST(OntologyHandle, NamesAndIds) {
  const auto h = sample();
  EXPECT_EQ(h->entity_type_id("C"), 2u);
  EXPECT_EQ(h->entity_type_id("Abstract"), 4u);
  // Names match by exact case, so "c" does not find C. An unknown name or an id past the end gives
  // nullopt, not an error.
  EXPECT_EQ(h->entity_type_id("c"), std::nullopt);
  EXPECT_EQ(h->relation_type_id("None"), 1u);
  EXPECT_EQ(h->relation_type_name(1), "None");
  EXPECT_EQ(h->relation_type_name(2), std::nullopt);
  EXPECT_EQ(h->entity_type_name(3), "Lone");
  EXPECT_EQ(h->entity_type_names(),
            (std::vector<std::string_view>{"A", "B", "C", "Lone", "Abstract"}));
  EXPECT_EQ(h->relation_type_names(), (std::vector<std::string_view>{"All", "None"}));
  EXPECT_EQ(h->version(), "3.1");
  // The checksum is 64 lower-case hex digits, the text form of 32 bytes.
  EXPECT_EQ(h->checksum().size(), 64u);
  EXPECT_TRUE(std::all_of(h->checksum().begin(), h->checksum().end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

TEST(OntologyHandle, SemanticFlags) {
  const auto h = sample();
  const SemanticFlags all = h->semantic_flags(0);
  // The document sets all six flags of "All", yet the fifth member here is false. An id that does
  // not exist, such as 99, reads as a relation with no flags set.
  EXPECT_EQ(all, (SemanticFlags{true, true, true, true, false, true}));
  EXPECT_EQ(h->semantic_flags(1), SemanticFlags{});
  EXPECT_EQ(h->semantic_flags(99), SemanticFlags{});
}

TEST(OntologyHandle, PropertyLookups) {
  const auto h = sample();
  // C inherits from A through B, so both declarations are candidates, in order of owner id: {0, 1}
  // from A, then {2, 0} from C. Lone has no parent and declares nothing, so its list is empty.
  EXPECT_EQ(h->entity_property_candidates(2, "name"), (Candidates{{0, 1}, {2, 0}}));
  EXPECT_EQ(h->entity_property_candidates(3, "name"), Candidates{});
  EXPECT_EQ(h->relation_property_candidates(0, "weight"), (Candidates{{0, 2}}));
  EXPECT_EQ(h->relation_property_candidates(1, "weight"), Candidates{});
  // The owners query ignores inheritance and finds every entity type that declares the name
  // itself, including Abstract with {4, 3}.
  EXPECT_EQ(h->entity_property_owners("name"), (Candidates{{0, 1}, {2, 0}, {4, 3}}));
  EXPECT_EQ(h->relation_property_owners("weight"), (Candidates{{0, 2}}));
  // The result matches the property position in the candidate above. The owner kind is needed
  // because id 0 means A among entities and All among relations.
  EXPECT_EQ(h->property_type_id(OwnerKind::kRelation, 0, "weight"), 2u);
  EXPECT_EQ(h->property_type_id(OwnerKind::kEntity, 0, "weight"), std::nullopt);

  // The nearest declaration wins: C's own "name" hides A's, while B has none and takes A's from
  // its parent.
  EXPECT_EQ(h->resolve_entity_property(2, "name"),
            prop("C", "name", PropertyValueType::kDateTime, false, true));
  EXPECT_EQ(h->resolve_entity_property(1, "name"), prop("A", "name", PropertyValueType::kInt64));
  EXPECT_EQ(h->resolve_entity_property(3, "name"), std::nullopt);
  EXPECT_TRUE(h->entity_has_property(1, "name"));
  EXPECT_FALSE(h->entity_has_property(3, "name"));
  EXPECT_FALSE(h->entity_has_property(99, "name"));
  EXPECT_EQ(h->relation_property(0, "weight"),
            prop("All", "weight", PropertyValueType::kFloat64, false));
  EXPECT_EQ(h->relation_property(1, "weight"), std::nullopt);
}

TEST(OntologyHandle, EntityPropertyCatalog) {
  // The entries' names are views into the handle, which must outlive them.
  const SharedOntologyHandle handle = sample();
  const auto catalog = handle->entity_property_catalog();
  ASSERT_EQ(catalog.size(), 5u);
  EXPECT_EQ(catalog[0].name, "A");
  // An entry holds the type's own properties, so B's is empty although it inherits two. The
  // expected values use prop's defaults, kUtf8 and nullable, not the kInt64 and kMap that the
  // sample declares.
  EXPECT_EQ(catalog[0].properties, (std::vector<PropertyDef>{prop("A", "name"), prop("A", "age")}));
  EXPECT_TRUE(catalog[1].properties.empty());
  EXPECT_EQ(catalog[2].properties, std::vector<PropertyDef>{prop("C", "name")});
}

TEST(OntologyHandle, SharedAcrossThreads) {
  SharedOntologyHandle engine = sample();
  // The weak pointer watches the first handle without keeping it alive. The readers own it through
  // the copy captured in each lambda.
  const std::weak_ptr<const OntologyHandle> watch = engine;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([held = engine] {
      for (int n = 0; n < 200; ++n) EXPECT_EQ(held->entity_type_id("B"), 1u);
    });
  }
  engine = sample();  // replacing the engine's handle leaves the readers' references intact
  // Destroying a jthread joins it, so after this line no reader still holds a reference and the
  // expiry check does not depend on timing.
  readers.clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(engine->entity_type_id("B"), 1u);
}

}  // namespace
}  // namespace kw::ontology::ontology_handle_test
