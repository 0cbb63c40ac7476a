/*
 * Fixes the column names, types, order and nullability of the compiled tables. Small helpers build
 * the fields, non-null unless asked otherwise, and each accessor keeps its schema in a
 * function-local static, which C++ initializes once even under concurrent first calls. Order
 * counts as much as names: OntologyHandle reads metadata and semantic flags by position but
 * properties by name.
 */
#include "ontology/ontology_tables.h"

#include <arrow/api.h>

namespace kw::ontology {

namespace {

std::shared_ptr<arrow::Field> u32(const char* name, bool nullable = false) {
  return arrow::field(name, arrow::uint32(), nullable);
}
std::shared_ptr<arrow::Field> utf8(const char* name, bool nullable = false) {
  return arrow::field(name, arrow::utf8(), nullable);
}
std::shared_ptr<arrow::Field> boolean(const char* name) {
  return arrow::field(name, arrow::boolean(), false);
}

}  // namespace

const std::shared_ptr<arrow::Schema>& ontology_meta_schema() {
  static const auto schema = arrow::schema(
      {utf8("ontology_id"), utf8("version"), utf8("ir_min_version"), utf8("checksum")});
  return schema;
}

// parent_type_id allows null, so a type without a parent needs no reserved id.
const std::shared_ptr<arrow::Schema>& ontology_entity_types_schema() {
  static const auto schema = arrow::schema(
      {u32("entity_type_id"), utf8("name"), boolean("abstract"), u32("parent_type_id", true)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& ontology_relation_types_schema() {
  static const auto schema =
      arrow::schema({u32("relation_type_id"), utf8("name"), u32("src_type_id"),
                     u32("dst_type_id"), u32("inverse_relation_type_id", true)});
  return schema;
}

// property_definition finds these columns by name and type; renaming one that it reads makes it
// return nothing.
const std::shared_ptr<arrow::Schema>& ontology_properties_schema() {
  static const auto schema =
      arrow::schema({u32("property_type_id"), utf8("owner_kind"), u32("owner_type_id"),
                     utf8("name"), utf8("value_type"), boolean("nullable"), boolean("multivalued")});
  return schema;
}

const std::shared_ptr<arrow::Schema>& ontology_constraints_schema() {
  static const auto schema =
      arrow::schema({u32("constraint_id"), utf8("owner_kind"), u32("owner_type_id"),
                     utf8("constraint_kind"), utf8("expr_json", true)});
  return schema;
}

// semantic_flags reads the owner id at position 1 and the flags at 2 to 6, so a column inserted
// among them would shift what it reads.
const std::shared_ptr<arrow::Schema>& ontology_semantic_flags_schema() {
  static const auto schema = arrow::schema(
      {utf8("owner_kind"), u32("owner_type_id"), boolean("transitive"), boolean("symmetric"),
       boolean("reflexive"), boolean("functional"), boolean("acyclic")});
  return schema;
}

// Only max_count may be null, so a rule can leave its upper end open but must state a minimum.
const std::shared_ptr<arrow::Schema>& ontology_cardinality_rules_schema() {
  static const auto schema =
      arrow::schema({u32("rule_id"), u32("relation_type_id"), utf8("endpoint"), u32("min_count"),
                     u32("max_count", true)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& ontology_aliases_schema() {
  static const auto schema = arrow::schema(
      {utf8("owner_kind"), u32("owner_type_id"), utf8("alias"), utf8("source", true)});
  return schema;
}

}  // namespace kw::ontology
