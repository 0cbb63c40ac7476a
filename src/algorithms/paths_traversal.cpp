/*
 * Walks a projection in three ways: breadth-first paths with the fewest edges, a depth-first
 * visiting order, and seeded random walks. Both searches sort the unvisited neighbours of a node
 * by position and drop repeats, so their results do not depend on edge order. The random walks
 * sort by UUID instead and derive a separate random state for each walk, which makes a walk
 * repeatable from the seed and its indices. All three consult the execution context as they go and
 * return its error when it reports one.
 */
#include "algorithms/paths_traversal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "algorithms/paths_search.h"
#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

// Added to a walk's state before each draw. It is odd, so the state passes through all 2^64 values
// before it repeats.
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
// Keeps the start index and the walk index from cancelling: without it, walks (0,0) and (1,1)
// would each mix to the seed alone and be identical.
constexpr uint64_t kWalkSalt = 0xD1B54A32D192ED03ULL;

template <typename T>
std::unexpected<AlgorithmError> error_of(AlgoResult<T>&& r) {
  return std::unexpected(std::move(r).error());
}

}  // namespace

AlgoResult<AlgorithmOutput> breadth_first_paths(const AlgorithmProjection& projection,
                                                uint64_t source, std::optional<uint64_t> target,
                                                const AlgorithmExecutionContext& context) {
  constexpr uint64_t kNoPredecessor = std::numeric_limits<uint64_t>::max();
  const uint64_t n = projection.nodes.size();
  // The reached set is one bit per node, small enough to stay in cache; depths and
  // predecessors are written when a node is reached and read only for reached nodes, so they
  // are left unfilled and a search that stops early touches no more of them than it reached.
  std::vector<uint64_t> reached((n + 63) / 64, 0);
  const auto depth = std::make_unique_for_overwrite<uint32_t[]>(n);
  const auto predecessor = std::make_unique_for_overwrite<uint64_t[]>(n);
  // Position 70 is bit 6 of word 1.
  const auto is_reached = [&](uint64_t p) { return (reached[p / 64] >> (p % 64)) & 1; };
  const auto mark = [&](uint64_t p) { reached[p / 64] |= uint64_t{1} << (p % 64); };
  std::vector<uint64_t> queue = {source};
  depth[source] = 0;
  mark(source);
  uint64_t expanded = 0;
  std::vector<uint64_t> next;
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint64_t node = queue[head];
    // The counter starts at 0, so the context is consulted before the first expansion and then
    // once in 4096 nodes.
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
      // Marked when queued, not when expanded, so a node enters the queue once and keeps the depth
      // and predecessor of its first discovery.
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
    // Turns counts into the first slot of each depth. Depths 0, 1, 1, 2 are counted as 0, 1, 2, 1
    // and become 0, 1, 3, 4, so depth 1 fills slots 1 and 2. Counting one index higher is why the
    // array has two more elements than the deepest depth.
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
    // Charged before the path is allocated, with the total carried over from row to row.
    if (auto st = charge_path_cells(cells, length); !st) {
      return std::unexpected(std::move(st).error());
    }
    std::vector<UuidBytes> path(length);
    uint64_t at = node;
    for (uint64_t i = length; i-- > 0;) {
      if (at >= projection.node_uuids.size()) return failed("bfs path node has no UUID identity");
      path[i] = projection.node_uuids[at];
      // The source has no predecessor written, so the walk back must stop before reading it.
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

// Uses its own stack instead of recursion, so long chains do not exhaust the call stack. A record
// holds the node, its depth in the search tree and its place in the visiting order, from 0. The
// source must be a valid position.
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
    // Nodes are marked when popped, so one may be stacked several times and the latest push wins.
    // With edges 0→1, 0→2 and 1→2, node 2 is visited from node 1 at depth 2, and the older entry
    // at depth 1 is skipped here.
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
    // Pushed in reverse so that the lowest position is popped first.
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.emplace_back(*it, child_depth);
  }
  return records;
}

// Mixes the bits of a state into a draw, one output per input. Zero maps to zero, and the callers'
// added constants keep plain small indices from being used unshifted. Changing a constant or shift
// changes the walks a given seed produces.
uint64_t split_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Makes k walks from each start, in start order. A walk holds its start and up to walk_length
// further nodes; it ends early where there is no neighbour or no positive weight. A start outside
// the projection gives a walk of itself alone.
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
  // Both products are checked in full before any walk begins, as if no walk ended early; this also
  // bounds the reserve below.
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
      // Also covers a walk_length of 0, where the step loop and its checkpoint never run.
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
        // The draw selects an index, so the order must be fixed. Parallel edges stay separate
        // entries, each with its own chance of being taken.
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
          // The upper 52 bits become the fraction of a double in [1, 2), and subtracting 1 gives
          // [0, 1). A draw of 2^63 gives 0.5.
          const double u = std::bit_cast<double>((r >> 12) | 0x3FF0000000000000ULL) - 1.0;
          const double threshold = u * sum;
          double running = 0.0;
          choice = neighbours.size() - 1;
          for (size_t c = 0; c < neighbours.size(); ++c) {
            running += neighbours[c].weight;
            // Strictly greater, so a zero weight is not picked here: for weights 1, 0, 3 and u =
            // 0.25 the threshold is 1, and the running sums 1, 1, 4 select the third.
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
