// Weakly/undirected connected components by union-find, and strongly connected components by
// an iterative Tarjan search.
#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/framework/position_ranges.h"
#include "algorithms/projection/projection_order.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kComponentUnset = std::numeric_limits<uint64_t>::max();

struct TarjanFrame {
  bool has_parent;
  uint64_t parent;
  uint64_t node;
  uint64_t next;
};

struct TarjanState {
  std::vector<uint64_t> discovery;
  std::vector<uint64_t> lowlink;
  std::vector<uint8_t> on_stack;
  std::vector<uint64_t> component_stack;
  std::vector<TarjanFrame> frames;
  uint64_t next_index = 0;

  AlgoStatus discover(uint64_t v, uint64_t parent, bool has_parent) {
    if (next_index == kComponentUnset) {
      return std::unexpected(failed("Tarjan discovery index exceeds the index range"));
    }
    discovery[v] = next_index;
    lowlink[v] = next_index;
    ++next_index;
    on_stack[v] = 1;
    component_stack.push_back(v);
    frames.push_back({has_parent, parent, v, 0});
    return {};
  }
};

uint64_t saturating_next(uint64_t step) { return step == kComponentUnset ? step : step + 1; }

AlgoResult<std::vector<uint64_t>> canonicalize_component_labels(const std::vector<uint64_t>& raw,
                                                                uint64_t component_count) {
  std::vector<uint64_t> mapping(component_count, kComponentUnset);
  std::vector<uint64_t> canonical(raw.size());
  uint64_t next = 0;
  for (uint64_t i = 0; i < raw.size(); ++i) {
    if (raw[i] >= component_count) {
      return std::unexpected(failed("Tarjan produced an invalid component label"));
    }
    if (mapping[raw[i]] == kComponentUnset) {
      if (next == kComponentUnset) {
        return std::unexpected(failed("Tarjan canonical component count exceeds the index range"));
      }
      mapping[raw[i]] = next++;
    }
    canonical[i] = mapping[raw[i]];
  }
  return canonical;
}

}  // namespace

AlgoResult<std::vector<uint64_t>> tarjan_strongly_connected_components(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t n = projection.nodes.size();
  uint64_t step = 0;
  std::vector<std::vector<uint64_t>> successors(n);
  for (uint64_t v = 0; v < n; ++v) {
    for (const ProjectedEdge& entry : projection.neighbours_at(v)) {
      KW_TRY(cluster_step(context, step));
      KW_ASSIGN_OR_RETURN(const uint64_t w, selected_target(projection, entry));
      step = saturating_next(step);
      successors[v].push_back(w);
    }
  }
  TarjanState state;
  state.discovery.assign(n, kComponentUnset);
  state.lowlink.assign(n, 0);
  state.on_stack.assign(n, 0);
  std::vector<uint64_t> raw(n, kComponentUnset);
  uint64_t components = 0;
  for (uint64_t root = 0; root < n; ++root) {
    if (state.discovery[root] != kComponentUnset) continue;
    KW_TRY(state.discover(root, 0, false));
    while (!state.frames.empty()) {
      KW_TRY(cluster_step(context, step));
      step = saturating_next(step);
      TarjanFrame& top = state.frames.back();
      const uint64_t v = top.node;
      if (top.next < successors[v].size()) {
        const uint64_t w = successors[v][top.next++];
        if (state.discovery[w] == kComponentUnset) {
          KW_TRY(state.discover(w, v, true));
        } else if (state.on_stack[w]) {
          state.lowlink[v] = std::min(state.lowlink[v], state.discovery[w]);
        }
        continue;
      }
      const TarjanFrame done = top;
      state.frames.pop_back();
      if (done.has_parent) {
        state.lowlink[done.parent] = std::min(state.lowlink[done.parent], state.lowlink[v]);
      }
      if (state.lowlink[v] != state.discovery[v]) continue;
      while (true) {
        if (state.component_stack.empty()) {
          return std::unexpected(failed("Tarjan component stack underflow"));
        }
        const uint64_t w = state.component_stack.back();
        state.component_stack.pop_back();
        state.on_stack[w] = 0;
        raw[w] = components;
        if (w == v) break;
      }
      if (components == kComponentUnset) {
        return std::unexpected(failed("Tarjan component count exceeds the index range"));
      }
      ++components;
    }
  }
  return canonicalize_component_labels(raw, components);
}

