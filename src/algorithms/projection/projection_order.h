// Node and edge UUID ranks of a projection. The analyze members order nodes and edges by UUID;
// the ranks give the same orders as integer comparisons, and a projection and its copies keep
// them after the first member has paid for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kw::algorithms {

class AlgorithmProjection;

struct ProjectionOrder {
  // Rank of each position in ascending (node UUID, position) order, and the position at each
  // rank.
  std::vector<uint32_t> node_rank;
  std::vector<uint32_t> by_rank;
  // The first rank whose UUID equals the one before it.
  std::optional<uint64_t> first_repeated_rank;
  // Per adjacency entry, the dense rank of its edge UUID: equal UUIDs share a rank.
  std::vector<uint32_t> edge_rank;
  uint64_t edge_ranks = 0;
};

// The projection's ranks, built on first use and kept with it (thread-safe). Throws
// std::bad_alloc when the ranks do not fit; the caller labels the failure.
std::shared_ptr<const ProjectionOrder> projection_order(const AlgorithmProjection& projection);

// The node ranks, for a member that never reads edge ranks (ranking every edge UUID would cost
// more than its whole run): the kept order's when taken, else node ranks alone, kept likewise.
// Edge ranks in the answer may be absent. Throws std::bad_alloc like `projection_order`.
std::shared_ptr<const ProjectionOrder> node_uuid_order(const AlgorithmProjection& projection);

// Records, with the projection as it is now, that all its entries of one edge id carry one
// edge UUID (as when each id is one stored row): the edge ranks then skip that check. Forgotten
// once the entries change in number.
void note_edge_ids_name_one_uuid(const AlgorithmProjection& projection);

// Records, with the projection as it is now, that every edge row it lists is listed exactly
// once at each of its ends (a loop twice at its node), both listings carrying the row's UUID,
// edge id and weight, as a projection in both directions read from stored rows lists them.
// Forgotten once the entries change in number.
void note_rows_listed_at_both_ends(const AlgorithmProjection& projection);

// Whether the note above holds for the projection as it is now.
bool rows_listed_at_both_ends(const AlgorithmProjection& projection);

// Whether the note above holds and no two rows share an edge UUID: every edge UUID is then
// listed exactly once at each of its ends with one weight, and the members may skip their
// per-entry consistency passes. Read from the kept ranks when they are taken; otherwise found
// without ranking the edges, and kept likewise. Throws std::bad_alloc like `projection_order`.
bool edges_listed_once_at_each_end(const AlgorithmProjection& projection);

// Gives `side`, made of the entries of `both` whose flag in `outgoing` equals `keep` (in order),
// the ranks `both` holds already, if it holds them: the nodes are the same, and every edge of
// `both` is listed once on each side, so the node ranks and the dense edge ranks carry over.
void carry_side_order(const AlgorithmProjection& both, std::span<const uint8_t> outgoing,
                      uint8_t keep, const AlgorithmProjection& side);

}  // namespace kw::algorithms
