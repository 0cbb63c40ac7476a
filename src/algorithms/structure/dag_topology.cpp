#include "algorithms/structure/dag_topology.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

// Positions ranked by (UUID, surrogate), so that the ready set compares integers.
// The spans may view the vectors below: moving keeps their buffers, a copy would not.
struct ReadyRanks {
  ReadyRanks() = default;
  ReadyRanks(ReadyRanks&&) = default;
  ReadyRanks(const ReadyRanks&) = delete;
  ReadyRanks& operator=(const ReadyRanks&) = delete;

  std::span<const uint32_t> rank_of;
  std::span<const uint32_t> position_at;
  // What the spans view: the projection's kept order, or ranks of its own.
  std::shared_ptr<const ProjectionOrder> kept;
  std::vector<uint32_t> own_rank_of;
  std::vector<uint32_t> own_position_at;
};

// Only node ranks are taken: the projection's kept order would rank every edge UUID as well,
// which the sort never reads.
ReadyRanks rank_ready_order(const AlgorithmProjection& projection, size_t n) {
  ReadyRanks ranks;
  // Positions ascend with surrogates in a projection built from storage, so (UUID, position)
  // is the same order and the radix sort of (UUID, position) pairs serves.
  const bool ascending = std::ranges::adjacent_find(projection.nodes.begin(),
                                                    projection.nodes.begin() + n,
                                                    std::greater_equal<>()) ==
                         projection.nodes.begin() + n;
  if (ascending && projection.node_uuids.size() == n) {
    ranks.kept = node_uuid_order(projection);
    ranks.rank_of = ranks.kept->node_rank;
    ranks.position_at = ranks.kept->by_rank;
    return ranks;
  }
  ranks.own_rank_of.resize(n);
  ranks.own_position_at.resize(n);
  struct Keyed {
    std::pair<uint64_t, uint64_t> uuid;
    uint64_t surrogate;
    uint32_t position;
  };
  std::vector<Keyed> keyed(n);
  for (size_t p = 0; p < n; ++p) {
    keyed[p] = {uuid_key(projection.node_uuids[p]), projection.nodes[p], static_cast<uint32_t>(p)};
  }
  std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) {
    return std::tie(a.uuid, a.surrogate) < std::tie(b.uuid, b.surrogate);
  });
  for (size_t r = 0; r < n; ++r) {
    ranks.own_rank_of[keyed[r].position] = static_cast<uint32_t>(r);
    ranks.own_position_at[r] = keyed[r].position;
  }
  ranks.rank_of = ranks.own_rank_of;
  ranks.position_at = ranks.own_position_at;
  return ranks;
}

// The ready ranks as a two-level bit set: taking the smallest is two word scans, where a heap
// pays a logarithmic sift per push and pop.
class ReadySet final {
 public:
  explicit ReadySet(size_t n) : words_((n + 63) / 64, 0), summary_((words_.size() + 63) / 64, 0) {}

  bool empty() const { return count_ == 0; }

  void push(uint32_t rank) {
    const size_t w = rank / 64;
    words_[w] |= uint64_t{1} << (rank % 64);
    summary_[w / 64] |= uint64_t{1} << (w % 64);
    ++count_;
  }

  uint32_t pop_smallest() {
    while (summary_[first_] == 0) ++first_;
    const size_t w = first_ * 64 + static_cast<size_t>(std::countr_zero(summary_[first_]));
    const auto bit = static_cast<size_t>(std::countr_zero(words_[w]));
    words_[w] &= words_[w] - 1;
    if (words_[w] == 0) summary_[w / 64] &= ~(uint64_t{1} << (w % 64));
    --count_;
    return static_cast<uint32_t>(w * 64 + bit);
  }

  // The smallest rank without taking it; the set must not be empty.
  uint32_t peek_smallest() {
    while (summary_[first_] == 0) ++first_;
    const size_t w = first_ * 64 + static_cast<size_t>(std::countr_zero(summary_[first_]));
    return static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(words_[w])));
  }

  // Ranks pushed after a pop may be smaller than the popped one: the scan restarts there.
  void rewind(uint32_t rank) { first_ = std::min(first_, static_cast<size_t>(rank) / 64 / 64); }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint64_t> summary_;
  size_t first_ = 0;
  size_t count_ = 0;
};

