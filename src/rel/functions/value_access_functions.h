#pragma once

// Function objects built for one call site: a property read under a fixed key.

#include <memory>
#include <string>

#include "relational/functions/function.h"

namespace kw::rel {

// `cypher_static_value_access` reading `key` from a map, entity or heterogeneous value;
// `subscript` when written `x['key']`, which a row holding no map refuses as a subscript.
std::shared_ptr<const relational::ScalarFunction> static_value_access_function(std::string key,
                                                                               bool subscript = false);

}  // namespace kw::rel
