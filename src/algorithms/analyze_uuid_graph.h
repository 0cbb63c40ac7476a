// What the analyze members collect from the projection (node UUIDs, one UUID triple per
// adjacency entry) and the UUID-indexed working graphs their bodies build from it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/algorithm_projection.h"
#include "algorithms/stepped_checkpoint.h"

namespace kw::algorithms {

// One adjacency entry: the node it was listed under is the source.
struct UuidTriple {
  UuidBytes edge{};
  UuidBytes source{};
  UuidBytes target{};
  double weight = 1.0;
};

struct UuidGraph {
  std::vector<UuidBytes> nodes;  // projection order
  std::vector<UuidTriple> edges;  // projection order
};

// The analyze capability record of a catalogue index.
AlgorithmCapability analyze_capability(uint8_t index);

// Fails with the output-row error when the limit is below the member's fixed row count.
AlgoStatus check_fixed_rows(const AlgorithmExecutionContext& context, uint64_t rows);

// Nodes and entries in projection order, a checkpoint before items 0, 4096, 8192 ...;
// "{member} node has no UUID identity" for a node or neighbour without one. Both lists are
// reserved up front: "{member} node projection allocation failed", "{member} stored-edge
// projection allocation failed" when that is refused.
AlgoResult<UuidGraph> collect_uuid_graph(const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context,
                                         std::string_view member);

AlgorithmError member_failure(std::string_view member, std::string_view what);

// A UUID as two big-endian halves; the pair order is the UUID byte order.
std::pair<uint64_t, uint64_t> uuid_key(const UuidBytes& uuid);

// Node UUIDs in ascending byte order; a vertex index is a position here.
class UuidIndex final {
 public:
  // "{member} node UUIDs must be unique" on a repeated UUID; one step per node.
  static AlgoResult<UuidIndex> build(std::span<const UuidBytes> nodes, std::string_view member,
                                     SteppedCheckpoint& steps);
  std::optional<uint32_t> find(const UuidBytes& uuid) const;
  size_t size() const { return sorted_.size(); }
  const UuidBytes& uuid(uint32_t index) const { return sorted_[index]; }

 private:
  std::vector<UuidBytes> sorted_;
  // The same UUIDs as big-endian halves: integer comparisons for the look-ups.
  std::vector<std::pair<uint64_t, uint64_t>> keys_;
};

// One relationship once, endpoints as vertex indexes, in ascending edge UUID order.
struct IndexedEdge {
  UuidBytes edge{};
  uint32_t source = 0;
  uint32_t target = 0;
  double weight = 1.0;
};

// Deduplicates the entries by edge UUID: a relationship listed twice with the same endpoints
// (in the undirected case in either orientation) and weight counts once; other endpoints or
// another weight fail with
// "{member} edge UUID has inconsistent adjacency entries". An endpoint outside the index fails
// with "{member} edge endpoint is outside node selection". Undirected edges get the smaller
// vertex index as source. One step per entry.
AlgoResult<std::vector<IndexedEdge>> index_edges(const UuidIndex& index,
                                                 std::span<const UuidTriple> entries,
                                                 bool undirected, std::string_view member,
                                                 SteppedCheckpoint& steps);

// Sorted, duplicate-free neighbour lists over vertex indexes.
class NeighbourSets final {
 public:
  // Both directions of every non-loop edge when `symmetric`, else source to target only.
  static NeighbourSets build(size_t vertices, std::span<const IndexedEdge> edges, bool symmetric);
  std::span<const uint32_t> of(uint32_t v) const {
    return std::span(targets_).subspan(offsets_[v], offsets_[v + 1] - offsets_[v]);
  }
  bool contains(uint32_t v, uint32_t w) const;
  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

 private:
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> targets_;
};

}  // namespace kw::algorithms