// Kahn's removals over the rows copied flat in rank order, the ready node of smallest rank
// first. Rows, targets and indegrees are all held by rank: the removals, which run on one
// thread, then read a row nearly in sequence with the one before (ranks are taken in ascending
// runs) and touch one array per target, where a walk by position jumped between rows and
// looked every target's rank up. The copy itself reads the entries in order on the CPU pool
// and writes each row to its rank's place. Each entry is counted once and removed at most
// once, so `Count` holds every offset and indegree when it holds `listed`.
template <typename Count>
AlgoResult<std::vector<uint64_t>> kahn_order(const AlgorithmProjection& projection,
                                             uint64_t listed, const ReadyRanks& ranks,
                                             SteppedCheckpoint& steps) {
  const size_t n = ranks.rank_of.size();
  constexpr size_t kRange = size_t{1} << 14;
  std::vector<Count> indegree(n, 0);
  std::vector<Count> row_start(n + 1, 0);
  relational::parallel_ranges(n, kRange, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      row_start[ranks.rank_of[p] + 1] = static_cast<Count>(projection.neighbours_at(p).size());
    }
  });
  for (size_t r = 0; r < n; ++r) row_start[r + 1] += row_start[r];
  const auto targets = std::make_unique_for_overwrite<uint32_t[]>(listed);
  // Each position writes its own row; each indegree ends the same whatever the order of its
  // additions, and none passes `listed`, which `Count` holds.
  relational::parallel_ranges(n, kRange, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      Count at = row_start[ranks.rank_of[p]];
      for (const auto& entry : projection.neighbours_at(p)) {
        const uint32_t target = ranks.rank_of[entry.target];
        targets[at++] = target;
        std::atomic_ref(indegree[target]).fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  ReadySet ready(n);
  if (auto st = steps.after_n(n); !st) return std::unexpected(std::move(st).error());
  for (size_t r = 0; r < n; ++r) {
    if (indegree[r] == 0) ready.push(static_cast<uint32_t>(r));
  }
  // One step per node taken and per entry removed, charged as the run goes.
  constexpr uint64_t kChargeEvery = 4096;
  uint64_t uncharged = 0;
  std::vector<uint32_t> taken;
  taken.reserve(n);
  while (!ready.empty()) {
    if (uncharged >= kChargeEvery) {
      if (auto st = steps.after_n(uncharged); !st) return std::unexpected(std::move(st).error());
      uncharged = 0;
    }
    const uint32_t r = ready.pop_smallest();
    taken.push_back(r);
    const Count first = row_start[r];
    const Count last = row_start[r + 1];
    // The next node taken is most often the smallest ready one now: its row is fetched while
    // this row's targets are counted down.
    if (!ready.empty()) {
      const uint32_t ahead = ready.peek_smallest();
      __builtin_prefetch(&row_start[ahead]);
      __builtin_prefetch(targets.get() + row_start[ahead]);
    }
    uncharged += 1 + (last - first);
    for (Count i = first; i < last; ++i) {
      const uint32_t target = targets[i];
      if (indegree[target] == 0) return std::unexpected(failed("DAG indegree underflow"));
      if (--indegree[target] == 0) {
        ready.push(target);
        ready.rewind(target);
      }
    }
  }
  if (auto st = steps.after_n(uncharged); !st) return std::unexpected(std::move(st).error());
  std::vector<uint64_t> order(taken.size());
  relational::parallel_ranges(taken.size(), kRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) order[i] = ranks.position_at[taken[i]];
  });
  return order;
}

}  // namespace

AlgoResult<std::vector<uint64_t>> compute_topological_order(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (!projection.directed) return std::unexpected(failed("DAG topology requires directed adjacency"));
  const size_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) {
    return std::unexpected(failed("selected DAG node has no UUID identity"));
  }
  SteppedCheckpoint steps(context, kStride4096);
  // One step per node and per entry, and a failure at the first entry whose target is not
  // selected: the steps up to it are charged at once, then the failure.
  // Ranges of rows are checked on the CPU pool, each noting its entry count and its first row
  // with an outside entry; the ranges are then read in order as one walk would meet them.
  struct RangeCheck {
    uint64_t listed = 0;  // up to the first outside row, when there is one
    std::optional<uint64_t> outside_row;
    uint64_t seen = 0;  // entries of that row up to and including the outside one
  };
  constexpr size_t kCheckRange = size_t{1} << 15;
  std::vector<RangeCheck> checks((n + kCheckRange - 1) / kCheckRange);
  relational::parallel_ranges(n, kCheckRange, [&](size_t begin, size_t end) {
    RangeCheck& check = checks[begin / kCheckRange];
    for (size_t p = begin; p < end; ++p) {
      const auto row = projection.neighbours_at(p);
      const auto outside =
          std::ranges::find_if(row, [n](const ProjectedEdge& e) { return e.target >= n; });
      if (outside != row.end()) {
        check.outside_row = p;
        check.seen = static_cast<uint64_t>(outside - row.begin()) + 1;
        return;
      }
      check.listed += row.size();
    }
  });
  uint64_t listed = 0;
  for (const auto& check : checks) {
    if (check.outside_row) {
      if (auto st = steps.after_n(listed + check.listed + *check.outside_row + 1 + check.seen);
          !st) {
        return std::unexpected(std::move(st).error());
      }
      return std::unexpected(failed("DAG adjacency references an unselected node"));
    }
    listed += check.listed;
  }
  if (auto st = steps.after_n(n + listed); !st) return std::unexpected(std::move(st).error());
  // The smallest ready rank is the smallest ready (UUID, surrogate): every key is distinct.
  const ReadyRanks ranks = rank_ready_order(projection, n);
  // Row offsets and indegrees never pass the number of entries: 4-byte counts when it fits
  // halve what the removals touch.
  auto taken = listed < UINT32_MAX ? kahn_order<uint32_t>(projection, listed, ranks, steps)
                                   : kahn_order<uint64_t>(projection, listed, ranks, steps);
  if (!taken) return std::unexpected(std::move(taken).error());
  std::vector<uint64_t> order = std::move(*taken);
  if (order.size() != n) return std::unexpected(failed("selected graph contains a cycle"));
  return order;
}

