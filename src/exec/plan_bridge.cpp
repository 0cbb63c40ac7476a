/*
 * Maps a logical direction to its byte and a byte to its debug text; whatever is neither out nor
 * in takes the undirected case.
 */
#include "exec/plan_bridge.h"

#include "exec/adjacency/adjacency_map.h"

namespace kw::exec {

uint8_t direction_byte(ir::Direction direction) {
  switch (direction) {
    case ir::Direction::kOut:
      return kDirOut;
    case ir::Direction::kIn:
      return kDirIn;
    default:
      return kDirBoth;
  }
}

std::string_view direction_debug(uint8_t direction) {
  switch (direction) {
    case kDirOut:
      return "Out";
    case kDirIn:
      return "In";
    default:
      return "Undirected";
  }
}

}  // namespace kw::exec
