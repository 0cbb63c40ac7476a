// Writing a lineage: one complete batch becomes an immutable generation and the active one, with
// the lineage's mutation journal reset in the same critical section; appends to the journal; the
// deletion of a whole lineage with its aliases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/unfilled_allocator.h"
#include "contract/uuid/uuid.h"
#include "storage/embeddings/catalog_store.h"
#include "storage/embeddings/embedding_lock.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/embeddings/generation_verification.h"

namespace kw::storage {

class ContentDigestTask;
struct ContentDigestTaskDeleter {
  void operator()(ContentDigestTask* task) const;
};

// Rows sorted by node UUID and unique, `dimension` values each. The content digest may still be
// hashed on a thread of its own while the batch is published (`digest_task`); read it through
// `batch_content_digest`. Moved, never copied: a batch can be as large as the graph.
struct EmbeddingVectorBatch {
  std::vector<Uuid> uuids;
  std::vector<float, UnfilledAllocator<float>> values;
  // When set, `values` stays empty and row k's values are read where the caller holds them, at
  // `rows_in_place[k]`: the caller's rows outlive the batch.
  std::vector<const float*> rows_in_place;
  uint32_t dimension = 0;
  Sha256Digest content_digest{};  // final unless `digest_task` is set
  // The rows as the batch holds them passed the stored-vector value checks when it was built:
  // the file writer checks only their counts and order.
  bool values_checked = false;
  // Hashes `uuids` and `values` in place: declared after them, so it stops before they go.
  std::unique_ptr<ContentDigestTask, ContentDigestTaskDeleter> digest_task;

  EmbeddingVectorBatch() = default;
  EmbeddingVectorBatch(const EmbeddingVectorBatch&) = delete;
  EmbeddingVectorBatch(EmbeddingVectorBatch&&) noexcept = default;
  EmbeddingVectorBatch& operator=(const EmbeddingVectorBatch&) = delete;
  EmbeddingVectorBatch& operator=(EmbeddingVectorBatch&& other) noexcept;
  ~EmbeddingVectorBatch() = default;
  size_t size() const { return uuids.size(); }
};

// The batch's content digest, waiting for it while it is still being hashed.
Sha256Digest batch_content_digest(const EmbeddingVectorBatch& batch);

struct EmbeddingPublicationRequest {
  EmbeddingCompatibilityDescriptor descriptor;
  EmbeddingVectorBatch batch;
  EmbeddingSource source;
  int64_t generated_at_micros = 0;
  int64_t committed_at_micros = 0;
  // The graph workspace whose search generation the source was read from. When set, a journal
  // whose evidence is ahead of that counter describes a graph a revert took back: the new
  // generation does not inherit it.
  std::filesystem::path graph_workspace;
};

struct PublicationOutcome {
  enum class Kind : uint8_t { kReused, kPublished };
  Kind kind = Kind::kPublished;
  VerifiedEmbeddingGeneration generation;
  EmbeddingMutationJournal journal;  // the reset journal
};

struct EmbeddingPublicationLimits {
  EmbeddingArtifactLimits artifacts;
  JournalLimits journal;
  WriterLockWait wait;
};

// The generation a publication has placed in its space, not yet active.
struct PlacedGeneration {
  std::filesystem::path space_dir;
  Sha256Digest generation_id{};
  // Makes it active at once, for a commit into a space no alias names yet: nothing serves its
  // vectors until the alias does, and a reader through the alias then finds them active.
  std::function<SearchResult<void>()> activate_now;
};

// The step that commits a publication, run under the space's publication lock once its
// generation is placed and before it is made active. True: it committed (an alias moved onto the
// space, with the pending activation recorded before that commit point), and the generation is
// made active whatever follows. False: it changed nothing, and making the generation active is
// the commit itself. Its failure leaves the space as it was.
using PublicationCommit = std::function<SearchResult<bool>(const PlacedGeneration&)>;

// The generation is built, renamed into generations/ and made active, and the journal reset,
// all under the lineage's publication lock; active.json and the reset are written under the
// journal lock besides, so no journal append falls between them. `check` is polled up to the
// commit point, and last right before it.
SearchResult<PublicationOutcome> publish_embedding_generation(
    const std::filesystem::path& root, const EmbeddingPublicationRequest& request,
    const EmbeddingPublicationLimits& limits, const EmbeddingCheck& check = {},
    const PublicationCommit& commit = {});

// Records, in the placed generation's space, that `alias` is about to be moved onto it: written
// by a commit right before its commit point.
SearchResult<void> write_pending_activation(const PlacedGeneration& placed,
                                            std::string_view alias);

// Under the space's publication lock: a pending activation a killed publication left is
// finished when its alias came to name the space (the commit landed), and dropped otherwise.
void settle_pending_activation(const std::filesystem::path& root,
                               const std::filesystem::path& space_dir, const Sha256Digest& id);

// The journal of the lineage's active generation after one committed graph write.
SearchResult<EmbeddingMutationJournal> append_embedding_mutation_batch(
    const std::filesystem::path& root, const Sha256Digest& compatibility_id,
    const CommittedMutationBatch& batch, const JournalLimits& limits, const WriterLockWait& wait);

// Whether a lineage directory or an alias was removed. The marker is written first and removed
// last; the aliases go right after the marker, so an interrupted deletion never leaves an alias
// to a lineage that is gone without its marker. `commit` runs under the lineage's lock before the
// marker, when there is something to remove: its failure leaves everything as it was.
SearchResult<bool> delete_embedding_lineage(const std::filesystem::path& root,
                                            const Sha256Digest& compatibility_id,
                                            const CatalogLimits& catalog_limits,
                                            const WriterLockWait& wait,
                                            const CatalogCommit& commit = {});

SearchStorageError deletion_in_progress_error();

// How a revert left a space it could not take back to the checkpoint: until a publication makes
// another generation active, a search through the space is refused with these words.
enum class RevertedSpace : uint8_t {
  kPublishedAfter,  // the checkpoint holds no generation of the space
  kGenerationGone,  // the generation the checkpoint held is no longer kept
};
inline constexpr std::string_view kRevertedSpaceFile = "reverted.json";

// Under the space's publication lock, after a revert published the checkpoint's graph: the space
// goes back to `recorded`, the generation the checkpoint held, when it is still kept, with a
// journal that claims nothing past `graph_workspace`'s counter; otherwise the active generation
// stays and is marked. No `recorded`: the checkpoint held none. A space being deleted, or whose
// active generation is no longer `serving` (published again meanwhile), is left alone.
SearchResult<void> restore_space_to_checkpoint(const std::filesystem::path& root,
                                               const Sha256Digest& compatibility_id,
                                               const Sha256Digest& serving,
                                               const std::optional<Sha256Digest>& recorded,
                                               const std::filesystem::path& graph_workspace,
                                               const WriterLockWait& wait);

// The generation active.json names; none when the space has no active.json.
SearchResult<std::optional<Sha256Digest>> read_active_generation_id(
    const std::filesystem::path& space_dir);

// The refusal a revert's mark holds for the space while `active` is its active generation.
SearchResult<void> check_space_not_reverted(const std::filesystem::path& space_dir,
                                            const Sha256Digest& active);

}  // namespace kw::storage
