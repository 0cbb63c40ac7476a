#include "algorithms/paths/paths_traversal.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "algorithms/paths/paths_search.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kWalkSalt = 0xD1B54A32D192ED03ULL;

}  // namespace

AlgoResult<AlgorithmOutput> breadth_first_path_rows(const AlgorithmProjection& projection,
                                                    uint64_t source,
                                                    std::optional<uint64_t> target,
                                                    const AlgorithmExecutionContext& context) {
  constexpr uint64_t kNoPredecessor = std::numeric_limits<uint64_t>::max();
  const uint64_t n = projection.nodes.size();
  // The reached set is one bit per node, small enough to stay in cache; depths and
  // predecessors are written when a node is reached and read only for reached nodes, so they
  // are left unfilled and a search that stops early touches no more of them than it reached.
  std::vector<uint64_t> reached((n + 63) / 64, 0);
  const auto depth = std::make_unique_for_overwrite<uint32_t[]>(n);
  const auto predecessor = std::make_unique_for_overwrite<uint64_t[]>(n);
  const auto is_reached = [&](uint64_t p) { return (reached[p / 64] >> (p % 64)) & 1; };
  const auto mark = [&](uint64_t p) { reached[p / 64] |= uint64_t{1} << (p % 64); };
  std::vector<uint64_t> queue = {source};
  depth[source] = 0;
  mark(source);
  uint64_t expanded = 0;
  std::vector<uint64_t> next;
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint64_t node = queue[head];
    if (expanded % 4096 == 0) {
      if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    }
    if (target && node == *target) break;
    // Only unreached neighbours are ordered: the reached ones would be skipped anyway.
    next.clear();
    for (const auto& edge : projection.neighbours_at(node)) {
      if (!is_reached(edge.target)) next.push_back(edge.target);
    }
    std::ranges::sort(next);
    next.erase(std::unique(next.begin(), next.end()), next.end());
    for (const uint64_t neighbour : next) {
      mark(neighbour);
      depth[neighbour] = depth[node] + 1;
      predecessor[neighbour] = node;
      queue.push_back(neighbour);
    }
    ++expanded;
  }
  std::vector<uint64_t> result;
  if (target) {
    if (is_reached(*target)) result.push_back(*target);
  } else {
    // Every reached node once, by (depth, position): positions are walked in ascending order
    // and dealt into their depth's run.
    uint32_t deepest = 0;
    for (const uint64_t node : queue) deepest = std::max(deepest, depth[node]);
    std::vector<uint64_t> start(uint64_t{deepest} + 2, 0);
    for (const uint64_t node : queue) ++start[uint64_t{depth[node]} + 1];
    for (uint64_t d = 0; d <= deepest; ++d) start[d + 1] += start[d];
    result.resize(queue.size());
    for (uint64_t p = 0; p < n; ++p) {
      if (is_reached(p)) result[start[depth[p]]++] = p;
    }
  }
  const auto failed = [](const char* message) {
    return std::unexpected(AlgorithmError::execution_failed(message));
  };
  AlgorithmOutput output = empty_output({AlgorithmFamily::kPaths, 0});
  output.rows.reserve(result.size());
  const UuidBytes source_uuid = projection.node_uuids[source];
  uint64_t cells = 0;
  for (const uint64_t node : result) {
    if (node >= projection.node_uuids.size()) return failed("bfs target has no UUID identity");
    // The depth gives the path's length, so the path is filled from its end in place.
    const uint64_t length = uint64_t{depth[node]} + 1;
    if (auto st = charge_path_cells(cells, length); !st) {
      return std::unexpected(std::move(st).error());
    }
    std::vector<UuidBytes> path(length);
    uint64_t at = node;
    for (uint64_t i = length; i-- > 0;) {
      if (at >= projection.node_uuids.size()) return failed("bfs path node has no UUID identity");
      path[i] = projection.node_uuids[at];
      if (i == 0) break;
      at = predecessor[at];
      if (at == kNoPredecessor) return failed("bfs predecessor chain is incomplete");
    }
    if (at != source) return failed("bfs predecessor chain is incomplete");
    output.rows.push_back({AlgorithmValue(source_uuid), AlgorithmValue(projection.node_uuids[node]),
                           AlgorithmValue(static_cast<double>(depth[node])),
                           AlgorithmValue(std::move(path))});
  }
  return output;
}