namespace {

// Union-find whose roots are the smallest position of their set, shared by threads: a link
// always points a root at a smaller root and only by compare-and-swap, so whatever order the
// unions run in, every set ends rooted at its smallest position. Positions are held in `Index`:
// 32 bits where they fit, so the parents of a million nodes stay in the cache.
template <typename Index>
class SharedForest final {
 public:
  explicit SharedForest(uint64_t n) : parent_(n) {
    for (uint64_t i = 0; i < n; ++i) parent_[i] = static_cast<Index>(i);
  }
  uint64_t find(uint64_t at) {
    auto i = static_cast<Index>(at);
    while (true) {
      Index p = load(i);
      if (p == i) return i;
      const Index g = load(p);
      // Halving: a parent only ever moves to a smaller position of the same set.
      if (g != p) {
        std::atomic_ref<Index>(parent_[i]).compare_exchange_weak(p, g, std::memory_order_relaxed);
      }
      i = g;
    }
  }
  void unite(uint64_t a, uint64_t b) {
    while (true) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      auto expected = static_cast<Index>(a);
      if (std::atomic_ref<Index>(parent_[a]).compare_exchange_strong(
              expected, static_cast<Index>(b), std::memory_order_relaxed)) {
        return;
      }
    }
  }

  // The same union for a forest no other thread touches meanwhile, by splicing (Rem): both
  // paths are walked at once, the one with the larger parent stepping and re-pointed at the
  // other's parent. Parents stay at or below their node, so each set is rooted at its smallest
  // position as with the shared union.
  void unite_alone(uint64_t a, uint64_t b) {
    auto x = static_cast<Index>(a);
    auto y = static_cast<Index>(b);
    while (parent_[x] != parent_[y]) {
      if (parent_[x] < parent_[y]) std::swap(x, y);
      if (parent_[x] == x) {
        parent_[x] = parent_[y];
        return;
      }
      const Index up = parent_[x];
      parent_[x] = parent_[y];
      x = up;
    }
  }

 private:
  Index load(Index i) {
    return std::atomic_ref<Index>(parent_[i]).load(std::memory_order_relaxed);
  }
  std::vector<Index> parent_;
};

// Calls `body(forest)` with a forest over `n` positions of the narrowest index that holds them.
template <typename Body>
auto with_forest(uint64_t n, const Body& body) {
  if (n <= UINT32_MAX) {
    SharedForest<uint32_t> forest(n);
    return body(forest);
  }
  SharedForest<uint64_t> forest(n);
  return body(forest);
}

}  // namespace

namespace {

// Each set's id and every node's row, once the forest holds all unions: roots take ids in
// ascending position order.
template <typename Forest>
AlgoResult<AlgorithmOutput> component_rows(Forest& forest,
                                           const std::vector<UuidBytes>& node_uuids, uint64_t n,
                                           const AlgorithmExecutionContext& context) {
  auto uuids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(UuidBytes)));
  auto ids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(int64_t)));
  if (!uuids.ok()) return std::unexpected(failed(uuids.status().message()));
  if (!ids.ok()) return std::unexpected(failed(ids.status().message()));
  auto* uuid_cells = reinterpret_cast<UuidBytes*>((*uuids)->mutable_data());
  auto* id_cells = reinterpret_cast<int64_t*>((*ids)->mutable_data());
  // A range counts its roots, then numbers them from the count of the ranges before it.
  const uint64_t ranges = (n + kPositionRange - 1) / kPositionRange;
  std::vector<int64_t> range_roots(ranges + 1, 0);
  KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    int64_t roots = 0;
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t root = forest.find(i);
      id_cells[i] = static_cast<int64_t>(root);
      roots += root == i ? 1 : 0;
    }
    range_roots[begin / kPositionRange + 1] = roots;
    return AlgoStatus{};
  }));
  for (uint64_t r = 0; r < ranges; ++r) range_roots[r + 1] += range_roots[r];
  KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    int64_t next = range_roots[begin / kPositionRange];
    for (uint64_t i = begin; i < end; ++i) {
      if (static_cast<uint64_t>(id_cells[i]) == i) id_cells[i] = -1 - next++;
      uuid_cells[i] = node_uuids[i];
    }
    return AlgoStatus{};
  }));
  // Roots now hold their id as -1 - id, which this pass leaves alone, so a member reads its
  // root's id from the root's cell whichever range runs first.
  KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      const int64_t cell = id_cells[i];
      if (cell < 0) continue;
      id_cells[i] = -1 - id_cells[cell];
    }
    return AlgoStatus{};
  }));
  KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      if (id_cells[i] < 0) id_cells[i] = -1 - id_cells[i];
    }
    return AlgoStatus{};
  }));
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kCluster, kClusterComponents});
  const auto length = static_cast<int64_t>(n);
  output.columns = {std::make_shared<arrow::FixedSizeBinaryArray>(
                        column_arrow_type(OutputColumnKind::kUuid), length,
                        std::shared_ptr<arrow::Buffer>(std::move(*uuids))),
                    std::make_shared<arrow::Int64Array>(
                        length, std::shared_ptr<arrow::Buffer>(std::move(*ids)))};
  return output;
}

}  // namespace

