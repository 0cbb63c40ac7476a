/*
 * Validates sampling options, estimates the resources of a run, builds an undirected neighbour
 * graph and samples computation trees from it. Preparation sorts nodes and neighbour lists by
 * UUID, and tree building depends on the indices this produces. A tree grows by recursion from its
 * root, and each node carries a byte key that spells out its path. Random choices are seeded from
 * that key together with the epoch, the pair index, the level and the node UUID, so one tree's
 * samples do not depend on which trees were built before it. Tree building also expects options
 * that have passed the option check, since it indexes the sample sizes by level.
 */
#include "algorithms/embeddings/graphsage_graph.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "algorithms/embeddings/embedding_kernels.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

using GraphSageKind = GraphSageError::Kind;

std::span<const uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

// 1 + s0 + s0*s1 + ...; nothing on overflow.
std::optional<uint64_t> tree_size(std::span<const uint64_t> sizes) {
  // Sizes {10, 5} give 1 + 10 + 50 = 61 nodes; an empty list gives 1, the root alone.
  uint64_t total = 1;
  uint64_t level = 1;
  for (uint64_t s : sizes) {
    if (__builtin_mul_overflow(level, s, &level) || __builtin_add_overflow(total, level, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

// Appends the node for graph index v, then its sampled subtree, and returns the node's index in
// the tree. Parents are stored before their descendants. After a failure the partly filled tree is
// of no use and the caller drops it.
GraphSageResult<uint32_t> expand_tree_node(GraphSageTree& tree, const GraphSageGraph& graph,
                                           uint64_t v, const std::string& key, uint64_t level,
                                           const GraphSageOptions& options, uint64_t epoch,
                                           uint64_t pair_index, const EmbeddingBudget& budget) {
  // Kept as an index because the recursion appends to the same vector; a reference could dangle if
  // the vector reallocated.
  const auto t = static_cast<uint32_t>(tree.size());
  tree.push_back({{}, key, v});
  if (auto ok = budget.step(); !ok) return graphsage_wrap(ok.error());
  // Nodes at depth `layers` are leaves. Returning here also keeps sample_sizes[level] in range,
  // given one size per layer.
  if (level == options.layers) return t;
  const uint64_t s = options.sample_sizes[level];
  if (s == 0) return graphsage_failure(GraphSageKind::kZeroFanout);
  const auto& list = graph.neighbors[v];
  const uint64_t d = list.size();
  const UuidBytes& u = graph.nodes[v].uuid;
  std::vector<uint64_t> sampled;
  // With s = 5, a node with 3 entries is sampled with replacement, while one with 8 gets 5
  // different entries by ranking. A node without neighbours matches neither branch and gets no
  // children.
  if (d > 0 && d < s) {
    sampled = sample_neighbor_with_replacement(list, s, options.seed,
                                               {epoch, pair_index, key_bytes(key), level}, u);
  } else if (d >= s) {
    SubstreamKey prefix("graphsage", "neighbor-priority", options.seed);
    prefix.unsigned_value(epoch).unsigned_value(pair_index).bytes(key_bytes(key))
        .unsigned_value(level).identifier(u);
    std::vector<std::pair<uint64_t, const GraphSageNeighbor*>> ranked;
    ranked.reserve(d);
    for (const auto& entry : list) {
      // An entry's priority comes from its own neighbour and edge UUIDs on top of the shared
      // prefix, so it does not change with its place in the list.
      SubstreamKey k = prefix;
      k.identifier(entry.neighbor_uuid).identifier(entry.edge_uuid);
      ranked.emplace_back(first_draw(k.seed()), &entry);
    }
    // The s lowest priorities win. Equal priorities fall back to the neighbour UUID and then the
    // edge UUID, which keeps the choice reproducible.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      if (auto c = compare_uuid(a.second->neighbor_uuid, b.second->neighbor_uuid); c != 0) {
        return c < 0;
      }
      return compare_uuid(a.second->edge_uuid, b.second->edge_uuid) < 0;
    });
    for (uint64_t i = 0; i < s; ++i) sampled.push_back(ranked[i].second->neighbor);
  }
  const std::string uuid_segment = graphsage_key_segment(3, u);
  for (uint64_t c = 0; c < sampled.size(); ++c) {
    // The path grows by this node's UUID and the child's ordinal. The ordinal keeps keys distinct
    // when the same neighbour was sampled twice.
    const std::string child_key = key + uuid_segment + graphsage_key_segment(2, big_endian(c));
    auto child = expand_tree_node(tree, graph, sampled[c], child_key, level + 1, options, epoch,
                                  pair_index, budget);
    if (!child) return child;
    tree[t].children.push_back(*child);
  }
  // Keys differ only in their ordinal, so this keeps the sampling order.
  sort_tree_nodes_by_key(tree[t].children, tree);
  return t;
}

}  // namespace

