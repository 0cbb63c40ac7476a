/*
 * Flattens the adjacency of a projection into a list of edges in ascending edge UUID order, with
 * one record per UUID. Endpoints are checked first, then the precomputed edge ranks decide the
 * route. If each entry has a rank of its own, records are written straight to their final slots;
 * otherwise entries are gathered by rank or by a plain sort, and equal UUIDs are merged. Both
 * routes put the smaller endpoint UUID first in undirected projections. The optional endpoint list
 * is filled in step with the edges, so one index addresses both.
 */
#include "algorithms/flow_projection.h"

#include <algorithm>
#include <new>

#include "algorithms/projection_order.h"

namespace kw::algorithms {

namespace {

// Keeps an edge and the projection positions of its two ends together, so that sorting or
// reordering cannot separate them.
struct Listed {
  FlowEdge edge;
  FlowEndpoints ends;
};

// The entries in ascending edge UUID order through the projection's kept edge ranks: a
// counting pass instead of a sort of 16-byte keys. Entries of one rank carry one edge UUID.
std::vector<Listed> by_edge_rank(const AlgorithmProjection& projection,
                                 const ProjectionOrder& order) {
  // Counts go one slot to the right so that the running sum turns start[r] into the first output
  // slot of rank r. Ranks 0, 1, 1, 2 give the counts 0, 1, 2, 1 and then the starts 0, 1, 3, 4.
  std::vector<uint64_t> start(order.edge_ranks + 1, 0);
  for (const uint32_t rank : order.edge_rank) ++start[rank + 1];
  for (uint64_t r = 0; r < order.edge_ranks; ++r) start[r + 1] += start[r];
  std::vector<Listed> listed(projection.entries.size());
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    const uint64_t begin = projection.offsets[p];
    const auto row = projection.neighbours_at(p);
    for (size_t k = 0; k < row.size(); ++k) {
      const auto& entry = row[k];
      // The post-increment moves the cursor of this rank on, so entries sharing a rank land side
      // by side in adjacency order.
      listed[start[order.edge_rank[begin + k]]++] = {
          FlowEdge{entry.edge_uuid, projection.node_uuids[p], projection.node_uuids[entry.target],
                   entry.weight},
          FlowEndpoints{p, entry.target}};
    }
  }
  return listed;
}

}  // namespace

AlgoResult<std::vector<FlowEdge>> build_flow_projection(const AlgorithmProjection& projection,
                                                        std::vector<FlowEndpoints>* endpoints) {
  const auto no_uuid = [] {
    return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
  };
  // Both ends of every entry are checked before any record is built, because the loops further
  // down index node_uuids without a bounds check.
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) return no_uuid();
    for (const auto& entry : projection.neighbours_at(p)) {
      if (entry.target >= projection.node_uuids.size()) return no_uuid();
    }
  }
  std::shared_ptr<const ProjectionOrder> order;
  try {
    order = projection_order(projection);
  } catch (const std::bad_alloc&) {
    order = nullptr;  // the plain sort below needs no ranks
  }
  // A rank is looked up at offsets[p] + k, so the ranks are used only when there is one per entry
  // and the offsets have one slot per node plus the closing one.
  const bool ranked = order && order->edge_rank.size() == projection.entries.size() &&
                      projection.offsets.size() == projection.nodes.size() + 1;
  if (ranked && order->edge_ranks == projection.entries.size()) {
    // Every entry its own edge UUID: each goes straight to its rank, nothing to merge.
    std::vector<FlowEdge> edges(projection.entries.size());
    if (endpoints) endpoints->assign(projection.entries.size(), FlowEndpoints{});
    for (size_t p = 0; p < projection.nodes.size(); ++p) {
      const uint64_t begin = projection.offsets[p];
      const auto row = projection.neighbours_at(p);
      for (size_t k = 0; k < row.size(); ++k) {
        const auto& entry = row[k];
        const uint32_t rank = order->edge_rank[begin + k];
        FlowEdge& edge = edges[rank];
        edge = {entry.edge_uuid, projection.node_uuids[p], projection.node_uuids[entry.target],
                entry.weight};
        FlowEndpoints ends{p, entry.target};
        // UUIDs and positions are swapped together, so ends.source still names the node of
        // edge.source_uuid.
        if (!projection.directed && edge.target_uuid < edge.source_uuid) {
          std::swap(edge.source_uuid, edge.target_uuid);
          std::swap(ends.source, ends.target);
        }
        if (endpoints) (*endpoints)[rank] = ends;
      }
    }
    return edges;
  }
  std::vector<Listed> listed;
  if (ranked) {
    listed = by_edge_rank(projection, *order);
  } else {
    listed.reserve(projection.entries.size());
    for (size_t p = 0; p < projection.nodes.size(); ++p) {
      for (const auto& entry : projection.neighbours_at(p)) {
        listed.push_back({FlowEdge{entry.edge_uuid, projection.node_uuids[p],
                                   projection.node_uuids[entry.target], entry.weight},
                          FlowEndpoints{p, entry.target}});
      }
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      return a.edge.edge_uuid < b.edge.edge_uuid;
    });
  }
  // This has to come before the merge: an undirected edge listed as A to B and as B to A compares
  // equal only once both rows have the same orientation.
  if (!projection.directed) {
    for (auto& l : listed) {
      if (l.edge.target_uuid < l.edge.source_uuid) {
        std::swap(l.edge.source_uuid, l.edge.target_uuid);
        std::swap(l.ends.source, l.ends.target);
      }
    }
  }
  // One row per edge UUID: an undirected edge is listed from both ends and must agree.
  std::vector<FlowEdge> edges;
  edges.reserve(listed.size());
  if (endpoints) {
    endpoints->clear();
    endpoints->reserve(listed.size());
  }
  // Equal UUIDs are adjacent here, so comparing with the last kept edge finds each repeat. The
  // comparison covers endpoints and capacity: two rows of weight 2 collapse into one, while
  // weights 2 and 3 under one UUID are an error.
  for (const auto& l : listed) {
    if (!edges.empty() && edges.back().edge_uuid == l.edge.edge_uuid) {
      if (!(edges.back() == l.edge)) {
        return std::unexpected(AlgorithmError::execution_failed(
            "capacity adjacency has conflicting rows for one edge UUID"));
      }
      continue;
    }
    edges.push_back(l.edge);
    if (endpoints) endpoints->push_back(l.ends);
  }
  return edges;
}

}  // namespace kw::algorithms
