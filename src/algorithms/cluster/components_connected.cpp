// Weakly/undirected connected components by union-find, and strongly connected components by
// an iterative Tarjan search.
#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kComponentUnset = std::numeric_limits<uint64_t>::max();

uint64_t find_component_root(std::vector<uint64_t>& parent, uint64_t i) {
  uint64_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const uint64_t next = parent[i];
    parent[i] = root;
    i = next;
  }
  return root;
}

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

AlgoResult<AlgorithmOutput> run_components(const AlgorithmProjection& projection,
                                           const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) {
    return std::unexpected(failed("selected node has no UUID identity"));
  }
  // Every root is the smallest position of its set, so a component's first position is its
  // root and ids follow the first positions in ascending order.
  std::vector<uint64_t> parent(n);
  for (uint64_t i = 0; i < n; ++i) parent[i] = i;
  uint64_t step = 0;
  for (uint64_t k = 0; k < n; ++k) {
    // The root of k's set only moves by the unions made here, so it is found once per row.
    uint64_t a = find_component_root(parent, k);
    for (const ProjectedEdge& entry : projection.neighbours_at(k)) {
      KW_TRY(cluster_step(context, step++));
      if (entry.target >= n) {
        return std::unexpected(failed("adjacency references an unselected node"));
      }
      const uint64_t b = find_component_root(parent, entry.target);
      if (a == b) continue;
      parent[std::max(a, b)] = std::min(a, b);
      a = std::min(a, b);
    }
  }
  auto uuids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(UuidBytes)));
  auto ids = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(int64_t)));
  if (!uuids.ok()) return std::unexpected(failed(uuids.status().message()));
  if (!ids.ok()) return std::unexpected(failed(ids.status().message()));
  auto* uuid_cells = reinterpret_cast<UuidBytes*>((*uuids)->mutable_data());
  auto* id_cells = reinterpret_cast<int64_t*>((*ids)->mutable_data());
  int64_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    KW_TRY(cluster_step(context, i));
    const uint64_t root = find_component_root(parent, i);
    if (root == i) {
      if (next == std::numeric_limits<int64_t>::max()) {
        return std::unexpected(failed("component count exceeds Int64 result range"));
      }
      id_cells[i] = next++;
    } else {
      id_cells[i] = id_cells[root];
    }
    uuid_cells[i] = projection.node_uuids[i];
  }
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kCluster, kClusterComponents});
  const auto length = static_cast<int64_t>(n);
  output.columns = {std::make_shared<arrow::FixedSizeBinaryArray>(
                        arrow::fixed_size_binary(16), length,
                        std::shared_ptr<arrow::Buffer>(std::move(*uuids))),
                    std::make_shared<arrow::Int64Array>(
                        length, std::shared_ptr<arrow::Buffer>(std::move(*ids)))};
  return output;
}

AlgoResult<AlgorithmOutput> run_strongly_connected(const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto labels, tarjan_strongly_connected_components(projection, context));
  return emit_community_rows(projection, labels, kClusterStronglyConnected, context);
}

}  // namespace kw::algorithms