// Reports the first rule that fails. The match between sample sizes and layers matters most to
// later code: 2 layers need exactly 2 sizes, because tree expansion reads one per level.
GraphSageResult<void> check_graphsage_options(const GraphSageOptions& o) {
  if (o.dimensions == 0 || o.hidden_dimensions == 0 || o.layers == 0 || o.epochs == 0 ||
      o.negative_samples == 0) {
    return graphsage_failure(GraphSageKind::kNonPositiveShape);
  }
  if (o.dimensions > 4096 || o.hidden_dimensions > 4096) {
    return graphsage_failure(GraphSageKind::kDimensionsAboveMaximum);
  }
  if (o.sample_sizes.size() != o.layers)
    return graphsage_failure(GraphSageKind::kSampleSizesLength);
  for (uint64_t s : o.sample_sizes) {
    if (s == 0) return graphsage_failure(GraphSageKind::kZeroFanout);
  }
  if (o.feature_properties.empty())
    return graphsage_failure(GraphSageKind::kMissingFeatureProperties);
  if (!std::isfinite(o.learning_rate) || !(o.learning_rate > 0.0)) {
    return graphsage_failure(GraphSageKind::kInvalidLearningRate);
  }
  return {};
}

std::vector<uint64_t> graphsage_layer_widths(const GraphSageOptions& o) {
  // Three layers with hidden width 64 and output width 32 give {64, 64, 32}; a single layer gives
  // {32}.
  std::vector<uint64_t> widths(o.layers, o.hidden_dimensions);
  if (!widths.empty()) widths.back() = o.dimensions;
  return widths;
}

GraphSageResult<ResourceEstimate> estimate_graphsage_run(uint64_t n, uint64_t entries,
                                                         uint64_t f,
                                                         const GraphSageOptions& o,
                                                         uint64_t extra_bytes) {
  const auto widths = graphsage_layer_widths(o);
  const auto m = tree_size(o.sample_sizes);
  if (!m) return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  uint64_t per_key = 0, t = 0, a = 0, b = 0;
  // A child key adds 25 bytes for a UUID segment and 17 for an ordinal, which makes 42 per layer,
  // and graphsage_negative_key is 34 bytes long. Limiting t to below 2^63 lets 2 * t be formed
  // later without wrapping.
  if (__builtin_mul_overflow(uint64_t{42}, o.layers, &per_key) ||
      __builtin_add_overflow(per_key, uint64_t{34}, &per_key) ||
      __builtin_mul_overflow(uint64_t{48}, *m, &a) || __builtin_mul_overflow(per_key, *m, &b) ||
      __builtin_add_overflow(a, b, &t) ||
      __builtin_add_overflow(t, 8 * (*m - 1), &t) || t >= (uint64_t{1} << 63)) {
    return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  }
  // The widest vector in play, whether the input features or a layer output.
  uint64_t w = f;
  for (uint64_t width : widths) w = std::max(w, width);
  uint64_t nw = 0, lw = 0;
  // The limits on nw and lw keep 16 * nw and 32 * lw within 64 bits. The separate test for
  // UINT64_MAX covers layers + 1 wrapping to 0, which the multiplication would not notice.
  if (__builtin_mul_overflow(n, w, &nw) || nw >= (uint64_t{1} << 60) ||
      __builtin_mul_overflow(o.layers + 1, w, &lw) || o.layers == UINT64_MAX ||
      lw >= (uint64_t{1} << 59)) {
    return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  }
  uint64_t working = 0;
  if (__builtin_mul_overflow(uint64_t{16}, nw, &working) ||
      __builtin_add_overflow(working, 2 * t, &working) ||
      __builtin_add_overflow(working, 32 * lw, &working) ||
      __builtin_add_overflow(working, extra_bytes, &working)) {
    return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  }
  auto estimate =
      estimate_graphsage_resources(o.sample_sizes, widths, {n, entries, 16, 32, working},
                                   o.dimensions, f, o.epochs, o.negative_samples);
  if (!estimate) return graphsage_wrap(estimate.error());
  return *estimate;
}

// Works from counts alone, so it can run before the node and edge lists exist. The options are
// checked first, then the estimate is compared with the budget.
GraphSageResult<void> precheck_graphsage_resources(uint64_t nodes, uint64_t edges,
                                                   uint64_t feature_width, uint64_t extra_bytes,
                                                   const GraphSageOptions& options,
                                                   const EmbeddingBudget& budget) {
  if (auto ok = check_graphsage_options(options); !ok) return ok;
  auto estimate = estimate_graphsage_run(nodes, edges, feature_width, options, extra_bytes);
  if (!estimate) return std::unexpected(estimate.error());
  if (auto ok = budget.check(*estimate); !ok) return graphsage_wrap(ok.error());
  return {};
}

