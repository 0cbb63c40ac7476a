#include "storage/adjacency/csr.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kw::storage {

std::string_view direction_name(AdjacencyDirection direction) {
  return direction == AdjacencyDirection::kOut ? "out" : "in";
}

Status CsrAdjacency::validate() const {
  if (offsets.empty() || offsets[0] != 0) {
    const std::string got =
        offsets.empty() ? "None" : "Some(" + std::to_string(offsets[0]) + ")";
    return fail(KwError::storage("invalid CSR: offsets must start with 0 (got " + got + ")"));
  }
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) {
      return fail(KwError::storage("invalid CSR: offsets must be monotonically non-decreasing"));
    }
  }
  const uint64_t last = offsets.back();
  if (last != edge_ids.size() || last != neighbor_ids.size()) {
    return fail(KwError::storage("invalid CSR: final offset " + std::to_string(last) +
                                 " must equal target lengths (edge_ids: " +
                                 std::to_string(edge_ids.size()) +
                                 ", neighbor_ids: " + std::to_string(neighbor_ids.size()) + ")"));
  }
  return ok();
}

CsrAdjacency build_csr(const std::vector<EdgeTriple>& triples, AdjacencyDirection direction) {
  const bool out = direction == AdjacencyDirection::kOut;
  CsrAdjacency csr;
  uint64_t max_key = 0;
  for (const EdgeTriple& t : triples) max_key = std::max(max_key, out ? t.src_id : t.dst_id);
  const uint64_t node_count = triples.empty() ? 0 : max_key + 1;
  csr.offsets.assign(node_count + 1, 0);
  // Counting placement by row key, then a small sort inside each row: linear in the edges
  // apart from the per-row sorts, instead of one sort of every triple.
  for (const EdgeTriple& t : triples) ++csr.offsets[(out ? t.src_id : t.dst_id) + 1];
  for (uint64_t r = 0; r < node_count; ++r) csr.offsets[r + 1] += csr.offsets[r];
  // Placed straight into the two lists, then each row sorted through one small buffer: the
  // rows never exist twice over.
  csr.edge_ids.resize(triples.size());
  csr.neighbor_ids.resize(triples.size());
  {
    std::vector<uint64_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
    for (const EdgeTriple& t : triples) {
      const uint64_t at = cursor[out ? t.src_id : t.dst_id]++;
      csr.edge_ids[at] = t.edge_id;
      csr.neighbor_ids[at] = out ? t.dst_id : t.src_id;
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> row;
  for (uint64_t r = 0; r < node_count; ++r) {
    const uint64_t begin = csr.offsets[r];
    const uint64_t end = csr.offsets[r + 1];
    if (end - begin < 2) continue;
    bool sorted = true;
    for (uint64_t i = begin + 1; i < end && sorted; ++i) {
      sorted = csr.edge_ids[i - 1] < csr.edge_ids[i] ||
               (csr.edge_ids[i - 1] == csr.edge_ids[i] &&
                csr.neighbor_ids[i - 1] <= csr.neighbor_ids[i]);
    }
    if (sorted) continue;
    row.clear();
    for (uint64_t i = begin; i < end; ++i) row.emplace_back(csr.edge_ids[i], csr.neighbor_ids[i]);
    // By edge id, then neighbour.
    std::sort(row.begin(), row.end());
    for (uint64_t i = begin; i < end; ++i) {
      csr.edge_ids[i] = row[i - begin].first;
      csr.neighbor_ids[i] = row[i - begin].second;
    }
  }
  return csr;
}

}  // namespace kw::storage
