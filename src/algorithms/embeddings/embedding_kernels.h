// The inner kernels the embedding bodies share: FastRP's initial sparse projection, GraphSAGE's
// draw with replacement and child order, node2vec's adjacency order and final rows, HashGNN's
// signature read-out. Every random choice comes from its own keyed substream, so results do
// not depend on the order in which nodes are processed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_table.h"
#include "algorithms/embeddings/graphsage_graph.h"
#include "algorithms/embeddings/node2vec_walks.h"
#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms {

// The kernels see the run's budget only through its cancellation flag and work counter.
using EmbeddingWorkBudget = EmbeddingBudget;

// One node's FastRP input: its UUID and its feature row, empty when the projection holds none.
// The row is a view into the projection, which outlives the run.
struct FastRpNodeInput {
  UuidBytes uuid{};
  std::span<const double> features;
};

// The inputs of the projection positions `positions`, in that order; the positions are the
// projection's own.
std::vector<FastRpNodeInput> collect_fastrp_node_inputs(const AlgorithmProjection& projection,
                                                        std::span<const uint64_t> positions);

// What the FastRP body hands the initial projection, per run.
struct FastRpInitialContext {
  uint64_t dimensions = 0;
  double normalization_strength = 0.0;  // beta
  uint64_t seed = 0;
  std::span<const double> outgoing_strength;  // by record index
  double total_strength = 0.0;
  double sparsity = 1.0;  // max(sqrt(selected nodes), 1)
  uint64_t work_per_node = 0;
  const EmbeddingWorkBudget* budget = nullptr;
};

// The unit-length (or all-zero) initial vector of record `index`, written to `out`
// (`dimensions` components); it follows the record's UUID, not its index.
EmbeddingResult<void> fastrp_initial_vector(uint64_t index, const FastRpNodeInput& record,
                                            const FastRpInitialContext& context,
                                            std::span<double> out);

// The leading parts of a GraphSAGE draw's key: two caller integers, the tree node's key and
// its depth.
struct GraphSageDrawPrefix {
  uint64_t first = 0;
  uint64_t second = 0;
  std::span<const uint8_t> tree_key;
  uint64_t depth = 0;
};

// `samples` neighbour indices drawn uniformly with replacement from a non-empty `candidates`.
std::vector<uint64_t> sample_neighbor_with_replacement(std::span<const GraphSageNeighbor> candidates,
                                                       uint64_t samples, uint64_t seed,
                                                       const GraphSageDrawPrefix& prefix,
                                                       const UuidBytes& node_uuid);

// Ascending by key bytes as unsigned values; a key before every longer key it prefixes.
void sort_tree_nodes_by_key(std::span<uint32_t> indices, const GraphSageTree& tree);

// One node's adjacency entries (indices into `projection.entries`) ascending by neighbour UUID,
// then edge UUID.
void sort_adjacency_by_neighbor_uuid(std::span<uint64_t> entries,
                                     const AlgorithmProjection& projection);

// Row k of the trained matrix (`dimensions` floats per row) for the k-th node UUID; fails on a
// non-finite component.
Node2vecResult<std::vector<EmbeddingRow>> node2vec_embedding_rows(
    std::span<const UuidBytes> node_uuids, std::span<const float> trained, uint64_t dimensions);

// Component k is 1.0 when bit k of the signature (word k / 64, bit k % 64) is set.
std::vector<float> hashgnn_signature_to_features(std::span<const uint64_t> signature,
                                                 uint64_t dimensions);

}  // namespace kw::algorithms