namespace {

// One reached node: its hop count and the node that reached it first.
struct BfsReach {
  uint32_t depth;
  uint32_t predecessor;
};

// Every node reachable from the source: a bit per position, the reach of the positions whose bit
// is set (the others are left unwritten) and the number of nodes at each hop count.
struct BfsLevels {
  std::vector<uint64_t> reached;
  std::unique_ptr<BfsReach[]> reach;
  std::vector<uint64_t> level_rows;
};

// How far ahead of the queue head the adjacency of a node is fetched: its row start twice this
// far, the first kFetchLines cache lines of its entries this far (the hardware streams on).
// Fetching further or more lines ahead only queues more misses behind the same memory.
constexpr size_t kFetchAhead = 4;
constexpr int kFetchLines = 4;
// Rows of one depth are this many at a time on the CPU pool; a smaller depth is written inline.
constexpr uint64_t kFillRange = 16384;
// How far ahead of the row being written its predecessor's path is fetched.
constexpr uint64_t kFillAhead = 16;

// Runs `body(begin, end)` over [begin, end), on the CPU pool when the span is wide.
template <typename Body>
void over_range(uint64_t begin, uint64_t end, const Body& body) {
  if (end - begin < 2 * kFillRange) {
    body(begin, end);
    return;
  }
  relational::parallel_ranges(end - begin, kFillRange,
                              [&](size_t b, size_t e) { body(begin + b, begin + e); });
}

// The search of breadth_first_path_rows without a target, over positions that fit 32 bits. The
// queue is read ahead of its head, so a node's adjacency is in cache when it is expanded; the
// reach records are written afterwards from the queue, in parallel, rather than one cache miss
// per discovery inside the search.
AlgoResult<BfsLevels> search_levels(const AlgorithmProjection& projection, uint32_t source,
                                    const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  BfsLevels out;
  out.reached.assign((n + 63) / 64, 0);
  out.level_rows = {1};
  uint64_t* const reached = out.reached.data();
  const uint64_t* const offsets = projection.offsets.data();
  const ProjectedEdge* const entries = projection.entries.data();
  // queue[i] was discovered by queue[parent[i]].
  const auto queue = std::make_unique_for_overwrite<uint32_t[]>(n);
  const auto parent = std::make_unique_for_overwrite<uint32_t[]>(n);
  size_t tail = 0;
  queue[tail] = source;
  parent[tail++] = 0;
  reached[source / 64] |= uint64_t{1} << (source % 64);
  std::vector<uint32_t> next;
  size_t level_end = 1;
  for (size_t head = 0; head < tail; ++head) {
    if (head == level_end) {
      out.level_rows.push_back(tail - level_end);
      level_end = tail;
    }
    // Nothing stops the search early, so the expanded count is the queue head.
    if (head % 4096 == 0) {
      if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    }
    if (head + 2 * kFetchAhead < tail) __builtin_prefetch(&offsets[queue[head + 2 * kFetchAhead]]);
    if (head + kFetchAhead < tail) {
      const uint32_t ahead = queue[head + kFetchAhead];
      const char* line = reinterpret_cast<const char*>(&entries[offsets[ahead]]);
      const char* const end = reinterpret_cast<const char*>(&entries[offsets[ahead + 1]]);
      for (int k = 0; k < kFetchLines && line < end; ++k, line += 64) __builtin_prefetch(line);
    }
    const uint32_t node = queue[head];
    next.clear();
    for (uint64_t e = offsets[node], end = offsets[node + 1]; e < end; ++e) {
      const uint64_t t = entries[e].target;
      if (!((reached[t / 64] >> (t % 64)) & 1)) next.push_back(static_cast<uint32_t>(t));
    }
    if (next.empty()) continue;
    if (next.size() > 1) {
      std::ranges::sort(next);
      next.erase(std::unique(next.begin(), next.end()), next.end());
    }
    for (const uint32_t neighbour : next) {
      reached[neighbour / 64] |= uint64_t{1} << (neighbour % 64);
      queue[tail] = neighbour;
      parent[tail++] = static_cast<uint32_t>(head);
    }
  }
  if (tail > level_end) out.level_rows.push_back(tail - level_end);
  out.reach = std::make_unique_for_overwrite<BfsReach[]>(n);
  BfsReach* const reach = out.reach.get();
  uint64_t first = 0;
  for (size_t d = 0; d < out.level_rows.size(); ++d) {
    const uint64_t last = first + out.level_rows[d];
    over_range(first, last, [&](uint64_t b, uint64_t e) {
      for (uint64_t i = b; i < e; ++i) {
        reach[queue[i]] = {static_cast<uint32_t>(d), queue[parent[i]]};
      }
    });
    first = last;
  }
  return out;
}

template <typename T>
AlgoResult<std::shared_ptr<arrow::Buffer>> allocate_cells(uint64_t count) {
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(count * sizeof(T)));
  if (!buffer.ok()) {
    return std::unexpected(AlgorithmError::execution_failed(buffer.status().message()));
  }
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

// The rows of breadth_first_path_rows as Arrow columns. Rows run by (depth, position) and every
// path of depth d has d + 1 cells, so a row's path starts at a position known from its depth
// and rank alone, and is its predecessor's path (written with the depth before) plus itself.
AlgoResult<AlgorithmOutput> write_bfs_columns(const AlgorithmProjection& projection,
                                              uint32_t source, const BfsLevels& levels) {
  const uint64_t n = projection.nodes.size();
  const auto& level_rows = levels.level_rows;
  const size_t depths = level_rows.size();
  std::vector<uint64_t> first_row(depths + 1, 0);
  std::vector<uint64_t> first_cell(depths + 1, 0);
  for (size_t d = 0; d < depths; ++d) {
    first_row[d + 1] = first_row[d] + level_rows[d];
    first_cell[d + 1] = first_cell[d] + level_rows[d] * (d + 1);
  }
  const uint64_t rows = first_row[depths];
  const uint64_t cells = first_cell[depths];
  // The rows route charges row by row and fails on the first row past the budget, with the same
  // message whichever row that is.
  uint64_t charged = 0;
  if (auto st = charge_path_cells(charged, cells); !st) {
    return std::unexpected(std::move(st).error());
  }

  const BfsReach* const reach = levels.reach.get();
  const auto node_of_row = std::make_unique_for_overwrite<uint32_t[]>(rows);
  const auto row_of_node = std::make_unique_for_overwrite<uint32_t[]>(n);
  std::vector<uint64_t> next_row(first_row.begin(), first_row.end() - 1);
  for (uint64_t w = 0; w < levels.reached.size(); ++w) {
    for (uint64_t bits = levels.reached[w]; bits != 0; bits &= bits - 1) {
      const auto p = static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
      const uint64_t r = next_row[reach[p].depth]++;
      node_of_row[r] = p;
      row_of_node[p] = static_cast<uint32_t>(r);
    }
  }

  auto source_buffer = allocate_cells<UuidBytes>(rows);
  auto target_buffer = allocate_cells<UuidBytes>(rows);
  auto cost_buffer = allocate_cells<double>(rows);
  auto offset_buffer = allocate_cells<int32_t>(rows + 1);
  auto item_buffer = allocate_cells<UuidBytes>(cells);
  for (const auto* b :
       {&source_buffer, &target_buffer, &cost_buffer, &offset_buffer, &item_buffer}) {
    if (!*b) return std::unexpected(b->error());
  }
  uint8_t* const sources = (*source_buffer)->mutable_data();
  uint8_t* const targets = (*target_buffer)->mutable_data();
  double* const costs = reinterpret_cast<double*>((*cost_buffer)->mutable_data());
  int32_t* const offsets = reinterpret_cast<int32_t*>((*offset_buffer)->mutable_data());
  uint8_t* const items = (*item_buffer)->mutable_data();
  const UuidBytes* const uuids = projection.node_uuids.data();
  const UuidBytes source_uuid = uuids[source];
  constexpr size_t kUuid = sizeof(UuidBytes);

  // The predecessor's row and then its path are fetched ahead, two dependent misses per row
  // that would otherwise stall the copy.
  const auto path_of_row = [&](uint64_t d, uint64_t row) {
    return items + (first_cell[d - 1] + (row - first_row[d - 1]) * d) * kUuid;
  };
  const auto fill = [&](uint64_t d, uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) {
      if (d > 0) {
        if (r + 2 * kFillAhead < end) {
          __builtin_prefetch(&row_of_node[reach[node_of_row[r + 2 * kFillAhead]].predecessor]);
        }
        if (r + kFillAhead < end) {
          const uint8_t* const ahead =
              path_of_row(d, row_of_node[reach[node_of_row[r + kFillAhead]].predecessor]);
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + d * kUuid - 1);
        }
      }
      const uint32_t p = node_of_row[r];
      const uint64_t cell = first_cell[d] + (r - first_row[d]) * (d + 1);
      offsets[r] = static_cast<int32_t>(cell);
      uint8_t* const path = items + cell * kUuid;
      if (d > 0) {
        std::memcpy(path, path_of_row(d, row_of_node[reach[p].predecessor]), d * kUuid);
      }
      std::memcpy(path + d * kUuid, uuids[p].data(), kUuid);
      std::memcpy(targets + r * kUuid, uuids[p].data(), kUuid);
      std::memcpy(sources + r * kUuid, source_uuid.data(), kUuid);
      costs[r] = static_cast<double>(d);
    }
  };
  // Each depth reads only the paths of the depth before, so its rows are independent.
  for (uint64_t d = 0; d < depths; ++d) {
    over_range(first_row[d], first_row[d + 1], [&](uint64_t b, uint64_t e) { fill(d, b, e); });
  }
  offsets[rows] = static_cast<int32_t>(cells);

  const auto uuid_type = arrow::fixed_size_binary(16);
  const auto length = static_cast<int64_t>(rows);
  auto path_items = std::make_shared<arrow::FixedSizeBinaryArray>(
      uuid_type, static_cast<int64_t>(cells), std::move(*item_buffer));
  AlgorithmOutput output = empty_output({AlgorithmFamily::kPaths, 0});
  output.columns = {
      std::make_shared<arrow::FixedSizeBinaryArray>(uuid_type, length, std::move(*source_buffer)),
      std::make_shared<arrow::FixedSizeBinaryArray>(uuid_type, length, std::move(*target_buffer)),
      std::make_shared<arrow::DoubleArray>(length, std::move(*cost_buffer)),
      std::make_shared<arrow::ListArray>(column_arrow_type(OutputColumnKind::kUuidList), length,
                                         std::move(*offset_buffer), std::move(path_items))};
  return output;
}

}  // namespace

