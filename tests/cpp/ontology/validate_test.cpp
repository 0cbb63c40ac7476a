/*
 * Hand-built documents go through validate_ontology_document and the full list of findings is
 * compared, so kind, location, message and order all count. The validator gathers its findings in
 * one pass over the whole document and does not stop at the first. Three helpers build definitions
 * with valid defaults, which keeps a row's findings down to the problem it names, and a second
 * test fixes the order in which the checks report.
 */
#include "ontology/validate.h"

#include <gtest/gtest.h>

namespace kw::ontology::validate_test {
namespace {

using K = OntologyValidationKind;

EntityTypeDef entity(std::string name, std::optional<std::string> parent = std::nullopt) {
  return {std::move(name), false, std::move(parent)};
}
// The endpoints default to A on both sides, so a row that declares entity A gets no endpoint
// findings unless it passes other names.
RelationTypeDef relation(std::string name, std::optional<std::string> inverse = std::nullopt,
                         std::string src = "A", std::string dst = "A") {
  return {std::move(name), std::move(src), std::move(dst), std::move(inverse), {}};
}
// The owner may name an entity type or a relation type, as the rows with owner R show.
PropertyDef property(std::string owner, std::string name) {
  return {std::move(owner), std::move(name), PropertyValueType::kUtf8, true, false, std::nullopt};
}

TEST(OntologyValidation, Findings) {
  // A row leaves out the document fields it does not use. Those stay empty and add no findings, as
  // the first row shows for a document with just an id.
  struct Case {
    std::string label;
    OntologyDoc doc;
    // Order matters here, because the vectors are compared element by element. Names declared
    // twice are reported at each repeat and not at the first use: A at 0, 2 and 4 gives findings
    // for 2 and 4.
    std::vector<OntologyValidationError> expected;
  };
  // Entity names, relation names and owner-plus-name pairs are checked for duplicates separately,
  // so "Knows" may be both an entity and a relation. A cycle is located by type name and starts
  // where the walk first meets a type again: D → B → A → B is reported from B, and D itself gets
  // no finding. An undeclared inverse gives two findings, while a relation that is its own inverse
  // gives none.
  const std::vector<Case> cases = {
      {"empty document", {.ontology_id = "kg"}, {}},
      {"duplicate entity names, case-sensitive, shared with a relation",
       {.entity_types = {entity("A"), entity("B"), entity("A"), entity("a"), entity("A"),
                         entity("Knows")},
        .relation_types = {relation("Knows")}},
       {{K::kDuplicateName, "entity_types[2].name", "entity type name 'A' is declared more than once"},
        {K::kDuplicateName, "entity_types[4].name", "entity type name 'A' is declared more than once"}}},
      {"duplicate relations and properties per owner",
       {.entity_types = {entity("A"), entity("Person"), entity("Company")},
        .relation_types = {relation("R"), relation("R")},
        .properties = {property("Person", "age"), property("Company", "age"),
                       property("Person", "age"), property("R", "w")}},
       {{K::kDuplicateName, "relation_types[1].name", "relation type name 'R' is declared more than once"},
        {K::kDuplicateName, "properties[2].name",
         "property 'age' is declared more than once for owner 'Person'"}}},
      {"self parent",
       {.entity_types = {entity("A", "A")}},
       {{K::kInheritanceCycle, "entity_types[name='A'].parent", "inheritance cycle detected: A → A"}}},
      {"cycle with a tail, and an undeclared parent",
       {.entity_types = {entity("A", "B"), entity("B", "C"), entity("C", "A"), entity("D", "A"),
                         entity("E", "X")}},
       {{K::kUnresolvedReference, "entity_types[4].parent",
         "parent type 'X' of 'E' is not declared in entity_types"},
        {K::kInheritanceCycle, "entity_types[name='A'].parent",
         "inheritance cycle detected: A → B → C → A"}}},
      {"walk entering a cycle from outside reports it once",
       {.entity_types = {entity("D", "B"), entity("A", "B"), entity("B", "A")}},
       {{K::kInheritanceCycle, "entity_types[name='B'].parent", "inheritance cycle detected: B → A → B"}}},
      {"undeclared inverse",
       {.entity_types = {entity("A")}, .relation_types = {relation("R", "Q")}},
       {{K::kUnresolvedReference, "relation_types[0].inverse",
         "inverse relation 'Q' of 'R' is not declared in relation_types"},
        {K::kInverseInconsistency, "relation_types[0].inverse",
         "'R' declares inverse 'Q', but 'Q' does not declare any inverse"}}},
      {"inverse pairs",
       {.entity_types = {entity("A")},
        .relation_types = {relation("R", "S"), relation("S", "R"), relation("Self", "Self"),
                           relation("X", "Y"), relation("Y", "Z"), relation("Z")}},
       {{K::kInverseInconsistency, "relation_types[3].inverse",
         "'X' declares inverse 'Y', but 'Y' declares inverse 'Z' (expected 'X')"},
        {K::kInverseInconsistency, "relation_types[4].inverse",
         "'Y' declares inverse 'Z', but 'Z' does not declare any inverse"}}},
      {"endpoints and owners",
       {.entity_types = {entity("A")},
        .relation_types = {relation("R", std::nullopt, "P", "Q"), relation("S", std::nullopt, "A", "Q")},
        .properties = {property("R", "w"), property("Nobody", "x")}},
       {{K::kUnresolvedReference, "relation_types[0].src",
         "src type 'P' of relation 'R' is not declared in entity_types"},
        {K::kUnresolvedReference, "relation_types[0].dst",
         "dst type 'Q' of relation 'R' is not declared in entity_types"},
        {K::kUnresolvedReference, "relation_types[1].dst",
         "dst type 'Q' of relation 'S' is not declared in entity_types"},
        {K::kUnresolvedReference, "properties[1].owner",
         "owner 'Nobody' of property 'x' is not declared as an entity or relation type"}}},
      {"migration order is bytewise",
       {.migrations = {{"1.9", "1.10", "t", {}, {}}, {"2.0", "2.0", "t", {}, {}},
                       {"1", "1.0", "t", {}, {}}, {"1.0", "1.1", "t", {}, {}},
                       {"\xc3\xa9", "z", "t", {}, {}}}},
       {{K::kMigrationVersionOrder, "migrations[0]",
         "from_version '1.9' must be strictly less than to_version '1.10' (lexicographic comparison)"},
        {K::kMigrationVersionOrder, "migrations[1]",
         "from_version '2.0' must be strictly less than to_version '2.0' (lexicographic comparison)"},
        {K::kMigrationVersionOrder, "migrations[4]",
         "from_version '\xc3\xa9' must be strictly less than to_version 'z' (lexicographic comparison)"}}},
  };
  // In the migration row, "1.9" is not less than "1.10" because '9' sorts after '1', while "1"
  // precedes "1.0" as its prefix. The byte C3 sorts above 'z', which holds for unsigned bytes but
  // would fail with signed ones.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_ontology_document(c.doc), c.expected) << c.label;
  }
}

TEST(OntologyValidation, ChecksReportInFixedOrder) {
  // This one document breaks a rule in each group of checks: a repeated A, an undeclared parent, C
  // as its own parent, an unknown inverse Q, an unknown endpoint Nope, an unknown owner Ghost, and
  // a migration going from 2 to 1.
  const OntologyDoc doc{
      .entity_types = {entity("A", "Missing"), entity("A"), entity("C", "C")},
      .relation_types = {relation("R", "Q", "A", "Nope")},
      .properties = {property("Ghost", "p")},
      .migrations = {{"2", "1", "t", {}, {}}}};
  std::vector<K> kinds;
  for (const auto& f : validate_ontology_document(doc)) kinds.push_back(f.kind);
  // In order, the three unresolved references after the cycle are the inverse Q, which comes
  // together with its inconsistency finding, then the endpoint Nope, then the owner Ghost. The
  // undeclared parent is reported before the cycle.
  EXPECT_EQ(kinds, (std::vector<K>{K::kDuplicateName, K::kUnresolvedReference, K::kInheritanceCycle,
                                   K::kUnresolvedReference, K::kInverseInconsistency,
                                   K::kUnresolvedReference, K::kUnresolvedReference,
                                   K::kMigrationVersionOrder}));
}

}  // namespace
}  // namespace kw::ontology::validate_test
