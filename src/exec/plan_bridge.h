#pragma once

#include <cstdint>
#include <string_view>

#include "ir/plan_items.h"

namespace kw::exec {

// The direction byte of a logical direction: 0 out, 1 in, 2 both.
uint8_t direction_byte(ir::Direction direction);
// "Out", "In", "Undirected": the debug spelling.
std::string_view direction_debug(uint8_t direction);

}  // namespace kw::exec