AlgorithmCapability TopologicalSortObject::capability() const {
  return analyze_capability(analyze_index::kTopologicalSort);
}

AlgoResult<AlgorithmOutput> TopologicalSortObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto order = compute_topological_order(projection, context);
  if (!order) return std::unexpected(std::move(order).error());
  // The two columns written straight into Arrow buffers, in slices on the CPU pool: a row of
  // values per node cost an allocation each, then a builder pass.
  const size_t rows = order->size();
  auto uuids = arrow::AllocateBuffer(static_cast<int64_t>(rows * sizeof(UuidBytes)));
  auto ranks = arrow::AllocateBuffer(static_cast<int64_t>(rows * sizeof(uint64_t)));
  if (!uuids.ok()) return std::unexpected(failed(uuids.status().message()));
  if (!ranks.ok()) return std::unexpected(failed(ranks.status().message()));
  auto* uuid_cells = reinterpret_cast<UuidBytes*>((*uuids)->mutable_data());
  auto* rank_cells = reinterpret_cast<uint64_t*>((*ranks)->mutable_data());
  relational::parallel_ranges(rows, size_t{1} << 14, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      uuid_cells[i] = projection.node_uuids[(*order)[i]];
      rank_cells[i] = static_cast<uint64_t>(i);
    }
  });
  AlgorithmOutput output = empty_output(capability().id);
  const auto length = static_cast<int64_t>(rows);
  output.columns = {std::make_shared<arrow::FixedSizeBinaryArray>(
                        arrow::fixed_size_binary(16), length, std::shared_ptr<arrow::Buffer>(
                                                                  std::move(*uuids))),
                    std::make_shared<arrow::UInt64Array>(
                        length, std::shared_ptr<arrow::Buffer>(std::move(*ranks)))};
  return output;
}

AlgorithmCapability IsDagObject::capability() const {
  return analyze_capability(analyze_index::kIsDag);
}

AlgoResult<AlgorithmOutput> IsDagObject::execute(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context) const {
  AlgorithmOutput output = empty_output(capability().id);
  if (!directed_) {
    output.rows.push_back({AlgorithmValue(false)});
    return output;
  }
  const size_t n = projection.nodes.size();
  std::vector<uint64_t> indegree(n, 0);
  SteppedCheckpoint steps(context, kStride16384);
  for (size_t p = 0; p < n; ++p) {
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= n) {
        return std::unexpected(failed("adjacency references an unselected node"));
      }
      if (indegree[entry.target] == UINT64_MAX) {
        return std::unexpected(failed("is_dag indegree exceeds platform range"));
      }
      ++indegree[entry.target];
    }
  }
  std::vector<uint64_t> queue;
  queue.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    if (indegree[p] == 0) queue.push_back(p);
  }
  SteppedCheckpoint taken(context, kStride16384);
  for (size_t head = 0; head < queue.size(); ++head) {
    if (auto st = taken.before(); !st) return std::unexpected(std::move(st).error());
    for (const auto& entry : projection.neighbours_at(queue[head])) {
      if (--indegree[entry.target] == 0) queue.push_back(entry.target);
    }
  }
  output.rows.push_back({AlgorithmValue(queue.size() == n)});
  return output;
}

}  // namespace kw::algorithms
