// HashGNN: binary node codes refined by min-hash message passing over the keyed substreams.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_digest.h"
#include "algorithms/embeddings/embedding_options.h"
#include "algorithms/embeddings/embedding_table.h"
#include "algorithms/embeddings/hashgnn_error.h"

namespace kw::algorithms {

// max(1, ceil(density * d)) in double precision, saturating at the top of u64.
uint64_t hashgnn_active_bits(double density, uint64_t dimensions);

// Sum over both label maps of (label bytes + 16).
std::expected<uint64_t, EmbeddingError> hashgnn_type_label_bytes(const HashGnnTypeLabels& labels);

std::expected<std::vector<EmbeddingRow>, HashGnnError> run_hashgnn(
    const AlgorithmProjection& projection, const HashGnnOptions& options,
    const EmbeddingBudget& budget, const HashGnnTypeLabels* type_labels);

}  // namespace kw::algorithms
