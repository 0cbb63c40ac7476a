#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/error.h"

namespace kw::exec {

// Direction bytes shared by the expansion operators and the adjacency.
inline constexpr uint8_t kDirOut = 0;
inline constexpr uint8_t kDirIn = 1;
inline constexpr uint8_t kDirBoth = 2;

// Cache status bytes, printed by EXPLAIN.
inline constexpr uint8_t kCacheHit = 0;
inline constexpr uint8_t kCacheMiss = 1;
inline constexpr uint8_t kCacheBuilding = 2;

// (edge id, neighbour node id) pairs of one node, in a fixed order.
using AdjacencyList = std::vector<std::pair<uint64_t, uint64_t>>;
using AdjacencyMap = std::unordered_map<uint64_t, AdjacencyList>;
using AdjacencyMapPtr = std::shared_ptr<const AdjacencyMap>;

// How the operators reach the adjacency of one relation type in one direction.
class AdjacencyProvider {
 public:
  virtual ~AdjacencyProvider() = default;
  virtual Result<AdjacencyMapPtr> adjacency_for(std::string_view rel_type_name,
                                                uint8_t direction) const = 0;
  virtual uint8_t cache_status(std::string_view rel_type_name, uint8_t direction) const = 0;
};
using AdjacencyProviderPtr = std::shared_ptr<const AdjacencyProvider>;

// "*" (every relation type) is keyed "_all"; every other name is its own key.
std::string relation_type_key(std::string_view rel_type_name);

// "->", "<-", "--".
std::string_view direction_arrow(uint8_t direction);
// "hit", "miss", "building".
std::string_view cache_status_word(uint8_t status);

}  // namespace kw::exec
