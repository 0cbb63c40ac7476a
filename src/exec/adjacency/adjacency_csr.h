// The adjacency of one relation type and direction as compressed rows by node id: one flat array
// of (edge id, neighbour id) entries and the offsets of each node's run in it. Node ids of a
// topology are dense, so the offsets cost a few bytes per node, where a hash map of lists costs a
// table slot, a list header and an allocation per node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::storage {
struct AdjacencyDelta;
struct AdjacencyManifestEntry;
struct CsrAdjacency;
}

namespace kw::exec {

using AdjacencyEntry = std::pair<uint64_t, uint64_t>;  // (edge id, neighbour id)

class TopologyAdjacencySource;

struct AdjacencyCsr {
  // Node id r lists entries[offsets[r] .. offsets[r + 1]); empty when nothing is listed.
  std::vector<uint64_t> offsets;
  std::vector<AdjacencyEntry> entries;
  // Set by `measure_csr`: the range of the neighbour ids, and whether a node lists itself.
  uint64_t least_neighbour = UINT64_MAX;
  uint64_t greatest_neighbour = 0;
  bool self_loops = false;
  // Self-loop entries whose edge is already listed at the same node: in both directions a
  // self-loop sits in its node's list twice and is taken once.
  uint64_t repeated_loops = 0;

  uint64_t node_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const AdjacencyEntry> list_of(uint64_t node) const {
    if (node >= node_count()) return {};
    return {entries.data() + offsets[node], entries.data() + offsets[node + 1]};
  }
  uint64_t bytes() const {
    return offsets.size() * sizeof(uint64_t) + entries.size() * sizeof(AdjacencyEntry);
  }
};
using AdjacencyCsrPtr = std::shared_ptr<const AdjacencyCsr>;

// Listings by node id fit compressed rows when the largest id is not far above their number;
// ids far apart stay in a map.
bool dense_enough(uint64_t largest_node, uint64_t listings);

void measure_csr(AdjacencyCsr& csr);

// The rows of a persisted file, or of both directions merged by edge id as the map lists them.
AdjacencyCsr csr_from_storage(storage::CsrAdjacency&& csr);
AdjacencyCsr csr_from_both(const storage::CsrAdjacency& out, const storage::CsrAdjacency& in);
// The map of the same lists (a node without entries is absent).
AdjacencyMapPtr map_from_csr(const AdjacencyCsr& csr);

// The lists of the topology's edge tables as compressed rows; null when the node ids lie too far
// apart.
Result<AdjacencyCsrPtr> build_csr_from_topology(const TopologyAdjacencySource& source,
                                                std::string_view rel_type_name,
                                                uint8_t direction);

// The rows of one key and direction from the persisted CSR files, with the deltas laid over them
// (none when `deltas` is empty).
Result<AdjacencyCsrPtr> load_csr_from_index(
    const std::filesystem::path& root, std::string_view key, uint8_t direction,
    const std::vector<storage::AdjacencyManifestEntry>& entries,
    const std::vector<storage::AdjacencyDelta>& deltas);

// One relation type's adjacency in one direction as the operators read it: compressed rows when
// the provider has them, its map otherwise.
class AdjacencyLists {
 public:
  AdjacencyLists() = default;
  explicit AdjacencyLists(AdjacencyCsrPtr csr) : csr_(std::move(csr)) {}
  explicit AdjacencyLists(AdjacencyMapPtr map) : map_(std::move(map)) {}

  std::span<const AdjacencyEntry> list_of(uint64_t node) const {
    if (csr_ != nullptr) return csr_->list_of(node);
    if (map_ == nullptr) return {};
    const auto it = map_->find(node);
    if (it == map_->end()) return {};
    return it->second;
  }
  // Compressed rows, or null when the lists are a map.
  const AdjacencyCsr* csr() const { return csr_.get(); }
  // The map, or null when the lists are compressed rows.
  const AdjacencyMap* map() const { return map_.get(); }
  bool empty() const { return csr_ == nullptr && map_ == nullptr; }

 private:
  AdjacencyCsrPtr csr_;
  AdjacencyMapPtr map_;
};

// The provider's compressed rows when it builds them (the engine's adjacency state and the
// topology source do), else its map.
Result<AdjacencyLists> open_adjacency(const AdjacencyProvider& provider,
                                      std::string_view rel_type_name, uint8_t direction);

}  // namespace kw::exec