AlgoResult<AlgorithmOutput> breadth_first_paths(const AlgorithmProjection& projection,
                                                uint64_t source, std::optional<uint64_t> target,
                                                const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  // Positions and rows fit 32 bits, the path cells (bounded by the budget) 32-bit list offsets.
  static_assert(kMaxPathCells <= std::numeric_limits<int32_t>::max());
  const bool columnar = !target && n <= std::numeric_limits<uint32_t>::max() && source < n &&
                        projection.node_uuids.size() >= n && projection.offsets.size() == n + 1 &&
                        projection.offsets[n] == projection.entries.size();
  if (!columnar) return breadth_first_path_rows(projection, source, target, context);
  auto levels = search_levels(projection, static_cast<uint32_t>(source), context);
  if (!levels) return error_of(std::move(levels));
  auto out = write_bfs_columns(projection, static_cast<uint32_t>(source), *levels);
  return out;
}

AlgoResult<std::vector<DfsRecord>> depth_first_search(const AlgorithmProjection& projection,
                                                      uint64_t source,
                                                      const AlgorithmExecutionContext& context) {
  std::vector<std::pair<uint64_t, uint64_t>> stack = {{source, 0}};
  std::vector<uint8_t> visited(projection.nodes.size(), 0);
  std::vector<DfsRecord> records;
  std::vector<uint64_t> next;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (visited[node]) continue;
    visited[node] = 1;
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    records.push_back({node, depth, records.size()});
    next.clear();
    for (const auto& edge : projection.neighbours_at(node)) {
      if (!visited[edge.target]) next.push_back(edge.target);
    }
    std::ranges::sort(next);
    next.erase(std::unique(next.begin(), next.end()), next.end());
    const uint64_t child_depth =
        depth == std::numeric_limits<uint64_t>::max() ? depth : depth + 1;
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.emplace_back(*it, child_depth);
  }
  return records;
}

