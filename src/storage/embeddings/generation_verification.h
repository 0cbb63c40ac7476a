// Reading an embedding generation back: the file fingerprint of its vectors, its complete
// verification against manifest, lineage and descriptor, and the active generation of a lineage,
// plainly or with its freshness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "contract/hashing/sha256.h"
#include "storage/embeddings/embedding_lock.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/embeddings/vector_snapshot.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/records/mutation_journal.h"
#include "storage/search/current_observation.h"
#include "storage/search/embedding_freshness.h"

namespace kw::storage {

// The six bounds of the stored vector table; the last is the largest vectors.parquet hashed.
using EmbeddingArtifactLimits = VectorLimits;

struct JournalLimits {
  uint64_t max_changed_uuids = kMutationJournalUuidLimit;
  uint64_t max_journal_bytes = kMutationJournalByteLimit;
};

using EmbeddingCheck = std::function<SearchResult<void>()>;

// Runs work beside its caller: starts `work` and returns the wait for it, which throws what the
// work threw; dropping the wait waits as well. The engine hands its own workers down this way.
// Where a caller gives none, the work goes to Arrow's CPU pool, and the caller runs it itself
// when no pool thread has taken it by the time it waits.
using BesideRunner = std::function<std::function<void()>(std::function<void()>)>;

struct VerifiedEmbeddingGeneration {
  EmbeddingCompatibilityDescriptor descriptor;
  std::filesystem::path generation_dir;
  EmbeddingGenerationManifest manifest;
  // The rows decoded while the file was checked, in the scoring layout, with the bounds they were
  // decoded under, so the first search scores them instead of decoding the file a second time;
  // none when the generation was found already checked.
  std::shared_ptr<const VectorBlocks> decoded_blocks;
  VectorLimits decoded_limits;
  // Keeps the generation from being reclaimed while any copy lives, for a generation read as a
  // space's active one; none for one a publication holds under its lock.
  std::shared_ptr<const EmbeddingLock> pin;
};

struct ActiveEmbeddingView {
  VerifiedEmbeddingGeneration generation;
  EmbeddingFreshness freshness;
  EmbeddingFreshnessDecision decision;
};

// SHA-256 of a regular file (never a link), refused above `limit` before it is opened.
SearchResult<Sha256Digest> fingerprint_embedding_file(const std::filesystem::path& path,
                                                      uint64_t limit,
                                                      const EmbeddingCheck& check = {});

// A generation already verified in this process is not hashed and decoded again while its
// vectors.parquet keeps its file identity and its manifest decodes to the same values. Without
// `check`, the file is hashed beside the decoding, on `beside`.
SearchResult<VerifiedEmbeddingGeneration> verify_embedding_generation(
    const std::filesystem::path& lineage_dir, const EmbeddingCompatibilityDescriptor& descriptor,
    const Sha256Digest& compatibility_id, const Sha256Digest& generation_id,
    const EmbeddingArtifactLimits& limits, const EmbeddingCheck& check = {},
    const BesideRunner& beside = {});

// Records a generation this process has just written and placed as verified, so that reading it
// back while its vectors.parquet keeps its identity does not hash and decode it again.
void remember_verified_embedding_generation(const VerifiedEmbeddingGeneration& generation);

// None when the lineage or its active.json does not exist. The generation comes pinned.
SearchResult<std::optional<VerifiedEmbeddingGeneration>> read_active_embedding_generation(
    const std::filesystem::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingArtifactLimits& limits, const BesideRunner& beside = {});

// The active generation and the journal that goes with it, as one state: active.json is the same
// file before the generation is read and after the journal is, else both are read again. None
// when the lineage or its active.json does not exist.
struct ActiveEmbeddingState {
  VerifiedEmbeddingGeneration generation;
  std::optional<EmbeddingMutationJournal> journal;
};
SearchResult<std::optional<ActiveEmbeddingState>> read_active_embedding_state(
    const std::filesystem::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingArtifactLimits& limits, const JournalLimits& journal_limits,
    const BesideRunner& beside = {});

// The freshness of a state read so, against the caller's current source.
SearchResult<ActiveEmbeddingView> assess_active_embedding_state(ActiveEmbeddingState state,
                                                                const EmbeddingSource& current,
                                                                CallerSourceKind kind,
                                                                bool force_stale);

// The active generation with its freshness against the caller's current source.
SearchResult<std::optional<ActiveEmbeddingView>> open_active_embedding_generation(
    const std::filesystem::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingSource& current, CallerSourceKind kind, bool force_stale,
    const EmbeddingArtifactLimits& limits, const JournalLimits& journal_limits,
    const BesideRunner& beside = {});

}  // namespace kw::storage
