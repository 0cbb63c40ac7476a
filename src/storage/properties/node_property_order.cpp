/*
 * Ranks tables, sorts by rank and then name, and drops repeats.
 */
#include "storage/properties/node_property_order.h"

#include <algorithm>

#include "storage/properties/property_files.h"

namespace kw::storage {

std::vector<std::string> node_property_read_order(std::vector<std::string> tables,
                                                  std::optional<std::string_view> own) {
  // The own-table test comes first, so "_untyped" passed as `own` ranks 0 instead of 2.
  const auto rank = [&](const std::string& table) {
    if (own && table == *own) return 0;
    return table == kUntypedTableKey ? 2 : 1;
  };
  std::sort(tables.begin(), tables.end(), [&](const std::string& a, const std::string& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  // std::unique removes only adjacent repeats, so it must follow the sort.
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  return tables;
}

}  // namespace kw::storage
