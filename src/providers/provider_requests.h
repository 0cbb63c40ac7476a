// The checked requests the provider layer sends, and the checks of the provider's answers
// against them. Requests refer to the caller's texts and lists; they copy none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "contract/uuid/uuid.h"
#include "providers/provider_cancellation.h"
#include "providers/provider_contract.h"
#include "providers/provider_embedding_batch.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/vectors/vector_store.h"

namespace kw::providers {

// A set of checked vectors sorted by node UUID, with its content digest.
using EmbeddingBatch = storage::EmbeddingVectorBatch;

struct RerankDocument {
  std::string_view text;
  Uuid node_uuid;
  uint64_t position = 0;  // 1-based place in the candidate list
  uint64_t input_tokens = 0;
};

struct ProviderRerankRequest {
  ProviderContract contract;
  std::string_view query;
  std::span<const RerankDocument> documents;
  uint64_t query_input_tokens = 0;
  ProviderRequestLimits limits;
};

struct QueryEmbeddingRequest {
  ProviderContract contract;
  std::string_view text;
  uint64_t input_tokens = 0;
  ProviderRequestLimits limits;
};

struct EmbeddingInput {
  std::string_view text;
  Uuid node_uuid;
  uint64_t input_tokens = 0;
};

struct DocumentEmbeddingRequest {
  ProviderContract contract;
  std::span<const EmbeddingInput> inputs;  // strictly ascending by node UUID
  ProviderRequestLimits limits;
};

// The provider's raw answers, one item per document or input in request order.
struct RawRerankItem {
  Uuid node_uuid;
  double score = 0.0;
};
using RawEmbeddingItem = EmbeddingRow;

struct RerankedCandidate {
  Uuid node_uuid;
  uint64_t position = 0;
  double score = 0.0;  // finite
};

ProviderResult<ProviderRerankRequest> build_rerank_request(
    const ProviderContract& contract, std::string_view query, uint64_t query_input_tokens,
    std::span<const RerankDocument> documents, const ProviderRequestLimits& limits);
ProviderResult<QueryEmbeddingRequest> build_query_embedding_request(
    const ProviderContract& contract, std::string_view text, uint64_t input_tokens,
    const ProviderRequestLimits& limits);
ProviderResult<DocumentEmbeddingRequest> build_document_embedding_request(
    const ProviderContract& contract, std::span<const EmbeddingInput> inputs,
    const ProviderRequestLimits& limits);

// In request order; sorting by score is the caller's.
ProviderResult<std::vector<RerankedCandidate>> validate_rerank_response(
    const ProviderRerankRequest& request, std::span<const RawRerankItem> answer,
    const ProviderCancellation& probe);
// The vector checked and, when `normalize` is set, scaled to unit length.
ProviderResult<std::vector<float>> validate_query_embedding_response(
    const QueryEmbeddingRequest& request, std::vector<float> vector, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& probe);
ProviderResult<EmbeddingBatch> validate_document_embedding_response(
    const DocumentEmbeddingRequest& request, std::vector<RawEmbeddingItem> answer,
    uint64_t dimension, bool normalize, const storage::VectorLimits& limits,
    const ProviderCancellation& probe);

// A failed batch assembly as a provider error of the request: the probe's own error when the
// probe stopped it, else the class of the storage failure's kind.
ProviderInvocationError embedding_batch_provider_error(
    const ProviderContract& contract, const storage::SearchStorageError& error,
    std::optional<ProviderInvocationError> probe_error);

}  // namespace kw::providers
