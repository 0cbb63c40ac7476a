#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

// The names the storage layout keeps for itself, in byte order: the key and bookkeeping columns
// of the node, relationship and property tables, and the fields an entity value carries beside
// its properties (`labels`, `rel_type`). A property under one of them would be shadowed by the
// engine's own column when read back, so no write path may store one.
const std::vector<std::string>& reserved_property_names();

bool is_reserved_property_name(std::string_view name);

// Refuses, as a validation error naming it, a property name that is reserved or holds a NUL
// (which C interfaces under us would cut short). `edge` picks the wording for a relationship.
Status check_property_name(std::string_view name, bool edge);

}  // namespace kw::storage
