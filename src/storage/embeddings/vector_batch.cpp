#include "storage/embeddings/vector_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kw::storage {

namespace {

using E = SearchStorageError;

}  // namespace

SearchResult<void> check_vector_batch_bounds(uint64_t rows, uint64_t eligible, uint64_t dimension,
                                             const EmbeddingArtifactLimits& limits) {
  if (rows > limits.stored_vectors) {
    return search_fail(E::resource_exhausted("embedding_rows", limits.stored_vectors));
  }
  if (eligible > limits.eligible_nodes) {
    return search_fail(E::resource_exhausted("embedding_eligible_nodes", limits.eligible_nodes));
  }
  if ((dimension != 0 && rows > std::numeric_limits<uint64_t>::max() / dimension) ||
      rows * dimension > limits.vector_cells) {
    return search_fail(E::resource_exhausted("embedding_vector_cells", limits.vector_cells));
  }
  return {};
}

SearchResult<EmbeddingVectorBatch> build_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits) {
  const uint64_t n = rows.uuids.size();
  if (auto b = check_vector_batch_bounds(n, eligible.size(), dimension, limits); !b) {
    return std::unexpected(b.error());
  }
  if (rows.values.size() != n * dimension) {
    return search_fail(E::invalid_selector("embedding batch", "rows and values disagree"));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return rows.uuids[a].bytes() < rows.uuids[b].bytes();
  });
  EmbeddingVectorBatch batch;
  batch.dimension = dimension;
  batch.uuids.reserve(n);
  batch.values.reserve(n * dimension);
  const auto bad = [](std::string reason) {
    return search_fail(E::invalid_selector("embedding batch", std::move(reason)));
  };
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t i = order[k];
    const Uuid& uuid = rows.uuids[i];
    if (k > 0 && batch.uuids.back() == uuid) return bad("contains duplicate node_uuid");
    if (!eligible.contains(uuid)) return bad("contains a node_uuid outside the eligible projection");
    const std::span<const float> v(rows.values.data() + static_cast<size_t>(i) * dimension,
                                   dimension);
    if (auto checked = check_vector_values(v, limits); !checked) {
      return std::unexpected(checked.error());
    }
    batch.uuids.push_back(uuid);
    if (normalization == EmbeddingNormalization::kL2) {
      // Squares summed in double in row order, without fused steps: the same bits everywhere.
      double sum = 0;
      for (const float x : v) {
        const double d = x;
        const double sq = d * d;
        sum = sum + sq;
      }
      const double norm = std::sqrt(sum);
      for (const float x : v) batch.values.push_back(static_cast<float>(x / norm));
    } else {
      batch.values.insert(batch.values.end(), v.begin(), v.end());
    }
  }
  if (batch.size() < eligible.size()) {
    return bad("missing " + std::to_string(eligible.size() - batch.size()) +
               " eligible node_uuid rows");
  }
  batch.content_digest = embedding_content_digest(batch.uuids, batch.values, dimension);
  return batch;
}

}  // namespace kw::storage