uint64_t split_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

AlgoResult<std::vector<std::vector<UuidBytes>>> random_walks(
    const AlgorithmProjection& projection, const std::vector<UuidBytes>& starts, uint64_t k,
    uint64_t walk_length, uint64_t seed, bool weighted, const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (context.is_cancelled()) return cancelled();
  uint64_t walks = 0;
  uint64_t steps = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(starts.size()), k, &walks)) {
    return std::unexpected(AlgorithmError::execution_failed("random-walk output product exceeds usize"));
  }
  if (__builtin_mul_overflow(walks, walk_length, &steps)) {
    return std::unexpected(
        AlgorithmError::execution_failed("random-walk transition product exceeds usize"));
  }
  const auto& limits = context.limits();
  if (walks > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(walks, limits.max_output_rows));
  }
  if (steps > limits.max_iterations) {
    return std::unexpected(AlgorithmError::iteration_limit_exceeded(steps, limits.max_iterations));
  }
  std::vector<std::vector<UuidBytes>> out;
  out.reserve(walks);
  for (uint64_t i = 0; i < starts.size(); ++i) {
    for (uint64_t j = 0; j < k; ++j) {
      if (context.is_cancelled()) return cancelled();
      std::vector<UuidBytes> walk = {starts[i]};
      UuidBytes current = starts[i];
      uint64_t state = split_mix(seed ^ split_mix(i) ^ split_mix(j + kWalkSalt));
      for (uint64_t step = 0; step < walk_length; ++step) {
        if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
        auto listed = projection.neighbours_of_uuid(current);
        if (!listed) return error_of(std::move(listed));
        auto& neighbours = *listed;
        if (neighbours.empty()) break;
        std::ranges::sort(neighbours, [](const UuidNeighbour& a, const UuidNeighbour& b) {
          if (const auto c = compare_uuid(a.node_uuid, b.node_uuid); c != 0) return c < 0;
          return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
        });
        size_t choice = 0;
        if (weighted) {
          double sum = 0.0;
          for (const auto& n : neighbours) {
            if (!std::isfinite(n.weight) || n.weight < 0.0) {
              return std::unexpected(
                  AlgorithmError::execution_failed("random-walk weights must be finite and nonnegative"));
            }
            sum += n.weight;
            if (!std::isfinite(sum)) {
              return std::unexpected(
                  AlgorithmError::execution_failed("random-walk weight sum must be finite"));
            }
          }
          if (sum == 0.0) break;
          state += kGamma;
          const uint64_t r = split_mix(state);
          const double u = std::bit_cast<double>((r >> 12) | 0x3FF0000000000000ULL) - 1.0;
          const double threshold = u * sum;
          double running = 0.0;
          choice = neighbours.size() - 1;
          for (size_t c = 0; c < neighbours.size(); ++c) {
            running += neighbours[c].weight;
            if (running > threshold) {
              choice = c;
              break;
            }
          }
        } else {
          const uint64_t n = neighbours.size();
          const uint64_t zone = (0 - n) % n;  // (2^64 - n) mod n
          uint64_t r = 0;
          do {
            state += kGamma;
            r = split_mix(state);
          } while (r < zone);
          choice = r % n;
        }
        current = neighbours[choice].node_uuid;
        walk.push_back(current);
      }
      out.push_back(std::move(walk));
    }
  }
  return out;
}

}  // namespace kw::algorithms
