// The one order in which a node's property tables give its values. A node may hold rows in
// several of them: one stored before an ontology was adopted or cleared keeps a row in its
// label's table and one in "_untyped", and a node read through a label it gained later keeps its
// properties in its first label's table. Of the node's rows, taken in this order, the first that
// holds a property (a non-null value, of whatever kind) gives it; a later table only fills in
// what the earlier ones lack. Every reader of a node's properties answers as a Cypher scan does
// by taking its tables in this order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::storage {

// `tables` in read order, each once: `own` (the scanned label's table) first when it is among
// them, the other label tables in name order, "_untyped" last.
std::vector<std::string> node_property_read_order(std::vector<std::string> tables,
                                                  std::optional<std::string_view> own = {});

}  // namespace kw::storage
