#include "providers/provider_embedding_batch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "storage/embeddings/vector_batch.h"
#include "storage/vectors/vector_store.h"

namespace kw::providers {
namespace {

storage::VectorBatchCheck storing_check(const ProviderCancellation& cancellation,
                                        std::optional<ProviderInvocationError>& stored) {
  return [&cancellation, &stored]() -> storage::SearchResult<void> {
    if (auto checked = cancellation(); !checked) {
      stored = std::move(checked).error();
      return storage::search_fail(storage::SearchStorageError::cancelled());
    }
    return {};
  };
}

storage::EmbeddingNormalization normalization_of(bool normalize) {
  return normalize ? storage::EmbeddingNormalization::kL2 : storage::EmbeddingNormalization::kNone;
}

}  // namespace

storage::SearchResult<storage::EmbeddingVectorBatch> build_provider_embedding_batch(
    std::vector<EmbeddingRow> rows, const std::set<Uuid>& eligible, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& cancellation,
    std::optional<ProviderInvocationError>& cancellation_error) {
  using storage::SearchStorageError;
  const storage::VectorBatchCheck check = storing_check(cancellation, cancellation_error);
  KW_TRY(check());
  if (auto schema = storage::validate_vector_batch(dimension, limits); !schema) {
    return std::unexpected(schema.error());
  }
  KW_TRY(storage::check_vector_batch_bounds(rows.size(), eligible.size(), dimension, limits));
  std::stable_sort(rows.begin(), rows.end(), [](const EmbeddingRow& a, const EmbeddingRow& b) {
    return a.node_uuid < b.node_uuid;
  });
  // The flat rows of the storage form cannot say that one row is short: that is told here, for
  // the first row in UUID order that the row checks before it let through. A row those checks
  // refuse ends the batch there, and the storage form reports it.
  size_t keep = rows.size();
  for (size_t k = 0; k < rows.size(); ++k) {
    if ((k > 0 && rows[k].node_uuid == rows[k - 1].node_uuid) ||
        !eligible.contains(rows[k].node_uuid)) {
      keep = k + 1;
      rows[k].vector.resize(dimension, 1.0f);
      break;
    }
    if (rows[k].vector.size() != dimension) {
      // Rows before the short one are checked row by row first, so that a fault in an earlier
      // row wins as it would in a single pass.
      for (size_t j = 0; j < k; ++j) {
        KW_TRY(check());
        if (auto values = storage::check_vector_values(rows[j].vector, limits); !values) {
          return std::unexpected(values.error());
        }
      }
      KW_TRY(check());
      return storage::search_fail(SearchStorageError::invalid_selector(
          "embedding batch", "the vector of row " + std::to_string(k) + " has length " +
                                 std::to_string(rows[k].vector.size()) +
                                 ", where dimensions is " + std::to_string(dimension)));
    }
  }
  rows.resize(keep);
  storage::UnsortedVectorRows flat;
  flat.uuids.reserve(rows.size());
  flat.values.reserve(rows.size() * dimension);
  for (EmbeddingRow& row : rows) {
    flat.uuids.push_back(row.node_uuid);
    flat.values.insert(flat.values.end(), row.vector.begin(), row.vector.end());
    std::vector<float>().swap(row.vector);
  }
  // The storage form asks once more at its start; that question was asked above.
  bool asked_at_start = false;
  const storage::VectorBatchCheck after_start = [&]() -> storage::SearchResult<void> {
    if (!std::exchange(asked_at_start, true)) return {};
    return check();
  };
  return storage::build_complete_vector_batch(std::move(flat), eligible, dimension,
                                              normalization_of(normalize), limits, after_start);
}

storage::SearchResult<storage::EmbeddingVectorBatch> build_provider_embedding_batch(
    storage::UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& cancellation,
    std::optional<ProviderInvocationError>& cancellation_error) {
  return storage::build_complete_vector_batch(std::move(rows), eligible, dimension,
                                              normalization_of(normalize), limits,
                                              storing_check(cancellation, cancellation_error));
}

}  // namespace kw::providers
