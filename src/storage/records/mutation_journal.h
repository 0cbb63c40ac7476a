// A space's mutations.json: what happened to the embedding source since the active generation
// was built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline constexpr uint64_t kMutationJournalUuidLimit = 1'000'000;
inline constexpr uint64_t kMutationJournalByteLimit = 67'108'864;

struct EmbeddingMutationJournal {
  Sha256Digest compatibility_id{};
  Sha256Digest generation_id{};
  Sha256Digest recorded_source_fingerprint{};
  Sha256Digest current_source_fingerprint{};
  uint64_t current_graph_generation = 0;
  Sha256Digest current_label_membership_digest{};
  Sha256Digest current_dependency_input_digest{};
  uint64_t current_eligible_uuid_count = 0;
  std::set<Uuid> changed_uuids;
  uint64_t relevant_committed_batches = 0;
  bool structural_mutation = false;
  bool scope_proven = true;

  bool operator==(const EmbeddingMutationJournal&) const = default;
};

// The journal of a generation that has just become active.
EmbeddingMutationJournal start_mutation_journal(const EmbeddingGenerationManifest& manifest);

// The journal a generation becomes active with, given the space's journal of the generation it
// replaces (none: missing or undecodable). Writes that committed after the new vectors were
// computed were appended to that journal: their source is kept, with the scope unproven, so they
// are not lost. A publication writes this journal right after active.json; until it is written,
// the journal of the replaced generation reads as this one, so the pointer and the reset it
// comes with are one step to every reader.
EmbeddingMutationJournal reset_mutation_journal(
    const EmbeddingGenerationManifest& manifest,
    const std::optional<EmbeddingMutationJournal>& previous);

SearchResult<std::string> encode_mutation_journal(const EmbeddingMutationJournal& journal,
                                                  uint64_t byte_limit);
// Nothing when the file does not exist. A journal of another generation of the space reads as
// the reset journal of `manifest` that replaces it (reset_mutation_journal).
SearchResult<std::optional<EmbeddingMutationJournal>> validate_mutation_journal(
    const std::filesystem::path& path, const EmbeddingGenerationManifest& manifest,
    uint64_t uuid_limit, uint64_t byte_limit);
// The checks over bytes already read.
SearchResult<EmbeddingMutationJournal> parse_mutation_journal(
    const std::filesystem::path& path, std::string_view bytes,
    const EmbeddingGenerationManifest& manifest, uint64_t uuid_limit, uint64_t byte_limit);

struct CommittedMutationBatch {
  uint64_t graph_generation = 0;
  Sha256Digest label_membership_digest{};
  Sha256Digest dependency_input_digest{};
  uint64_t eligible_uuid_count = 0;
  std::vector<Uuid> changed_uuids;
  bool structural = false;
  bool scope_proven = true;
};

// mutation_journal_dir of the manifest's space, then validate_mutation_journal of its
// mutations.json.
SearchResult<std::optional<EmbeddingMutationJournal>> load_mutation_journal(
    const std::filesystem::path& root, const EmbeddingGenerationManifest& manifest,
    uint64_t uuid_limit, uint64_t byte_limit);

// Applies a committed batch to the journal in memory.
SearchResult<void> apply_mutation_batch(EmbeddingMutationJournal& journal,
                                        const CommittedMutationBatch& batch, uint64_t uuid_limit);
// Reads the journal, applies the batch and replaces the file.
SearchResult<EmbeddingMutationJournal> record_mutation_batch(
    const std::filesystem::path& path, const EmbeddingGenerationManifest& manifest,
    const CommittedMutationBatch& batch, uint64_t uuid_limit, uint64_t byte_limit);

// The lineage's journal whatever generation it is linked to; nothing when it is missing or
// cannot be decoded (a reset replaces such a journal without reading it).
SearchResult<std::optional<EmbeddingMutationJournal>> read_lineage_journal_any_generation(
    const std::filesystem::path& path, const Sha256Digest& compatibility_id, uint64_t uuid_limit,
    uint64_t byte_limit);

}  // namespace kw::storage
