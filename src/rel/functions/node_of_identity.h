#pragma once

// The node a relationship value names at one of its ends, found by the node's UUID.

#include <memory>
#include <optional>

#include "rel/functions/graph_functions.h"
#include "relational/functions/function.h"

namespace kw::rel {

// One argument, FixedSizeBinary(16) node UUIDs; the answer is the node value a path's nodes
// carry (its labels and properties with `settings`, its UUID alone without), null where the
// UUID is.
std::shared_ptr<const relational::ScalarFunction> node_of_identity_function(
    std::optional<PathNodeHydration> settings, PathNodeHydrator hydrator);

// One argument, values of mixed kinds; the answer is the UUID of the stored start (`start`) or
// end of each row's relationship, null for a null row. A row holding another kind is refused.
std::shared_ptr<const relational::ScalarFunction> relationship_end_identity_function(bool start);

}  // namespace kw::rel
