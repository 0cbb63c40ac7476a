#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "storage/properties/property_def.h"

namespace kw::storage {

// Child fields of the temporal structs; every child is nullable.
arrow::FieldVector date_fields();
arrow::FieldVector time_fields();
arrow::FieldVector local_datetime_fields();
arrow::FieldVector datetime_fields();
arrow::FieldVector duration_fields();

// Child fields of one adjacency list entry: `edge_id`, `neighbor_id`, both UInt64, not null.
arrow::FieldVector adjacency_entry_fields();

// The declared Arrow type of an ontology property value type.
std::shared_ptr<arrow::DataType> property_value_arrow_type(PropertyValueType type);

// Schema of the typed node property table of one entity type, from its declarations.
std::shared_ptr<arrow::Schema> property_table_schema(std::string_view entity_type,
                                                     std::span<const PropertyDef> properties);

// Process-wide shared schemas: built once, every call returns the same object.
const std::shared_ptr<arrow::Schema>& topology_node_schema();
const std::shared_ptr<arrow::Schema>& topology_edge_schema();
// `topology_edge_schema` followed by `rel_type_name`: the "_exploratory" edge table.
const std::shared_ptr<arrow::Schema>& topology_union_edge_schema();
const std::shared_ptr<arrow::Schema>& node_uuid_schema();
const std::shared_ptr<arrow::Schema>& edge_uuid_schema();
const std::shared_ptr<arrow::Schema>& adjacency_manifest_schema();
const std::shared_ptr<arrow::Schema>& adjacency_list_schema();
const std::shared_ptr<arrow::Schema>& adjacency_delta_schema();

}  // namespace kw::storage
