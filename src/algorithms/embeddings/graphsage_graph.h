// GraphSAGE inputs: its failure type, option and resource checks, the prepared graph and the
// sampled computation trees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_options.h"
#include "algorithms/embeddings/graphsage_texts.h"

namespace kw::algorithms {

// Every GraphSAGE step fails with a `GraphSageError`.

template <typename T>
using GraphSageResult = std::expected<T, GraphSageError>;

// Features are the network's depth 0 values. Their count has to equal the graph's feature_width,
// because the first weight layer is shaped from that width.
struct GraphSageNode {
  std::vector<double> features;
  UuidBytes uuid{};
};

struct GraphSageEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
};

// neighbor is a position in GraphSageGraph::nodes; walks and aggregation follow it directly,
// without looking up a UUID.
struct GraphSageNeighbor {
  UuidBytes neighbor_uuid{};
  UuidBytes edge_uuid{};
  uint64_t neighbor = 0;
};

// neighbors runs parallel to nodes: neighbors[i] belongs to nodes[i], and an isolated node still
// needs an empty list there.
struct GraphSageGraph {
  std::vector<GraphSageNode> nodes;  // ascending by UUID
  std::vector<std::vector<GraphSageNeighbor>> neighbors;
  uint64_t feature_width = 0;
};

// children holds positions in the same GraphSageTree, while node is a position in the graph's
// nodes. Evaluation starts at position 0, the root.
struct GraphSageTreeNode {
  std::vector<uint32_t> children;
  std::string key;
  uint64_t node = 0;
};
using GraphSageTree = std::vector<GraphSageTreeNode>;

GraphSageResult<void> check_graphsage_options(const GraphSageOptions& options);
// Entry k is the output width of layer k and so sets the input width of layer k + 1.
std::vector<uint64_t> graphsage_layer_widths(const GraphSageOptions& options);

// entries is the summed length of the neighbor lists.
GraphSageResult<ResourceEstimate> estimate_graphsage_run(uint64_t nodes, uint64_t entries,
                                                         uint64_t feature_width,
                                                         const GraphSageOptions& options,
                                                         uint64_t extra_bytes);
GraphSageResult<void> precheck_graphsage_resources(uint64_t nodes, uint64_t edges,
                                                   uint64_t feature_width, uint64_t extra_bytes,
                                                   const GraphSageOptions& options,
                                                   const EmbeddingBudget& budget);

GraphSageResult<GraphSageGraph> prepare_graphsage_graph(std::vector<GraphSageNode> nodes,
                                                        std::vector<GraphSageEdge> edges);

std::string graphsage_key_segment(uint8_t tag, std::span<const uint8_t> payload);
std::string graphsage_role_key(std::string_view role);
// The argument is the sample's number within its pair, not a node index.
std::string graphsage_negative_key(uint64_t negative);

// root indexes graph.nodes. The center, positive and negative trees of one pair share epoch and
// pair_index, so root_key is what tells them apart.
GraphSageResult<GraphSageTree> build_computation_tree(const GraphSageGraph& graph, uint64_t root,
                                                      const GraphSageOptions& options,
                                                      uint64_t epoch, uint64_t pair_index,
                                                      const std::string& root_key,
                                                      const EmbeddingBudget& budget);

}  // namespace kw::algorithms
