#include "storage/adjacency/csr.h"

#include <algorithm>
#include <string>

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
  struct Entry {
    uint64_t edge_id;
    uint64_t neighbor_id;
  };
  std::vector<Entry> entries(triples.size());
  {
    std::vector<uint64_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
    for (const EdgeTriple& t : triples) {
      const uint64_t key = out ? t.src_id : t.dst_id;
      entries[cursor[key]++] = Entry{t.edge_id, out ? t.dst_id : t.src_id};
    }
  }
  const auto by_edge = [](const Entry& a, const Entry& b) {
    return a.edge_id != b.edge_id ? a.edge_id < b.edge_id : a.neighbor_id < b.neighbor_id;
  };
  for (uint64_t r = 0; r < node_count; ++r) {
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(csr.offsets[r]);
    const auto end = entries.begin() + static_cast<std::ptrdiff_t>(csr.offsets[r + 1]);
    if (end - begin > 1) std::sort(begin, end, by_edge);
  }
  csr.edge_ids.resize(entries.size());
  csr.neighbor_ids.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    csr.edge_ids[i] = entries[i].edge_id;
    csr.neighbor_ids[i] = entries[i].neighbor_id;
  }
  return csr;
}

}  // namespace kw::storage
