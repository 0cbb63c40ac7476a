/*
 * Maps relationship property names to row columns and back, prefixing just the names that clash
 * with a topology column, and finds the column that holds a relationship's type.
 */
#include "plan/edge_property_names.h"

#include <algorithm>
#include <array>

namespace kw::plan {

namespace {

constexpr std::string_view kShadowedPrefix = "__edge_property_";

}  // namespace

bool is_topology_edge_field(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kFields = {
      "src_uuid", "dst_uuid", "edge_id", "src_id", "dst_id", "created_at", "rel_type_name",
      "rel_type"};
  return std::find(kFields.begin(), kFields.end(), name) != kFields.end();
}

std::string edge_property_column(std::string_view property) {
  // "weight" stays as it is, while "edge_id" becomes "__edge_property_edge_id".
  if (!is_topology_edge_field(property)) return std::string(property);
  std::string column(kShadowedPrefix);
  column.append(property);
  return column;
}

std::string edge_property_name(std::string_view column) {
  if (column.starts_with(kShadowedPrefix)) {
    const auto property = column.substr(kShadowedPrefix.size());
    // The prefix is removed only if a topology name follows, so a property really called
    // "__edge_property_weight" keeps its full name.
    if (is_topology_edge_field(property)) return std::string(property);
  }
  return std::string(column);
}

std::optional<size_t> edge_type_column(const relational::PlanSchema& schema,
                                       const std::string& qualifier) {
  // The order matters: rel_type_name wins where both columns exist.
  if (auto matched = schema.index_of(qualifier, "rel_type_name")) return matched;
  return schema.index_of(qualifier, "rel_type");
}

}  // namespace kw::plan
