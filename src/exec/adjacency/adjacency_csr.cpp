/*
 * Turns stored edge listings into flat rows by node id and picks the form in which the operators
 * read them. Stored rows are converted, or merged from two directions, and then passed to
 * measure_csr, which fills the summary fields from the finished entries and so must run last.
 * open_adjacency asks the two kinds of provider that can give rows and falls back to the
 * provider's map.
 */
#include "exec/adjacency/adjacency_csr.h"

#include <algorithm>

#include "exec/adjacency/adjacency_state.h"
#include "storage/adjacency/csr.h"

namespace kw::exec {

// The offsets need a slot for every id up to the largest, so the bound ties their size to the
// listings: 10 listings give 4 * 10 + 1024 = 1064, so a largest id of 1063 fits and 1064 does not.
bool dense_enough(uint64_t largest_node, uint64_t listings) {
  return largest_node < 4 * listings + 1024;
}

// Resets the fields first, so it may run again on the same rows. Without entries the range stays
// inverted: least UINT64_MAX, greatest 0.
void measure_csr(AdjacencyCsr& csr) {
  csr.least_neighbour = UINT64_MAX;
  csr.greatest_neighbour = 0;
  csr.self_loops = false;
  csr.repeated_loops = 0;
  const uint64_t n = csr.node_count();
  std::vector<uint64_t> loops;
  for (uint64_t node = 0; node < n; ++node) {
    loops.clear();
    for (const auto& [edge, neighbour] : csr.list_of(node)) {
      csr.least_neighbour = std::min(csr.least_neighbour, neighbour);
      csr.greatest_neighbour = std::max(csr.greatest_neighbour, neighbour);
      if (neighbour != node) continue;
      csr.self_loops = true;
      // Edge 9 listed twice at node 5 with neighbour 5 adds 1 to repeated_loops.
      if (std::find(loops.begin(), loops.end(), edge) != loops.end()) {
        ++csr.repeated_loops;
      } else {
        loops.push_back(edge);
      }
    }
  }
}

AdjacencyCsr csr_from_storage(storage::CsrAdjacency&& csr) {
  AdjacencyCsr out;
  out.offsets = std::move(csr.offsets);
  out.entries.resize(csr.edge_ids.size());
  for (size_t i = 0; i < out.entries.size(); ++i) {
    out.entries[i] = {csr.edge_ids[i], csr.neighbor_ids[i]};
  }
  measure_csr(out);
  return out;
}

// Merges the two runs of each node, which must ascend by edge id: out edges 2, 5 and in edges 3, 5
// give 2, 3, 5, 5.
AdjacencyCsr csr_from_both(const storage::CsrAdjacency& out, const storage::CsrAdjacency& in) {
  AdjacencyCsr both;
  const uint64_t n = std::max(out.node_count(), in.node_count());
  if (n == 0) return both;
  both.offsets.assign(n + 1, 0);
  both.entries.reserve(out.edge_ids.size() + in.edge_ids.size());
  for (uint64_t node = 0; node < n; ++node) {
    // A node past the end of one side gets an empty run there (0 to 0), so the sides may differ in
    // node count.
    uint64_t oi = node < out.node_count() ? out.offsets[node] : 0;
    const uint64_t oe = node < out.node_count() ? out.offsets[node + 1] : 0;
    uint64_t ii = node < in.node_count() ? in.offsets[node] : 0;
    const uint64_t ie = node < in.node_count() ? in.offsets[node + 1] : 0;
    // By edge id; a self-loop's out listing comes before its in listing.
    while (oi < oe && ii < ie) {
      if (in.edge_ids[ii] < out.edge_ids[oi]) {
        both.entries.emplace_back(in.edge_ids[ii], in.neighbor_ids[ii]);
        ++ii;
      } else {
        both.entries.emplace_back(out.edge_ids[oi], out.neighbor_ids[oi]);
        ++oi;
      }
    }
    for (; oi < oe; ++oi) both.entries.emplace_back(out.edge_ids[oi], out.neighbor_ids[oi]);
    for (; ii < ie; ++ii) both.entries.emplace_back(in.edge_ids[ii], in.neighbor_ids[ii]);
    both.offsets[node + 1] = both.entries.size();
  }
  measure_csr(both);
  return both;
}

AdjacencyMapPtr map_from_csr(const AdjacencyCsr& csr) {
  auto map = std::make_shared<AdjacencyMap>();
  const uint64_t n = csr.node_count();
  uint64_t listed = 0;
  for (uint64_t node = 0; node < n; ++node) listed += csr.offsets[node + 1] != csr.offsets[node];
  map->reserve(listed);
  for (uint64_t node = 0; node < n; ++node) {
    const auto list = csr.list_of(node);
    if (!list.empty()) map->emplace(node, AdjacencyList(list.begin(), list.end()));
  }
  return map;
}

Result<AdjacencyLists> open_adjacency(const AdjacencyProvider& provider,
                                      std::string_view rel_type_name, uint8_t direction) {
  AdjacencyCsrPtr csr;
  if (const auto* state = dynamic_cast<const AdjacencyState*>(&provider)) {
    KW_ASSIGN_OR_RETURN(csr, state->csr_for(rel_type_name, direction));
  } else if (const auto* topology = dynamic_cast<const TopologyAdjacencySource*>(&provider)) {
    KW_ASSIGN_OR_RETURN(csr, build_csr_from_topology(*topology, rel_type_name, direction));
  }
  // Null rows are no error: the ids lie too far apart or the provider is of another kind, and the
  // map answers instead.
  if (csr != nullptr) return AdjacencyLists(std::move(csr));
  KW_ASSIGN_OR_RETURN(auto map, provider.adjacency_for(rel_type_name, direction));
  return AdjacencyLists(std::move(map));
}

}  // namespace kw::exec
