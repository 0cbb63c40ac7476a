// The fixed schemas of the eight compiled ontology tables. Each is built once per process and
// shared by every compiled ontology.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

namespace kw::ontology {

const std::shared_ptr<arrow::Schema>& ontology_meta_schema();
const std::shared_ptr<arrow::Schema>& ontology_entity_types_schema();
const std::shared_ptr<arrow::Schema>& ontology_relation_types_schema();
const std::shared_ptr<arrow::Schema>& ontology_properties_schema();
const std::shared_ptr<arrow::Schema>& ontology_constraints_schema();
const std::shared_ptr<arrow::Schema>& ontology_semantic_flags_schema();
const std::shared_ptr<arrow::Schema>& ontology_cardinality_rules_schema();
const std::shared_ptr<arrow::Schema>& ontology_aliases_schema();

}  // namespace kw::ontology
