// A relationship property may carry the name of a topology column of relationships (`src_id`,
// `edge_id`, ...). Beside those columns it travels in the rows under a column name of its own,
// so that reading the property never yields the topology value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relational/plan_schema.h"

namespace kw::plan {

// Whether `name` is a topology column of the relationship rows other than the `edge_uuid` key.
bool is_topology_edge_field(std::string_view name);
// The column that carries the relationship property `property` in the rows.
std::string edge_property_column(std::string_view property);
// The property a relationship property column carries.
std::string edge_property_name(std::string_view column);
// The column of a bound relationship that names its type row by row: `rel_type_name` for one a
// pattern matched or created, `rel_type` for one taken from a value (unwound from a list, read
// from a path or a map). A property of either name travels under its own column, so neither is
// ever a property.
std::optional<size_t> edge_type_column(const relational::PlanSchema& schema,
                                       const std::string& qualifier);

}  // namespace kw::plan
