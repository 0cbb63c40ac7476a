#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "exec/operator_common.h"

namespace kw::exec {

// One column per requested property field, one value per listed relationship (null where it has
// none), read from the edge property table of the relation type ("*": every such table, the
// first in name order winning).
Result<std::vector<ArrayPtr>> read_edge_property_columns(
    std::string_view rel_type_name, const std::filesystem::path& root,
    const arrow::FieldVector& fields, const std::vector<storage::EntityUuid>& edge_uuids);

}  // namespace kw::exec
