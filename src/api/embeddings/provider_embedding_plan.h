// One publication of a provider embedding space before anything is sent: which label's nodes
// and which of their string properties, under which provider contract and limits, into which
// compatibility identity. The inspection reports counts, limits and identities without any
// source text; the publication plan keeps the documents to embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/embeddings/provider_documents.h"
#include "api/embeddings/provider_operation_error.h"
#include "api/embeddings/provider_plan_batch.h"
#include "api/engine/engine.h"
#include "providers/provider_batching.h"
#include "providers/provider_contract.h"
#include "providers/provider_execution_limits.h"
#include "storage/records/compatibility_descriptor.h"

namespace kw::api {

// What one request batch of a plan may hold.
struct ProviderPlanBatchLimits {
  uint64_t items = 64;
  uint64_t input_bytes = 1'048'576;
  uint64_t input_tokens = 100'000;
  bool operator==(const ProviderPlanBatchLimits&) const = default;
};

struct ProviderEmbeddingPlan {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  providers::ProviderContract contract;
  providers::ProviderExecutionLimits execution_limits;
  providers::ProviderRequestLimits request_limits;
  ProviderPlanBatchLimits batch_limits;
  uint32_t dimensions = 0;
  bool l2 = false;
  bool replace = false;
};

// "none" or "l2", matched exactly; else "unknown provider embedding normalization {text}".
// The batching a plan asks of the provider layer: its request and batch limits, dimension and
// normalization.
providers::ProviderEmbeddingSpec provider_embedding_spec(const ProviderEmbeddingPlan& plan);

Result<bool> parse_provider_embedding_normalization(std::string_view text);

struct ProviderBatchEstimate {
  std::vector<ProviderPlanBatch> batches;
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
};

// Explicit, unique, valid names other than node_uuid; the contract must embed documents.
ProviderOperationResult<void> validate_provider_embedding_properties(
    const ProviderEmbeddingPlan& plan);

storage::SearchResult<storage::EmbeddingCompatibilityDescriptor> provider_compatibility_descriptor(
    const ProviderEmbeddingPlan& plan);

// The request batches the documents split into, with their totals; more batches than the
// plan's provider calls or more tokens than its token exposure is resource_exhausted, so a
// plan past either budget fails before its first call.
ProviderOperationResult<ProviderBatchEstimate> estimate_provider_embedding_batches(
    const ProviderEmbeddingPlan& plan, std::span<const ProviderDocument> documents);

// The content-free report `inspect_provider_embedding_plan` returns.
struct ProviderPlanInspection {
  std::string display_name;
  std::string compatibility_id;
  std::string source_fingerprint;
  uint64_t graph_generation = 0;
  std::string label;
  std::vector<std::string> properties;
  providers::ProviderContract contract;
  uint32_t dimensions = 0;
  bool l2 = false;
  uint64_t selected_nodes = 0;
  ProviderBatchEstimate estimate;
  providers::ProviderRequestLimits request_limits;
  ProviderPlanBatchLimits batch_limits;
  providers::ProviderExecutionLimits execution_limits;
};

// What a publication embeds and publishes, computed on one source read.
struct ProviderPublicationPlan {
  storage::EmbeddingCompatibilityDescriptor descriptor;
  Sha256Digest compatibility_id{};
  storage::EmbeddingSource source;
  std::vector<ProviderDocument> documents;
  // Every member of the label that has a selected value: the nodes the generation covers.
  std::vector<Uuid> eligible;
};

ProviderOperationResult<ProviderPlanInspection> plan_provider_embedding_inspection(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan);

// `count` and `check` are the provider services' token counter and cancellation. The alias is
// checked only when `check_alias` is set: a refresh republishes the lineage its alias names.
ProviderOperationResult<ProviderPublicationPlan> plan_provider_embedding_publication(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan, const ProviderTokenCounter& count,
    const ProviderCheck& check, bool check_alias = true);

// The label's current provider source alone: what a refresh compares with its generation.
ProviderOperationResult<storage::EmbeddingSource> plan_provider_embedding_source(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan);

// A published provider space's current source, recomputed from the label and properties its
// descriptor records, so a space is judged the same with or without this process's refresh
// binding; nullopt for a space of any other producer.
ProviderOperationResult<std::optional<storage::EmbeddingSource>> provider_descriptor_source(
    const KnotWright& engine, const storage::EmbeddingCompatibilityDescriptor& descriptor);

}  // namespace kw::api
