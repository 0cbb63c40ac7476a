// A relationship property may carry the name of a topology column of relationships (`src_id`,
// `edge_id`, ...). Beside those columns it travels in the rows under a column name of its own,
// so that reading the property never yields the topology value.
#pragma once

#include <string>
#include <string_view>

namespace kw::plan {

// Whether `name` is a topology column of the relationship rows other than the `edge_uuid` key.
bool is_topology_edge_field(std::string_view name);
// The column that carries the relationship property `property` in the rows.
std::string edge_property_column(std::string_view property);
// The property a relationship property column carries.
std::string edge_property_name(std::string_view column);

}  // namespace kw::plan
