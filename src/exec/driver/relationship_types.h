// Relationships matched by a pattern that names their type carry no type column when the
// ontology keeps one table per type; the writes that follow read the type row by row.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"

namespace kw::exec::driver {

// The relationship variables the statement binds through a pattern of one named type, with that
// type's name.
std::vector<std::pair<ir::VarId, std::string>> relationships_of_one_type(
    const ir::GraphPlan& plan, const rel::Lowerer& lowerer);

// Gives each of `typed` that the rows hold without a type column the column `rel_type_name`,
// its type's name (null where the relationship is).
Status name_relationship_types(WorkingRows& rows,
                               const std::vector<std::pair<ir::VarId, std::string>>& typed);

}  // namespace kw::exec::driver
