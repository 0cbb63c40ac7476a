#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

inline constexpr std::string_view kNodeUuidColumn = "node_uuid";
inline constexpr std::string_view kEdgeUuidColumn = "edge_uuid";
inline constexpr std::string_view kEntityTypeMetadataKey = "knotwright.entity_type";
inline constexpr std::string_view kRelTypeMetadataKey = "knotwright.rel_type";

// The schema and columns of one property table, identity column first.
struct PropertyTableColumns {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::Array>> columns;
};

// Derives each property column's type from all of its values, so every stored value keeps its
// value and kind; the columns follow the identity column in the order names are first met.
Result<PropertyTableColumns> build_node_property_table(std::string_view label,
                                                std::span<const PropertyRow> rows);
Result<PropertyTableColumns> build_edge_property_table(std::string_view rel_type,
                                                std::span<const PropertyRow> rows);

// Stored rows back into property rows, in table order; a null cell is an absent property.
Result<std::vector<PropertyRow>> decode_node_property_rows(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
Result<std::vector<PropertyRow>> decode_edge_property_rows(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// One row per entity, at the place of its first row; the maps of later rows of the same UUID
// are laid over it in order, so a later value wins. Tables written before rows were kept
// unique may hold several rows for one entity; every reader and writer sees them this way.
std::vector<PropertyRow> collapse_property_rows(std::vector<PropertyRow> rows);

}  // namespace kw::storage
