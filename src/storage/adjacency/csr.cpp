#include "storage/adjacency/csr.h"

#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <utility>

#include "runtime/side_thread.h"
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

// Each row ordered by edge id, then neighbour; the rows in `[begin, end)`, the first starting at
// `start`, through one buffer. (`offsets[begin]` may still be another task's to write.)
void sort_rows(CsrAdjacency& csr, uint64_t begin, uint64_t end, uint64_t start) {
  std::vector<std::pair<uint64_t, uint64_t>> row;
  for (uint64_t r = begin; r < end; ++r) {
    const uint64_t first = r == begin ? start : csr.offsets[r];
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

namespace {

// Counting placement on the calling thread: the rows in input order, then each row sorted.
void place_serially(const std::vector<EdgeTriple>& triples, bool out, CsrAdjacency& csr) {
  const auto key = [out](const EdgeTriple& t) { return out ? t.src_id : t.dst_id; };
  const uint64_t node_count = csr.node_count();
  uint64_t* counts = csr.offsets.data() + 1;
  for (const EdgeTriple& t : triples) ++counts[key(t)];
  for (uint64_t r = 0; r < node_count; ++r) csr.offsets[r + 1] += csr.offsets[r];
  csr.edge_ids.resize(triples.size());
  csr.neighbor_ids.resize(triples.size());
  std::vector<uint64_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  for (const EdgeTriple& t : triples) {
    const uint64_t at = cursor[key(t)]++;
    csr.edge_ids[at] = t.edge_id;
    csr.neighbor_ids[at] = out ? t.dst_id : t.src_id;
  }
  sort_rows(csr, 0, node_count, 0);
}

}  // namespace

CsrAdjacency build_csr(const std::vector<EdgeTriple>& triples, AdjacencyDirection direction) {
  const bool out = direction == AdjacencyDirection::kOut;
  const auto key = [out](const EdgeTriple& t) { return out ? t.src_id : t.dst_id; };
  const size_t n = triples.size();
  CsrAdjacency csr;
  const size_t threads = pool_threads();
  const bool parallel = n >= kParallelTriples && threads >= 2;
  const size_t chunks = threads;
  const auto chunk_begin = [&](size_t c) { return n * c / chunks; };
  const auto run = [](size_t count, size_t workers, auto&& body) {
    (void)relational::parallel_for(count, workers, [&](size_t i) -> relational::RelStatus {
      body(i);
      return {};
    });
  };
  uint64_t max_key = 0;
  if (parallel) {
    std::vector<uint64_t> chunk_max(chunks, 0);
    run(chunks, threads, [&](size_t c) {
      uint64_t m = 0;
      for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) m = std::max(m, key(triples[i]));
      chunk_max[c] = m;
    });
    max_key = *std::max_element(chunk_max.begin(), chunk_max.end());
  } else {
    for (const EdgeTriple& t : triples) max_key = std::max(max_key, key(t));
  }
  const uint64_t node_count = n == 0 ? 0 : max_key + 1;
  csr.offsets.assign(node_count + 1, 0);
  if (n == 0) return csr;
  // A large input is sorted in two steps of linear work, both parallel: each chunk of the input
  // moves its triples into the part of the output their bucket (a range of 2^shift row keys)
  // owns, then each bucket places its rows within that part. Every row is sorted at the end,
  // so the result is the serial one whatever the threads.
  const size_t wanted_buckets = threads * 8;
  unsigned shift = 0;
  while (((node_count - 1) >> shift) + 1 > wanted_buckets) ++shift;
  if (!parallel || shift > 32) {
    place_serially(triples, out, csr);
    return csr;
  }
  const size_t buckets = static_cast<size_t>(((node_count - 1) >> shift) + 1);
  // Triples of each bucket in each chunk; then where each chunk's share of a bucket starts,
  // chunk after chunk within a bucket, so each bucket's part keeps the input order.
  std::vector<uint64_t> at(chunks * buckets, 0);
  // The output lists are zero-filled by one thread, beside the count instead of before the
  // moves; their pages are mapped on the CPU pool first, as one thread mapping them (the system
  // zeroing each small page) took longer than the count.
  std::exception_ptr sizing_failed;
  {
    const auto size_lists = [&] {
      try {
        for (auto* list : {&csr.edge_ids, &csr.neighbor_ids}) {
          list->reserve(n);
          relational::prepare_huge_page_room(list->data(), n * sizeof(uint64_t));
          list->resize(n);
        }
      } catch (...) {
        sizing_failed = std::current_exception();  // raised on the calling thread below
      }
    };
    std::optional<runtime::SideThread> sizing;
    try {
      sizing.emplace(runtime::SideThread(size_lists));
    } catch (const std::system_error&) {
      size_lists();  // no thread to spare
    }
    run(chunks, threads, [&](size_t c) {
      uint64_t* counts = at.data() + c * buckets;
      for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
        ++counts[key(triples[i]) >> shift];
      }
    });
  }
  if (sizing_failed) std::rethrow_exception(sizing_failed);
  std::vector<uint64_t> bucket_start(buckets + 1, 0);
  for (size_t b = 0; b < buckets; ++b) {
    uint64_t position = bucket_start[b];
    for (size_t c = 0; c < chunks; ++c) {
      const uint64_t count = at[c * buckets + b];
      at[c * buckets + b] = position;
      position += count;
    }
    bucket_start[b + 1] = position;
  }
  // The key within its bucket, beside each moved entry: every one is written before it is read.
  const auto local_keys = std::make_unique_for_overwrite<uint32_t[]>(n);
  const uint64_t local_mask = (uint64_t{1} << shift) - 1;
  run(chunks, threads, [&](size_t c) {
    uint64_t* cursor = at.data() + c * buckets;
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      const EdgeTriple& t = triples[i];
      const uint64_t k = key(t);
      const uint64_t to = cursor[k >> shift]++;
      csr.edge_ids[to] = t.edge_id;
      csr.neighbor_ids[to] = out ? t.dst_id : t.src_id;
      local_keys[to] = static_cast<uint32_t>(k & local_mask);
    }
  });
  std::vector<uint64_t>().swap(at);
  run(buckets, threads, [&](size_t b) {
    const uint64_t lo = uint64_t{b} << shift;
    const uint64_t hi = std::min<uint64_t>(node_count, lo + (uint64_t{1} << shift));
    const uint64_t first = bucket_start[b];
    const uint64_t last = bucket_start[b + 1];
    // Row ends of this bucket's rows: only this task writes offsets[lo + 1 .. hi].
    uint64_t* ends = csr.offsets.data() + lo + 1;
    for (uint64_t i = first; i < last; ++i) ++ends[local_keys[i]];
    std::vector<uint64_t> cursor(hi - lo);
    uint64_t running = first;
    for (uint64_t r = 0; r < hi - lo; ++r) {
      cursor[r] = running - first;
      running += ends[r];
      ends[r] = running;
    }
    // Every place of the bucket's part is written once, so the lists need no zero fill.
    const auto edges = std::make_unique_for_overwrite<uint64_t[]>(last - first);
    const auto neighbors = std::make_unique_for_overwrite<uint64_t[]>(last - first);
    for (uint64_t i = first; i < last; ++i) {
      const uint64_t to = cursor[local_keys[i]]++;
      edges[to] = csr.edge_ids[i];
      neighbors[to] = csr.neighbor_ids[i];
    }
    std::copy_n(edges.get(), last - first, csr.edge_ids.begin() + static_cast<ptrdiff_t>(first));
    std::copy_n(neighbors.get(), last - first,
                csr.neighbor_ids.begin() + static_cast<ptrdiff_t>(first));
    sort_rows(csr, lo, hi, first);
  });
  return csr;
}

}  // namespace kw::storage
