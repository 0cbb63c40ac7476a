// What the analyze members collect from the projection (node UUIDs, one UUID triple per
// adjacency entry) and the UUID-indexed working graphs their bodies build from it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/framework/stepped_checkpoint.h"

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
inline std::pair<uint64_t, uint64_t> uuid_key(const UuidBytes& uuid) {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, uuid.data(), 8);
  std::memcpy(&lo, uuid.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = std::byteswap(hi);
    lo = std::byteswap(lo);
  }
  return {hi, lo};
}

// Node UUIDs in ascending byte order; a vertex index is a position here.
class UuidIndex final {
 public:
  // The same index from the projection's kept node ranks: the same steps, the same failure at
  // the first repeated UUID.
  static AlgoResult<UuidIndex> from_ranks(const AlgorithmProjection& projection,
                                          const ProjectionOrder& order, std::string_view member,
                                          SteppedCheckpoint& steps);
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

// Where a member's UUID graph comes from: the lists `collect_uuid_graph` gathered, or the
// projection itself when `has_plain_uuid_layout` holds, read through its kept UUID ranks.
struct UuidGraphSource {
  std::span<const UuidBytes> nodes;
  std::span<const UuidTriple> edges;
  const AlgorithmProjection* projection = nullptr;
  std::shared_ptr<const ProjectionOrder> order;  // with `projection`

  static UuidGraphSource of_lists(std::span<const UuidBytes> nodes,
                                  std::span<const UuidTriple> edges) {
    UuidGraphSource source;
    source.nodes = nodes;
    source.edges = edges;
    return source;
  }
};

// Every position has a UUID, every entry a target inside the selection and the rows cover the
// entries: `collect_uuid_graph` cannot fail on it and its lists are the projection in order.
bool has_plain_uuid_layout(const AlgorithmProjection& projection);
// Every check of `has_plain_uuid_layout` but the one per entry: with each entry's target below
// the node count as well, the layout is plain.
bool has_plain_uuid_shape(const AlgorithmProjection& projection);

// The source a member reads: for a plain layout, the projection with the kept ranks taken
// (a refused allocation fails as "{member} node projection allocation failed") and the
// collection's checkpoints charged; otherwise the collected lists, held in `collected`. A member
// that reads no edge rank when every edge is listed once at each end
// (`edges_listed_once_at_each_end`) passes `node_ranks_serve`: such a projection's edges are
// then not ranked.
AlgoResult<UuidGraphSource> uuid_graph_source(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context,
                                              std::string_view member, UuidGraph& collected,
                                              bool node_ranks_serve = false);

// `UuidIndex::build` and `index_edges` over a source, the same result, steps and failures
// either way.
AlgoResult<UuidIndex> build_uuid_index(const UuidGraphSource& source, std::string_view member,
                                       SteppedCheckpoint& steps);
AlgoResult<std::vector<IndexedEdge>> index_source_edges(const UuidGraphSource& source,
                                                        const UuidIndex& index, bool undirected,
                                                        std::string_view member,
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
