/*
 * Computes the small steps the node embeddings are built from: FastRP starting vectors, GraphSAGE
 * neighbour draws, two sort orders, and the final float rows of node2vec and HashGNN. The
 * functions keep no state between calls. Both random kernels build a key prefix once, then copy it
 * and append a counter per draw, so a draw depends on its key and not on earlier draws. Span sizes
 * are not checked here; they are the caller's duty.
 */
#include "algorithms/embeddings/embedding_kernels.h"

#include <algorithm>
#include <cmath>

#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/fastrp_embedding.h"
#include "algorithms/embeddings/libm_wrapper.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

std::vector<FastRpNodeInput> collect_fastrp_node_inputs(const AlgorithmProjection& projection,
                                                        std::span<const uint64_t> positions) {
  std::vector<FastRpNodeInput> inputs;
  inputs.reserve(positions.size());
  for (const uint64_t p : positions) {
    FastRpNodeInput input{projection.node_uuids[p], {}};
    // The feature list may be shorter than the UUID list; a node past its end keeps an empty span.
    if (p < projection.features.size()) input.features = projection.features[p];
    inputs.push_back(input);
  }
  return inputs;
}

EmbeddingResult<void> fastrp_initial_vector(uint64_t index, const FastRpNodeInput& record,
                                            const FastRpInitialContext& context,
                                            std::span<double> out) {
  // `budget` defaults to null, so the caller must set it. Cancellation and the charge come before
  // any write, so a refused node leaves `out` untouched.
  const EmbeddingWorkBudget& budget = *context.budget;
  if (auto ok = budget.check_cancelled(); !ok) return ok;
  if (auto ok = budget.charge(context.work_per_node); !ok) return ok;
  const double beta = context.normalization_strength;
  double factor = 1.0;
  // With beta 0 the strengths are not read. A node of strength 0 gets factor 0 without calling
  // pow, which would give infinity for a negative beta. Strength 2 of a total of 8 with beta 0.5
  // gives 0.5.
  if (beta != 0.0) {
    const double strength = context.outgoing_strength[index];
    factor = strength == 0.0 ? 0.0 : libm::pow(strength / context.total_strength, beta);
  }
  SubstreamKey node_key("fastrp", "node-projection", context.seed);
  node_key.identifier(record.uuid);
  for (uint64_t c = 0; c < context.dimensions; ++c) {
    SubstreamKey key = node_key;
    key.unsigned_value(c);
    out[c] = fastrp_sparse_sign(unit_f64(first_draw(key.seed())), context.sparsity) * factor;
  }
  // Sum of squares from -0.0 in component order; an all-zero vector stays as it is.
  double sum = -0.0;
  for (double v : out) sum += v * v;
  // Also true for -0.0. Going on would divide zero by zero and fill the vector with NaN.
  if (sum == 0.0) return {};
  const double norm = libm::sqrt(sum);
  for (double& v : out) v /= norm;
  return {};
}

std::vector<uint64_t> sample_neighbor_with_replacement(std::span<const GraphSageNeighbor> candidates,
                                                       uint64_t samples, uint64_t seed,
                                                       const GraphSageDrawPrefix& prefix,
                                                       const UuidBytes& node_uuid) {
  SubstreamKey base("graphsage", "neighbor-index", seed);
  base.unsigned_value(prefix.first)
      .unsigned_value(prefix.second)
      .bytes(prefix.tree_key)
      .unsigned_value(prefix.depth)
      .identifier(node_uuid);
  std::vector<uint64_t> drawn;
  drawn.reserve(samples);
  // Draw `a` has its own key, so asking for more samples extends the list and leaves the earlier
  // draws unchanged.
  for (uint64_t a = 0; a < samples; ++a) {
    SubstreamKey key = base;
    key.unsigned_value(a);
    EmbeddingSubstream stream(key.seed());
    drawn.push_back(candidates[stream.bounded_index(candidates.size())].neighbor);
  }
  return drawn;
}

void sort_tree_nodes_by_key(std::span<uint32_t> indices, const GraphSageTree& tree) {
  // std::string compares as unsigned bytes, the shorter of a prefix pair first.
  std::sort(indices.begin(), indices.end(),
            [&](uint32_t a, uint32_t b) { return tree[a].key < tree[b].key; });
}

void sort_adjacency_by_neighbor_uuid(std::span<uint64_t> entries,
                                     const AlgorithmProjection& projection) {
  std::sort(entries.begin(), entries.end(), [&](uint64_t a, uint64_t b) {
    const auto& ea = projection.entries[a];
    const auto& eb = projection.entries[b];
    // Parallel edges tie on the neighbour's UUID, so the edge UUID decides; std::sort is not
    // stable and could otherwise leave them in any order.
    if (auto c = compare_uuid(projection.node_uuids[ea.target], projection.node_uuids[eb.target]);
        c != 0) {
      return c < 0;
    }
    return compare_uuid(ea.edge_uuid, eb.edge_uuid) < 0;
  });
}

Node2vecResult<std::vector<EmbeddingRow>> node2vec_embedding_rows(
    std::span<const UuidBytes> node_uuids, std::span<const float> trained, uint64_t dimensions) {
  std::vector<EmbeddingRow> rows;
  rows.reserve(node_uuids.size());
  for (uint64_t i = 0; i < node_uuids.size(); ++i) {
    // `trained` must hold node count times `dimensions` floats. With 128 dimensions, row 2 covers
    // floats 256 to 383.
    const auto row_begin = trained.begin() + static_cast<std::ptrdiff_t>(i * dimensions);
    EmbeddingRow row{node_uuids[i],
                     std::vector<float>(row_begin, row_begin + static_cast<std::ptrdiff_t>(dimensions))};
    for (float x : row.vector) {
      if (!std::isfinite(x)) {
        return std::unexpected(Node2vecError::plain(Node2vecError::Kind::kNonFiniteEmbedding));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<float> hashgnn_signature_to_features(std::span<const uint64_t> signature,
                                                 uint64_t dimensions) {
  std::vector<float> out;
  out.reserve(dimensions);
  for (uint64_t b = 0; b < dimensions; ++b) {
    // Bit 70 is bit 6 of word 1. The signature needs `dimensions` / 64 words, rounded up: 130
    // dimensions need 3.
    out.push_back(((signature[b / 64] >> (b % 64)) & 1) != 0 ? 1.0f : 0.0f);
  }
  return out;
}

}  // namespace kw::algorithms
