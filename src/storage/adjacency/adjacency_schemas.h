#pragma once

#include <memory>

#include <arrow/type_fwd.h>

namespace kw::storage {

// Child fields of one adjacency list entry: edge_id and neighbor_id, both UInt64, not null.
arrow::FieldVector adjacency_entry_fields();

// Shared, process-wide schemas of the adjacency index files; built once, never changed.
const std::shared_ptr<arrow::Schema>& adjacency_list_schema();
const std::shared_ptr<arrow::Schema>& adjacency_manifest_schema();
const std::shared_ptr<arrow::Schema>& adjacency_delta_schema();

// Field-by-field equality (name, type with nested fields and nullability, nullability, field
// metadata); schema-level metadata is not compared.
bool same_fields(const arrow::Schema& found, const arrow::Schema& expected);

}  // namespace kw::storage
