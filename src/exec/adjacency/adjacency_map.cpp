/*
 * Turns relation type names into cache keys, and direction and status bytes into the words that
 * stand for them.
 */
#include "exec/adjacency/adjacency_map.h"

#include "storage/adjacency/adjacency_files.h"
#include "storage/catalog/topology_reads.h"

namespace kw::exec {

std::string relation_type_key(std::string_view rel_type_name) {
  if (rel_type_name == storage::kAnyRelation) return std::string(storage::kAllRelations);
  return std::string(rel_type_name);
}

std::string_view direction_arrow(uint8_t direction) {
  switch (direction) {
    case kDirOut:
      return "->";
    case kDirIn:
      return "<-";
    // Whatever is neither out nor in reads as both, so a byte outside the three constants also
    // gives "--".
    default:
      return "--";
  }
}

std::string_view cache_status_word(uint8_t status) {
  switch (status) {
    case kCacheHit:
      return "hit";
    case kCacheMiss:
      return "miss";
    default:
      return "building";
  }
}

}  // namespace kw::exec
