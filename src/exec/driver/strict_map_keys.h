#pragma once

// Strict mode checks the keys of a SET map that only the running statement knows (a parameter,
// a row's map, another entity's properties) as the binder checks a map literal's keys.

#include <string_view>

#include "contract/error.h"
#include "exec/driver/write_driver.h"
#include "ir/plan_items.h"

namespace kw::exec::driver {

// The binder's refusal of `key` for the entity `item` writes to; ok for an item the binder left
// unchecked and outside strict mode.
Status check_strict_map_key(const WriteContext& context, const ir::SetMapItem& item,
                            std::string_view key);

}  // namespace kw::exec::driver
