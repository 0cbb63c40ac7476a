/*
 * Builds the list of reserved property names once from the topology schemas plus a few fixed
 * names, then checks candidate names against it. Because the list comes from the schemas, a column
 * added to one of them becomes reserved without a change here.
 */
#include "storage/properties/reserved_names.h"

#include <arrow/type.h>

#include <algorithm>

#include "contract/hashing/fingerprint.h"
#include "storage/properties/property_table.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

const std::vector<std::string>& reserved_property_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto* schema : {&topology_node_schema(), &topology_union_edge_schema()}) {
      for (const auto& field : (*schema)->fields()) out.push_back(field->name());
    }
    out.emplace_back(kNodeUuidColumn);
    out.emplace_back(kEdgeUuidColumn);
    out.emplace_back("labels");
    out.emplace_back("rel_type");
    // Sorting serves both steps that follow: `unique` drops only adjacent duplicates, such as a
    // column present in both schemas, and the lookup is a binary search.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

bool is_reserved_property_name(std::string_view name) {
  const auto& names = reserved_property_names();
  return std::binary_search(names.begin(), names.end(), name, std::less<>());
}

Status check_property_name(std::string_view name, bool edge) {
  // Tested first, so a name with a NUL gets this message.
  if (name.find('\0') != std::string_view::npos) {
    return fail(KwError::validation("property " + quote_literal(name) +
                                    " must not contain a NUL character"));
  }
  if (is_reserved_property_name(name)) {
    return fail(KwError::validation("property " + quote_literal(name) + " is a reserved " +
                                    (edge ? "edge" : "node") + " topology field"));
  }
  return ok();
}

}  // namespace kw::storage