AlgoResult<AlgorithmOutput> run_components(const AlgorithmProjection& projection,
                                           const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) {
    return std::unexpected(failed("selected node has no UUID identity"));
  }
  // The first entry outside the selection, in listing order, fails the call after the
  // checkpoints a pass in that order makes up to it.
  const uint64_t total = projection.offsets.empty() ? 0 : projection.offsets.back();
  std::atomic<uint64_t> first_bad{total};
  KW_TRY(for_position_ranges(context, total, uint64_t{1} << 16, [&](uint64_t begin, uint64_t end) {
    if (context.is_cancelled()) return AlgoStatus(std::unexpected(AlgorithmError::cancelled()));
    for (uint64_t e = begin; e < end; ++e) {
      if (projection.entries[e].target < n) continue;
      uint64_t seen = first_bad.load();
      while (e < seen && !first_bad.compare_exchange_weak(seen, e)) {
      }
      break;
    }
    return AlgoStatus{};
  }));
  if (first_bad.load() < total) {
    KW_TRY(charge_steps(context, first_bad.load() + 1));
    return std::unexpected(failed("adjacency references an unselected node"));
  }
  KW_TRY(charge_steps(context, total));
  // Where every row is listed at both its ends, the listing at the lower end joins the same
  // two nodes as the other one.
  const bool lower_end_only = rows_listed_at_both_ends(projection);
  const bool alone = runs_alone(context, n, kPositionRange);
  return with_forest(n, [&](auto& forest) -> AlgoResult<AlgorithmOutput> {
    KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
      if (context.is_cancelled()) return AlgoStatus(std::unexpected(AlgorithmError::cancelled()));
      for (uint64_t k = begin; k < end; ++k) {
        for (const ProjectedEdge& entry : projection.neighbours_at(k)) {
          if (lower_end_only && entry.target < k) continue;
          if (alone) {
            forest.unite_alone(k, entry.target);
          } else {
            forest.unite(k, entry.target);
          }
        }
      }
      return AlgoStatus{};
    }));
    KW_TRY(charge_steps(context, n));
    return component_rows(forest, projection.node_uuids, n, context);
  });
}

AlgoResult<AlgorithmOutput> run_components_over_ends(const ListedEdgeEnds& ends,
                                                     const AlgorithmExecutionContext& context) {
  const uint64_t n = ends.stored->nodes.size();
  if (ends.stored->node_uuids.size() < n) {
    return std::unexpected(failed("selected node has no UUID identity"));
  }
  // Every listed end is a selected node, so the pass over the entries always runs through.
  KW_TRY(charge_steps(context, ends.entries));
  const uint64_t rows = ends.from.size();
  // Large ranges: below a few million rows the locked exchanges cost more than threads save.
  constexpr uint64_t kRowRange = uint64_t{1} << 20;
  const bool alone = runs_alone(context, rows, kRowRange);
  return with_forest(n, [&](auto& forest) -> AlgoResult<AlgorithmOutput> {
    KW_TRY(for_position_ranges(context, rows, kRowRange, [&](uint64_t begin, uint64_t end) {
      if (context.is_cancelled()) return AlgoStatus(std::unexpected(AlgorithmError::cancelled()));
      for (uint64_t row = begin; row < end; ++row) {
        const uint32_t from = ends.from[row];
        if (from == ListedEdgeEnds::kUnlisted) continue;
        if (alone) {
          forest.unite_alone(from, ends.to[row]);
        } else {
          forest.unite(from, ends.to[row]);
        }
      }
      return AlgoStatus{};
    }));
    KW_TRY(charge_steps(context, n));
    return component_rows(forest, ends.stored->node_uuids, n, context);
  });
}

AlgoResult<AlgorithmOutput> run_strongly_connected(const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto labels, tarjan_strongly_connected_components(projection, context));
  return emit_community_rows(projection, labels, kClusterStronglyConnected, context);
}

}  // namespace kw::algorithms