// Takes both lists by value because it sorts the nodes and finally moves them into the graph. Edge
// direction is dropped: an edge from A to B puts B in A's list and A in B's.
GraphSageResult<GraphSageGraph> prepare_graphsage_graph(std::vector<GraphSageNode> nodes,
                                                        std::vector<GraphSageEdge> edges) {
  if (nodes.empty()) return graphsage_failure(GraphSageKind::kNoPositivePair);
  std::sort(nodes.begin(), nodes.end(), [](const GraphSageNode& a, const GraphSageNode& b) {
    return compare_uuid(a.uuid, b.uuid) < 0;
  });
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i - 1].uuid == nodes[i].uuid)
      return graphsage_failure(GraphSageKind::kDuplicateNodeUuid);
  }
  // The width of the node with the lowest UUID is the one the others must match. Reading nodes[0]
  // relies on the empty case having returned above.
  const uint64_t f = nodes[0].features.size();
  if (f == 0) return graphsage_failure(GraphSageKind::kInvalidFeatureVector);
  for (const auto& node : nodes) {
    if (node.features.size() != f)
      return graphsage_failure(GraphSageKind::kInconsistentFeatureShape);
  }
  for (const auto& node : nodes) {
    for (double v : node.features) {
      if (!std::isfinite(v)) return graphsage_failure(GraphSageKind::kNonFiniteFeature);
    }
  }
  // The binary search needs the sort above, and it refers to `nodes`, so it must not be used once
  // they are moved into the graph.
  const auto index_of = [&](const UuidBytes& uuid) -> std::optional<uint64_t> {
    const auto it = std::lower_bound(
        nodes.begin(), nodes.end(), uuid,
        [](const GraphSageNode& a, const UuidBytes& b) { return compare_uuid(a.uuid, b) < 0; });
    if (it == nodes.end() || it->uuid != uuid) return std::nullopt;
    return static_cast<uint64_t>(it - nodes.begin());
  };
  // Detects repeated edge UUIDs and gives a fixed iteration order. The pointers refer to `edges`,
  // which stays unchanged until the function returns.
  std::map<UuidBytes, const GraphSageEdge*> by_uuid;
  for (const auto& edge : edges) {
    if (!by_uuid.emplace(edge.edge_uuid, &edge).second)
      return graphsage_failure(GraphSageKind::kDuplicateEdgeUuid);
  }
  GraphSageGraph graph;
  graph.neighbors.resize(nodes.size());
  for (const auto& [uuid, edge] : by_uuid) {
    const auto source = index_of(edge->source_uuid);
    const auto target = index_of(edge->target_uuid);
    if (!source || !target) return graphsage_failure(GraphSageKind::kEdgeEndpointNotSelected);
    // Self-loops are skipped only after the endpoint check, so a loop on an unselected node is
    // still an error.
    if (*source == *target) continue;
    graph.neighbors[*source].push_back({edge->target_uuid, uuid, *target});
    graph.neighbors[*target].push_back({edge->source_uuid, uuid, *source});
  }
  for (auto& list : graph.neighbors) {
    // Parallel edges remain separate entries for one neighbour, with the edge UUID deciding their
    // order.
    std::sort(list.begin(), list.end(), [](const GraphSageNeighbor& a, const GraphSageNeighbor& b) {
      if (auto c = compare_uuid(a.neighbor_uuid, b.neighbor_uuid); c != 0) return c < 0;
      return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
    });
  }
  graph.nodes = std::move(nodes);
  graph.feature_width = f;
  return graph;
}

// Uses the same layout as a SubstreamKey field: a tag byte, an eight-byte big-endian length, then
// the payload. A 16-byte UUID therefore takes 25 bytes.
std::string graphsage_key_segment(uint8_t tag, std::span<const uint8_t> payload) {
  std::string out(1, static_cast<char>(tag));
  const auto length = big_endian(payload.size());
  out.append(reinterpret_cast<const char*>(length.data()), length.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

std::string graphsage_role_key(std::string_view role) {
  return graphsage_key_segment(1, {reinterpret_cast<const uint8_t*>(role.data()), role.size()});
}

// The role segment and the number segment take 17 bytes each, 34 in total.
std::string graphsage_negative_key(uint64_t negative) {
  return graphsage_role_key("negative") + graphsage_key_segment(2, big_endian(negative));
}

GraphSageResult<GraphSageTree> build_computation_tree(const GraphSageGraph& graph, uint64_t root,
                                                      const GraphSageOptions& options,
                                                      uint64_t epoch, uint64_t pair_index,
                                                      const std::string& root_key,
                                                      const EmbeddingBudget& budget) {
  const auto m = tree_size(options.sample_sizes);
  // Tree nodes refer to each other by uint32_t index, so the largest possible tree has to fit that
  // type.
  if (!m || *m > UINT32_MAX) return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  GraphSageTree tree;
  try {
    // Reserves for full fanout at each level; nodes without neighbours leave the real tree
    // smaller. A std::bad_alloc becomes an error result instead of leaving the function.
    tree.reserve(*m);
  } catch (const std::bad_alloc&) {
    return graphsage_failure(GraphSageKind::kProjectionTooLarge);
  }
  // Expansion starts on an empty tree, so the root is at index 0.
  auto t = expand_tree_node(tree, graph, root, root_key, 0, options, epoch, pair_index, budget);
  if (!t) return std::unexpected(t.error());
  return tree;
}

}  // namespace kw::algorithms
