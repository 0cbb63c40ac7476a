// Whether the active generation of an embedding space still describes the graph: fresh, stale or
// substantially stale with a reason, and what a caller may then serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/records/mutation_journal.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct EmbeddingCurrentSource {
  Sha256Digest source_fingerprint{};
  uint64_t graph_generation = 0;
  Sha256Digest label_membership_digest{};
  Sha256Digest dependency_input_digest{};
  uint64_t eligible_uuid_count = 0;
  bool operator==(const EmbeddingCurrentSource&) const = default;
};

// The source with its fingerprint derived from the other four facts.
EmbeddingCurrentSource embedding_current_source(uint64_t graph_generation,
                                                const Sha256Digest& label_membership_digest,
                                                const Sha256Digest& dependency_input_digest,
                                                uint64_t eligible_uuid_count);
// The two digests and the eligible count: what the vectors depend on, without the generation.
bool same_source_content(const EmbeddingCurrentSource& a, const EmbeddingCurrentSource& b);

struct EmbeddingMutationObservation {
  EmbeddingCurrentSource source;
  uint64_t changed_uuids = 0;
  uint64_t relevant_committed_batches = 0;
  bool structural_mutation = false;
  bool scope_proven = false;
  bool operator==(const EmbeddingMutationObservation&) const = default;
};

struct RecordedEmbeddingGeneration {
  Sha256Digest compatibility_id{};
  Sha256Digest generation_id{};
  Sha256Digest source_fingerprint{};
  uint64_t graph_generation = 0;
  uint64_t eligible_uuid_count = 0;
  Sha256Digest label_membership_digest{};
  Sha256Digest dependency_input_digest{};
};
RecordedEmbeddingGeneration recorded_embedding_generation(const EmbeddingGenerationManifest& m);

enum class EmbeddingStaleReason : uint8_t {
  kUnprovenMutationScope,
  kStructuralMutation,
  kEmptyGenerationMutation,
  kChangedUuidFraction,
  kMutationBatchLimit,
  kRelevantMutation,
};
std::string_view embedding_stale_reason_name(EmbeddingStaleReason reason);

enum class EmbeddingFreshnessClass : uint8_t { kFresh, kStale, kSubstantiallyStale };
std::string_view embedding_freshness_class_name(EmbeddingFreshnessClass freshness);

struct EmbeddingFreshness {
  EmbeddingCurrentSource source;
  EmbeddingFreshnessClass freshness = EmbeddingFreshnessClass::kFresh;
  std::optional<EmbeddingStaleReason> reason;  // absent exactly when fresh
};

struct EmbeddingFreshnessDecision {
  enum class Kind : uint8_t { kServeFresh, kServeStale, kRefreshRequired, kServeForcedStale };
  Kind kind = Kind::kServeFresh;
  std::optional<EmbeddingStaleReason> reason;
  // Set for kServeForcedStale.
  Sha256Digest compatibility_id{};
  Sha256Digest generation_id{};
  Sha256Digest recorded_source_fingerprint{};
  Sha256Digest current_source_fingerprint{};
};
std::string_view embedding_freshness_decision_name(EmbeddingFreshnessDecision::Kind kind);

// Fails when changes or a structural mutation come without a committed batch.
SearchResult<EmbeddingMutationObservation> observe_embedding_mutation(
    const EmbeddingCurrentSource& source, uint64_t changed_uuids,
    uint64_t relevant_committed_batches, bool structural_mutation, bool scope_proven);
SearchResult<EmbeddingMutationObservation> observe_mutation_journal(
    const EmbeddingMutationJournal& journal);

// A quiet observation is fresh when its source content (digests and eligible count) equals the
// recorded one: a newer graph generation alone, with nothing relevant written, changes no vector.
SearchResult<EmbeddingFreshness> classify_embedding_freshness(
    const RecordedEmbeddingGeneration& recorded, const EmbeddingMutationObservation& observation);
EmbeddingFreshnessDecision decide_embedding_freshness(const RecordedEmbeddingGeneration& recorded,
                                                      const EmbeddingFreshness& freshness,
                                                      bool force_stale);
// "embedding_force_stale:v1 compatibility_id=... reason=<name>" of a forced decision.
std::string force_stale_marker(const EmbeddingFreshnessDecision& decision);

}  // namespace kw::storage
