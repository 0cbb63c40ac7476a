#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

// One topology edge: dense endpoint ids and dense edge id within one topology generation.
struct EdgeTriple {
  uint64_t src_id = 0;
  uint64_t edge_id = 0;
  uint64_t dst_id = 0;
  bool operator==(const EdgeTriple&) const = default;
};

enum class AdjacencyDirection : uint8_t { kOut, kIn };

// "out" or "in", as written in file names and the manifest.
std::string_view direction_name(AdjacencyDirection direction);

// Compressed sparse rows: row r (node id r) owns positions offsets[r] .. offsets[r+1].
struct CsrAdjacency {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> edge_ids;
  std::vector<uint64_t> neighbor_ids;

  uint64_t node_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  Status validate() const;
  bool operator==(const CsrAdjacency&) const = default;
};

// Rows keyed by source (Out) or target (In); entries of a row ordered by edge id, then
// neighbour. The node count is the largest row key plus one.
CsrAdjacency build_csr(const std::vector<EdgeTriple>& triples, AdjacencyDirection direction);

}  // namespace kw::storage
