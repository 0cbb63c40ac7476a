#pragma once

// Strict mode checks the keys of a SET map that only the running statement knows (a parameter,
// a row's map, another entity's properties) as the binder checks a map literal's keys.

#include <string>
#include <vector>

#include "contract/error.h"
#include "exec/driver/write_driver.h"
#include "ir/plan_items.h"

namespace kw::exec::driver {

// The binder's refusal of the `keys` the entity `item` writes to does not declare, each told
// once in the order met and joined as the binder joins them for a map written out; ok for an
// item the binder left unchecked and outside strict mode.
Status check_strict_map_keys(const WriteContext& context, const ir::SetMapItem& item,
                             const std::vector<std::string>& keys);

}  // namespace kw::exec::driver
