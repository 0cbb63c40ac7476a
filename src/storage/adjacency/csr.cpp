#include "storage/adjacency/csr.h"

#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <string>
#include <utility>

#include "relational/parallel.h"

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

namespace {

// Triples below this are placed on the calling thread alone.
constexpr size_t kParallelTriples = size_t{1} << 18;
// Rows of about this many entries are sorted by one task.
constexpr uint64_t kSortEntries = uint64_t{1} << 16;

// Each row ordered by edge id, then neighbour; the rows in `[begin, end)` through one buffer.
void sort_rows(CsrAdjacency& csr, uint64_t begin, uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> row;
  for (uint64_t r = begin; r < end; ++r) {
    const uint64_t first = csr.offsets[r];
    const uint64_t last = csr.offsets[r + 1];
    if (last - first < 2) continue;
    bool sorted = true;
    for (uint64_t i = first + 1; i < last && sorted; ++i) {
      sorted = csr.edge_ids[i - 1] < csr.edge_ids[i] ||
               (csr.edge_ids[i - 1] == csr.edge_ids[i] &&
                csr.neighbor_ids[i - 1] <= csr.neighbor_ids[i]);
    }
    if (sorted) continue;
    row.clear();
    for (uint64_t i = first; i < last; ++i) row.emplace_back(csr.edge_ids[i], csr.neighbor_ids[i]);
    std::sort(row.begin(), row.end());
    for (uint64_t i = first; i < last; ++i) {
      csr.edge_ids[i] = row[i - first].first;
      csr.neighbor_ids[i] = row[i - first].second;
    }
  }
}

size_t pool_threads() {
  return static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
}

}  // namespace

CsrAdjacency build_csr(const std::vector<EdgeTriple>& triples, AdjacencyDirection direction) {
  const bool out = direction == AdjacencyDirection::kOut;
  const auto key = [out](const EdgeTriple& t) { return out ? t.src_id : t.dst_id; };
  const size_t n = triples.size();
  CsrAdjacency csr;
  uint64_t max_key = 0;
  for (const EdgeTriple& t : triples) max_key = std::max(max_key, key(t));
  const uint64_t node_count = n == 0 ? 0 : max_key + 1;
  csr.offsets.assign(node_count + 1, 0);
  if (n == 0) return csr;
  // Counting placement by row key, then a small sort inside each row: linear in the edges apart
  // from the per-row sorts. A large input is walked once per range of row keys on the CPU pool,
  // each task counting and placing only its own rows' triples, in input order: the rows come
  // out as one walk would give them, whatever the threads.
  const size_t tasks =
      n < kParallelTriples ? size_t{1}
                           : static_cast<size_t>(std::min<uint64_t>(pool_threads(), node_count));
  std::vector<uint64_t> bounds(tasks + 1);
  for (size_t k = 0; k <= tasks; ++k) bounds[k] = node_count * k / tasks;
  const auto for_ranges = [&](auto&& body) {
    (void)relational::parallel_for(tasks, tasks, [&](size_t k) -> relational::RelStatus {
      body(bounds[k], bounds[k + 1]);
      return {};
    });
  };
  uint64_t* counts = csr.offsets.data() + 1;
  for_ranges([&](uint64_t lo, uint64_t hi) {
    for (const EdgeTriple& t : triples) {
      const uint64_t k = key(t);
      if (k >= lo && k < hi) ++counts[k];
    }
  });
  for (uint64_t r = 0; r < node_count; ++r) csr.offsets[r + 1] += csr.offsets[r];
  csr.edge_ids.resize(n);
  csr.neighbor_ids.resize(n);
  {
    std::vector<uint64_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
    for_ranges([&](uint64_t lo, uint64_t hi) {
      for (const EdgeTriple& t : triples) {
        const uint64_t k = key(t);
        if (k < lo || k >= hi) continue;
        const uint64_t at = cursor[k]++;
        csr.edge_ids[at] = t.edge_id;
        csr.neighbor_ids[at] = out ? t.dst_id : t.src_id;
      }
    });
  }
  // Ranges of rows holding about equal numbers of entries, sorted on the CPU pool.
  std::vector<uint64_t> rows{0};
  for (uint64_t wanted = kSortEntries; wanted < n; wanted += kSortEntries) {
    const auto at = static_cast<uint64_t>(
        std::lower_bound(csr.offsets.begin(), csr.offsets.end() - 1, wanted) -
        csr.offsets.begin());
    if (at > rows.back()) rows.push_back(at);
  }
  if (rows.back() < node_count) rows.push_back(node_count);
  relational::parallel_ranges(rows.size() - 1, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) sort_rows(csr, rows[k], rows[k + 1]);
  });
  return csr;
}

}  // namespace kw::storage
