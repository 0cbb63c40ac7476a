#include "algorithms/paths/flow_projection.h"

#include <algorithm>
#include <new>

#include "algorithms/projection/projection_order.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

// Every listing in edge UUID order: its flow record (oriented when undirected) and positions.
struct Listed {
  std::vector<FlowEdge> edges;
  std::vector<FlowEndpoints> ends;
};

void put(const AlgorithmProjection& projection, size_t p, const ProjectedEdge& entry,
         FlowEdge& edge, FlowEndpoints& ends) {
  edge = {entry.edge_uuid, projection.node_uuids[p], projection.node_uuids[entry.target],
          entry.weight};
  ends = {p, entry.target};
  if (!projection.directed && edge.target_uuid < edge.source_uuid) {
    std::swap(edge.source_uuid, edge.target_uuid);
    std::swap(ends.source, ends.target);
  }
}

constexpr size_t kNodeRange = size_t{1} << 12;

// The entries in ascending edge UUID order through the projection's kept edge ranks: a
// counting pass instead of a sort of 16-byte keys. Entries of one rank carry one edge UUID and
// keep their listing order.
Listed by_edge_rank(const AlgorithmProjection& projection, const ProjectionOrder& order) {
  const size_t m = projection.entries.size();
  Listed listed;
  listed.edges.resize(m);
  listed.ends.resize(m);
  // Every rank listed once (the usual directed case): its rank is its place.
  const bool distinct = order.edge_ranks == m;
  std::vector<uint64_t> start;
  if (!distinct) {
    start.assign(order.edge_ranks + 1, 0);
    for (const uint32_t rank : order.edge_rank) ++start[rank + 1];
    for (uint64_t r = 0; r < order.edge_ranks; ++r) start[r + 1] += start[r];
  }
  if (distinct) {
    // Every entry has a place of its own, so ranges of nodes fill theirs on the CPU pool: the
    // scattered writes are what this pass waits on.
    relational::parallel_ranges(projection.nodes.size(), kNodeRange, [&](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) {
        for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
          const uint32_t rank = order.edge_rank[i];
          put(projection, p, projection.entries[i], listed.edges[rank], listed.ends[rank]);
        }
      }
    });
    return listed;
  }
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
      const uint32_t rank = order.edge_rank[i];
      const uint64_t at = start[rank]++;
      put(projection, p, projection.entries[i], listed.edges[at], listed.ends[at]);
    }
  }
  return listed;
}

// The same order by sorting the listings on their edge UUIDs.
Listed by_sorted_uuid(const AlgorithmProjection& projection) {
  std::vector<std::pair<FlowEdge, FlowEndpoints>> pairs;
  pairs.reserve(projection.entries.size());
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    for (const auto& entry : projection.neighbours_at(p)) {
      auto& [edge, ends] = pairs.emplace_back();
      put(projection, p, entry, edge, ends);
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first.edge_uuid < b.first.edge_uuid;
  });
  Listed listed;
  listed.edges.reserve(pairs.size());
  listed.ends.reserve(pairs.size());
  for (const auto& [edge, ends] : pairs) {
    listed.edges.push_back(edge);
    listed.ends.push_back(ends);
  }
  return listed;
}

}  // namespace

AlgoResult<std::vector<FlowEdge>> build_flow_projection(const AlgorithmProjection& projection,
                                                        std::vector<FlowEndpoints>* endpoints) {
  const auto no_uuid = [] {
    return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
  };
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
  const bool ranked = order && order->edge_rank.size() == projection.entries.size() &&
                      projection.offsets.size() == projection.nodes.size() + 1;
  Listed listed = ranked ? by_edge_rank(projection, *order) : by_sorted_uuid(projection);
  // One row per edge UUID, compacted in place: an undirected edge is listed from both ends and
  // must agree.
  auto& edges = listed.edges;
  auto& ends = listed.ends;
  size_t kept = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (kept > 0 && uuid_bytes_equal(edges[kept - 1].edge_uuid, edges[i].edge_uuid)) {
      if (!(edges[kept - 1] == edges[i])) {
        return std::unexpected(AlgorithmError::execution_failed(
            "capacity adjacency has conflicting rows for one edge UUID"));
      }
      continue;
    }
    if (kept != i) {
      edges[kept] = edges[i];
      ends[kept] = ends[i];
    }
    ++kept;
  }
  edges.resize(kept);
  if (endpoints) {
    ends.resize(kept);
    *endpoints = std::move(ends);
  }
  return std::move(edges);
}

}  // namespace kw::algorithms
