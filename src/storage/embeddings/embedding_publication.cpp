#include "storage/embeddings/embedding_publication.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "storage/embeddings/embedding_lock.h"
#include "storage/embeddings/embedding_reclaim.h"
#include "storage/project/file_io.h"
#include "storage/project/reclaim_removal.h"
#include "storage/records/active_pointer.h"
#include "storage/records/search_file.h"
#include "storage/search/build_tree.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/search/embedding_generation_files.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

constexpr char kJournalLockText[] = "timed out waiting for embedding writer";

SearchResult<void> run_publication_check(const EmbeddingCheck& check) {
  if (check) return check();
  return {};
}

// A build directory removed unless kept.
class BuildDir final {
 public:
  explicit BuildDir(fs::path path) : path_(std::move(path)) {}
  ~BuildDir() {
    if (!kept_) (void)remove_tree(path_);
  }
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// A space the publication created, removed again when the publication ends before its
// generation is active: a stopped or failed call leaves no space listed without a generation.
// Declared after the space's lock, so the removal runs while the lock is held.
class CreatedSpace final {
 public:
  CreatedSpace(fs::path root, const Sha256Digest& id) : root_(std::move(root)), id_(id) {}
  ~CreatedSpace() {
    if (armed_) remove_space_created_by_publication(root_, id_);
  }
  CreatedSpace(const CreatedSpace&) = delete;
  CreatedSpace& operator=(const CreatedSpace&) = delete;
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  fs::path root_;
  Sha256Digest id_;
  bool armed_ = false;
};

SearchResult<std::unique_ptr<BuildDir>> make_build_dir(const fs::path& lineage) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path path = lineage / (".build-" + random_name_suffix());
    auto made = make_directory(path);
    if (made) return std::make_unique<BuildDir>(path);
    if (made.error().code != EEXIST) {
      return search_fail(
          search_io_failure("create private embedding generation", lineage, made.error()));
    }
  }
  return search_fail(search_io_error("create private embedding generation", lineage,
                                     "no free build directory name"));
}

// Writes the build's vectors.parquet, polling `check` between its steps; the SHA-256 of its
// bytes, hashed as they are written.
SearchResult<Sha256Digest> write_generation_vectors(const BuildDir& build,
                                                    const EmbeddingPublicationRequest& r,
                                                    const EmbeddingArtifactLimits& limits,
                                                    const EmbeddingCheck& check) {
  const std::vector<int64_t> stamps(r.batch.size(), r.generated_at_micros);
  const VectorSnapshotView rows{r.batch.uuids, r.batch.values, stamps, r.batch.rows_in_place,
                                r.batch.values_checked};
  Sha256Digest streamed{};
  auto written =
      write_vector_snapshot(build.path(), rows, r.batch.dimension, limits, check, &streamed);
  if (!written) return std::unexpected(written.error());
  return streamed;
}

// The manifest beside the written vectors, and the whole build flushed.
SearchResult<EmbeddingGenerationManifest> finish_generation(const BuildDir& build,
                                                            EmbeddingGenerationManifest manifest,
                                                            const Sha256Digest& fingerprint,
                                                            const EmbeddingCheck& check) {
  manifest.publication_fingerprint = fingerprint;
  auto final_manifest = validate_embedding_generation_manifest(manifest);
  if (!final_manifest) return std::unexpected(final_manifest.error());
  if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
  if (auto w = write_embedding_generation_file(build.path() / "manifest.json",
                                               encode_embedding_generation_manifest(
                                                   *final_manifest));
      !w) {
    return std::unexpected(w.error());
  }
  if (auto s = sync_embedding_generation_tree(build.path()); !s) return std::unexpected(s.error());
  if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
  return final_manifest;
}

// The active generation's manifest as stored, read and decoded, not re-verified.
SearchResult<EmbeddingGenerationManifest> read_active_generation_manifest(const fs::path& lineage) {
  const fs::path active = lineage / "active.json";
  auto pointer_bytes = read_embedding_metadata(active, kActivePointerReadLimit);
  if (!pointer_bytes) return std::unexpected(pointer_bytes.error());
  auto pointer = parse_active_pointer(active, *pointer_bytes);
  if (!pointer) return std::unexpected(pointer.error());
  const fs::path manifest_path =
      lineage / "generations" / digest_hex(pointer->generation_id) / "manifest.json";
  auto manifest_bytes = read_embedding_metadata(manifest_path, kEmbeddingManifestByteLimit);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  return decode_embedding_generation_manifest(manifest_path, *manifest_bytes);
}

}  // namespace

SearchResult<std::optional<Sha256Digest>> read_active_generation_id(const fs::path& lineage) {
  const fs::path active = lineage / "active.json";
  auto exists = embedding_path_exists(active);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<Sha256Digest>();
  auto bytes = read_embedding_metadata(active, kActivePointerReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto pointer = parse_active_pointer(active, *bytes);
  if (!pointer) return std::unexpected(pointer.error());
  return std::optional<Sha256Digest>(pointer->generation_id);
}

namespace {

// After a publication, under its lock: the generations that are neither the new active one nor
// the one it replaced go, unless a reader holds them. Nothing goes when the active generation
// did not change (the one before it stays the previous one) or when what was active before
// could not be read. The publication is committed: a failure here leaves the rest to the next.
void reclaim_after_publication(const fs::path& lineage,
                               const SearchResult<std::optional<Sha256Digest>>& before,
                               const Sha256Digest& active) {
  if (!before || (*before && **before == active)) return;
  (void)reclaim_embedding_generations(lineage, active, *before);
}

// Whether the lineage's active generation was built from the same source: then the content is
// likely the same too and the generation reused, so its vectors are not written before the
// content digest says so. Anything unreadable here only means no hint.
bool active_generation_has_source(const fs::path& lineage, const Sha256Digest& source) {
  const auto manifest = read_active_generation_manifest(lineage);
  return manifest && manifest->source_fingerprint == source;
}

SearchResult<void> require_journal_entry(const fs::path& path) {
  return inspect_mutation_journal(path);
}

SearchResult<EmbeddingLock> lock_journal(const fs::path& lineage, const WriterLockWait& wait) {
  const fs::path lock_path = lineage / ".writer.lock";
  if (auto entry = require_journal_entry(lock_path); !entry) return std::unexpected(entry.error());
  return acquire_embedding_lock(lock_path, wait, kJournalLockText);
}

// Points active.json at the manifest's generation and resets the journal, under the journal
// lock, so no append falls between them. Until the reset is written the replaced journal reads
// as it (reset_mutation_journal): a kill between the two files leaves the new generation with
// the journal it would have had.
// `check`, when given, is the last look at the call's cancellation before its commit point.
SearchResult<EmbeddingMutationJournal> activate_and_reset(const fs::path& lineage,
                                                          const EmbeddingGenerationManifest& m,
                                                          const EmbeddingPublicationLimits& limits,
                                                          const EmbeddingCheck& check = {},
                                                          const fs::path& graph_workspace = {}) {
  auto lock = lock_journal(lineage, limits.wait);
  if (!lock) return std::unexpected(lock.error());
  const fs::path journal_path = lineage / "mutations.json";
  if (auto entry = require_journal_entry(journal_path); !entry) {
    return std::unexpected(entry.error());
  }
  auto previous = read_lineage_journal_any_generation(journal_path, m.compatibility_id,
                                                      limits.journal.max_changed_uuids,
                                                      limits.journal.max_journal_bytes);
  std::optional<EmbeddingMutationJournal> carried = previous ? *previous : std::nullopt;
  if (carried && !graph_workspace.empty()) {
    // Read under the journal lock: every append lands after its graph write, so evidence past
    // the counter can only be of writes a revert has taken back since.
    auto counter = current_search_generation(graph_workspace);
    if (!counter) return std::unexpected(counter.error());
    if (carried->current_graph_generation > *counter) carried.reset();
  }
  const EmbeddingMutationJournal fresh = reset_mutation_journal(m, carried);
  auto bytes = encode_mutation_journal(fresh, limits.journal.max_journal_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
  if (auto p = write_space_active_pointer(lineage, m.compatibility_id, m.generation_id); !p) {
    return std::unexpected(p.error());
  }
  if (auto w = write_mutation_journal(journal_path, *bytes); !w) return std::unexpected(w.error());
  return fresh;
}

// The space's pointer and journal as they were before a commit made a generation active at once.
struct ActivationBefore {
  std::optional<Sha256Digest> active;  // none: no active.json
  std::optional<std::string> journal;  // none: no mutations.json
};

std::optional<ActivationBefore> activation_before(const fs::path& lineage,
                                                  const SearchResult<std::optional<Sha256Digest>>& active,
                                                  const EmbeddingPublicationLimits& limits) {
  if (!active) return std::nullopt;
  ActivationBefore before{*active, std::nullopt};
  const fs::path journal_path = lineage / "mutations.json";
  auto present = embedding_path_exists(journal_path);
  if (!present) return std::nullopt;
  if (*present) {
    auto bytes = read_embedding_metadata(journal_path, limits.journal.max_journal_bytes);
    if (!bytes) return std::nullopt;
    before.journal = std::move(*bytes);
  }
  return before;
}

// A commit refused after it made the generation active puts the space back as it was, under the
// journal lock. Only a journal still as the activation wrote it goes back: one a graph write has
// appended to since describes the new generation, which then stays active.
void undo_activation(const fs::path& lineage, const Sha256Digest& id, const ActivationBefore& before,
                     const EmbeddingMutationJournal& written,
                     const EmbeddingPublicationLimits& limits) {
  auto lock = lock_journal(lineage, limits.wait);
  if (!lock) return;
  const fs::path journal_path = lineage / "mutations.json";
  const auto expected = encode_mutation_journal(written, limits.journal.max_journal_bytes);
  const auto now = read_embedding_metadata(journal_path, limits.journal.max_journal_bytes);
  if (!expected || !now || *now != *expected) return;
  if (before.active) {
    if (!write_space_active_pointer(lineage, id, *before.active)) return;
  } else if (!remove_file(lineage / "active.json")) {
    return;
  }
  if (before.journal) {
    (void)write_mutation_journal(journal_path, *before.journal);
  } else {
    (void)remove_file(journal_path);
  }
}

fs::path pending_activation_path(const fs::path& space_dir) {
  return space_dir / kPendingActivationFile;
}

// The generation's hex identity, a newline, then the alias as given.
struct PendingActivation {
  Sha256Digest generation_id{};
  std::string alias;
};

std::optional<PendingActivation> read_pending_activation(const fs::path& space_dir) {
  auto bytes = read_embedding_metadata(pending_activation_path(space_dir), 64 + 1 + 4096);
  if (!bytes || bytes->size() < 66 || (*bytes)[64] != '\n') return std::nullopt;
  const std::string_view hex = std::string_view(*bytes).substr(0, 64);
  const auto id = parse_digest_hex(hex);
  if (!id || !is_digest_hex(hex)) return std::nullopt;
  return PendingActivation{*id, bytes->substr(65)};
}

void clear_pending_activation(const fs::path& space_dir) {
  (void)remove_file(pending_activation_path(space_dir));
}

}  // namespace

SearchResult<void> write_pending_activation(const PlacedGeneration& placed,
                                            std::string_view alias) {
  const std::string bytes = digest_hex(placed.generation_id) + "\n" + std::string(alias);
  return publish_embedding_metadata(pending_activation_path(placed.space_dir),
                                    ".pending-activation.json.", bytes);
}

void settle_pending_activation(const fs::path& root, const fs::path& space_dir,
                               const Sha256Digest& id) {
  auto present = embedding_path_exists(pending_activation_path(space_dir));
  if (!present || !*present) return;
  const auto pending = read_pending_activation(space_dir);
  if (pending) {
    const auto catalog = read_embedding_catalog(embedding_catalog_path(root), {});
    // Unreadable: nothing can tell whether the commit landed; a later settling decides.
    if (!catalog) return;
    const auto named = catalog->spaces.find(pending->alias);
    if (named != catalog->spaces.end() && named->second == id) {
      const fs::path manifest_path =
          space_dir / "generations" / digest_hex(pending->generation_id) / "manifest.json";
      auto bytes = read_embedding_metadata(manifest_path, kEmbeddingManifestByteLimit);
      auto manifest = bytes ? decode_embedding_generation_manifest(manifest_path, *bytes)
                            : SearchResult<EmbeddingGenerationManifest>(
                                  std::unexpected(bytes.error()));
      if (!manifest || manifest->compatibility_id != id ||
          manifest->generation_id != pending->generation_id) {
        return;  // kept for a later settling; a reader reports what is wrong
      }
      const auto active_before = read_active_generation_id(space_dir);
      if (!active_before || !*active_before || **active_before != pending->generation_id) {
        if (!activate_and_reset(space_dir, *manifest, EmbeddingPublicationLimits{})) return;
        reclaim_after_publication(space_dir, active_before, pending->generation_id);
      }
    }
  }
  clear_pending_activation(space_dir);
}

SearchStorageError deletion_in_progress_error() {
  return E::invalid_selector("embedding compatibility identity", "deletion is in progress");
}

namespace {

SearchResult<void> clear_irregular_revert_mark(const fs::path& space_dir) {
  const fs::path mark = space_dir / kRevertedSpaceFile;
  auto st = stat_no_follow(mark);
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return search_fail(search_io_failure("inspect revert mark", mark, st.error()));
  }
  const EntryKind kind = entry_kind(*st);
  if (kind == EntryKind::kFile) return {};
  auto removed = kind == EntryKind::kDirectory ? remove_tree(mark) : remove_file(mark);
  if (!removed && removed.error().code != ENOENT) {
    return search_fail(search_io_failure("remove damaged revert mark", mark, removed.error()));
  }
  return {};
}

}  // namespace

SearchResult<PublicationOutcome> publish_embedding_generation(
    const fs::path& root, const EmbeddingPublicationRequest& r,
    const EmbeddingPublicationLimits& limits, const EmbeddingCheck& check,
    const PublicationCommit& commit) {
  if (r.batch.dimension != r.descriptor.dimensions) {
    return search_fail(E::invalid_selector(
        "embedding batch", "dimension " + std::to_string(r.batch.dimension) +
                               " does not match compatibility dimension " +
                               std::to_string(r.descriptor.dimensions)));
  }
  auto id = compatibility_id_of_descriptor(r.descriptor);
  if (!id) return std::unexpected(id.error());
  const std::string hex = digest_hex(*id);
  const fs::path embeddings = root / "embeddings";
  if (auto e = ensure_embedding_dir(embeddings); !e) return std::unexpected(e.error());
  // Spaces whose creation a kill cut short, this one's too, go before it is created again.
  sweep_embedding_spaces(root, SpaceSweep::kUnpublishedSpaces);
  auto lock = acquire_embedding_lock(embeddings / (".writer-" + hex + ".lock"), limits.wait,
                                     lock_timeout_text(limits.wait));
  if (!lock) return std::unexpected(lock.error());
  auto marked = embedding_path_exists(space_deletion_marker_path(root, *id));
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return search_fail(deletion_in_progress_error());
  auto existed = embedding_path_exists(space_dir_for_compatibility(root, *id));
  if (!existed) return std::unexpected(existed.error());
  CreatedSpace created(root, *id);
  if (!*existed) created.arm();
  // Created under the lock, so a sweep never takes a directory whose descriptor is on its way.
  auto lineage = create_space_dir_chain(root, *id);
  if (!lineage) return std::unexpected(lineage.error());
  if (auto d = bind_space_descriptor(*lineage, r.descriptor, *id); !d) {
    return std::unexpected(d.error());
  }
  // No other publication of the lineage runs: every build directory there is a dead one's, and
  // an activation a dead one left pending is finished or dropped first.
  (void)sweep_embedding_space(*lineage);
  // A revert mark that is not a regular file would refuse every search of what this publishes:
  // it goes now, under the lock, or nothing is published.
  if (auto cleared = clear_irregular_revert_mark(*lineage); !cleared) {
    return std::unexpected(cleared.error());
  }
  settle_pending_activation(root, *lineage, *id);
  const auto active_before = read_active_generation_id(*lineage);
  EmbeddingGenerationManifest provisional;
  provisional.compatibility_id = *id;
  provisional.source_fingerprint = r.source.source_fingerprint;
  provisional.graph_generation = r.source.graph_generation;
  provisional.label_membership_digest = r.source.label_membership_digest;
  provisional.dependency_input_digest = r.source.dependency_input_digest;
  provisional.eligible_uuid_count = r.source.eligible_uuid_count;
  provisional.vector_count = r.batch.size();
  provisional.dimension = r.descriptor.dimensions;
  provisional.generated_at_micros = r.generated_at_micros;
  provisional.committed_at_micros = r.committed_at_micros;
  // The content digest plays no part in the manifest's checks: they come first, whatever it is.
  if (auto shape = validate_embedding_generation_manifest(provisional); !shape) {
    return std::unexpected(shape.error());
  }
  const fs::path generations = *lineage / "generations";
  if (auto g = ensure_embedding_dir(generations); !g) return std::unexpected(g.error());
  // While the content digest is still being hashed, a generation that is probably new has its
  // vectors written meanwhile. Should the digest name a generation already there after all, the
  // written build is dropped and that one reused, as if nothing had been written; a failed
  // write is the failure the build would have met, reported only when there is one to build.
  std::unique_ptr<BuildDir> early_build;
  std::optional<SearchResult<Sha256Digest>> early_vectors;
  if (r.batch.digest_task &&
      !active_generation_has_source(*lineage, r.source.source_fingerprint)) {
    auto build = make_build_dir(*lineage);
    if (build) {
      early_vectors = write_generation_vectors(**build, r, limits.artifacts, check);
      early_build = std::move(*build);
    } else {
      early_vectors = std::unexpected(build.error());
    }
  }
  // The check stops the call whatever the digest would have named; once hashed, it is polled
  // again before the digest is acted on.
  if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
  provisional.content_digest = batch_content_digest(r.batch);
  if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
  auto validated = validate_embedding_generation_manifest(provisional);
  if (!validated) return std::unexpected(validated.error());
  const fs::path target = generations / digest_hex(validated->generation_id);
  auto exists = embedding_path_exists(target);
  if (!exists) return std::unexpected(exists.error());
  PublicationOutcome out;
  if (*exists) {
    early_build.reset();
    auto verified = verify_embedding_generation(*lineage, r.descriptor, *id,
                                                validated->generation_id, limits.artifacts, check);
    if (!verified) return std::unexpected(verified.error());
    if (auto c = run_publication_check(check); !c) return std::unexpected(c.error());
    out.kind = PublicationOutcome::Kind::kReused;
    out.generation = std::move(*verified);
  } else {
    if (early_vectors && !*early_vectors) return std::unexpected(early_vectors->error());
    std::unique_ptr<BuildDir> build = std::move(early_build);
    if (!build) {
      auto made = make_build_dir(*lineage);
      if (!made) return std::unexpected(made.error());
      build = std::move(*made);
    }
    auto fingerprint = early_vectors ? std::move(*early_vectors)
                                     : write_generation_vectors(*build, r, limits.artifacts, check);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    auto manifest = finish_generation(*build, *validated, *fingerprint, check);
    if (!manifest) return std::unexpected(manifest.error());
    build->keep();
    auto placed = publish_embedding_generation_dir(build->path(), generations,
                                                   manifest->generation_id);
    if (!placed) return std::unexpected(placed.error());
    out.kind = PublicationOutcome::Kind::kPublished;
    out.generation = VerifiedEmbeddingGeneration{r.descriptor, *placed, *manifest, {}, {}, {}};
    // Its file fingerprint was taken from the file as written, and its rows are the batch.
    remember_verified_embedding_generation(out.generation);
  }
  bool committed = false;
  std::optional<SearchResult<EmbeddingMutationJournal>> activated;
  std::optional<ActivationBefore> before;
  if (commit) {
    const PlacedGeneration placed{
        *lineage, out.generation.manifest.generation_id, [&]() -> SearchResult<void> {
          before = activation_before(*lineage, active_before, limits);
          activated = activate_and_reset(*lineage, out.generation.manifest, limits, {},
                                         r.graph_workspace);
          if (!*activated) return std::unexpected(activated->error());
          return {};
        }};
    auto c = commit(placed);
    if (!c) {
      // A catalog write that failed past its rename may still have moved the alias.
      settle_pending_activation(root, *lineage, *id);
      // A generation made active at once, for a space no alias named, is made inactive again
      // unless the catalog came to name the space after all. Under the catalog lock, so that no
      // other process binds an alias to the space between the look and the undo; a busy lock
      // leaves the generation active.
      if (activated && *activated && before) {
        if (const auto catalog_lock =
                acquire_embedding_lock(root / "embeddings" / ".catalog.lock", limits.wait,
                                       lock_timeout_text(limits.wait))) {
          const auto catalog = read_embedding_catalog(embedding_catalog_path(root), {});
          const bool named =
              !catalog || std::any_of(catalog->spaces.begin(), catalog->spaces.end(),
                                      [&](const auto& e) { return e.second == *id; });
          if (!named) undo_activation(*lineage, *id, *before, **activated, limits);
        }
      }
      return std::unexpected(c.error());
    }
    committed = *c;
  }
  // Once committed the generation is made active whatever the call's cancellation says; until
  // then the activation is the commit point, looked at last.
  auto journal = activated ? std::move(*activated)
                           : activate_and_reset(*lineage, out.generation.manifest, limits,
                                                committed ? EmbeddingCheck{} : check,
                                                r.graph_workspace);
  if (committed) created.disarm();
  // A committed activation that failed stays pending, for the next holder of the lock to finish.
  if (!journal) return std::unexpected(journal.error());
  if (committed) clear_pending_activation(*lineage);
  created.disarm();
  // Whatever a revert marked is no longer what the space serves.
  (void)remove_file(*lineage / kRevertedSpaceFile);
  out.journal = std::move(*journal);
  reclaim_after_publication(*lineage, active_before, out.generation.manifest.generation_id);
  return out;
}

SearchResult<EmbeddingMutationJournal> append_embedding_mutation_batch(
    const fs::path& root, const Sha256Digest& compatibility_id,
    const CommittedMutationBatch& batch, const JournalLimits& limits,
    const WriterLockWait& wait) {
  auto lineage = mutation_journal_dir(root, compatibility_id);
  if (!lineage) return std::unexpected(lineage.error());
  auto lock = lock_journal(*lineage, wait);
  if (!lock) return std::unexpected(lock.error());
  const fs::path journal_path = *lineage / "mutations.json";
  // The journal is linked to the active generation; its manifest is read, not re-verified:
  // an append only needs the linkage.
  const fs::path active = *lineage / "active.json";
  auto has_active = embedding_path_exists(active);
  if (!has_active) return std::unexpected(has_active.error());
  if (!*has_active) return search_fail(E::missing(journal_path));
  auto manifest = read_active_generation_manifest(*lineage);
  if (!manifest) return std::unexpected(manifest.error());
  return record_mutation_batch(journal_path, *manifest, batch, limits.max_changed_uuids,
                               limits.max_journal_bytes);
}

SearchResult<bool> delete_embedding_lineage(const fs::path& root,
                                            const Sha256Digest& compatibility_id,
                                            const CatalogLimits& catalog_limits,
                                            const WriterLockWait& wait,
                                            const CatalogCommit& commit) {
  const fs::path embeddings = root / "embeddings";
  auto has_embeddings = embedding_path_exists(embeddings);
  if (!has_embeddings) return std::unexpected(has_embeddings.error());
  if (!*has_embeddings) return false;
  if (auto d = require_embedding_dir(embeddings); !d) return std::unexpected(d.error());
  const std::string hex = digest_hex(compatibility_id);
  const fs::path lineage = space_dir_for_compatibility(root, compatibility_id);
  const auto check_lineage = [&]() -> SearchResult<bool> {
    auto exists = embedding_path_exists(lineage);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      if (auto chain = require_space_dir_chain(root, lineage); !chain) {
        return std::unexpected(chain.error());
      }
    }
    return *exists;
  };
  if (auto pre = check_lineage(); !pre) return std::unexpected(pre.error());
  auto lock = acquire_embedding_lock(embeddings / (".writer-" + hex + ".lock"), wait,
                                     lock_timeout_text(wait));
  if (!lock) return std::unexpected(lock.error());
  const fs::path marker = space_deletion_marker_path(root, compatibility_id);
  auto marked = embedding_path_exists(marker);
  if (!marked) return std::unexpected(marked.error());
  if (commit) {
    auto listed = check_lineage();
    if (!listed) return std::unexpected(listed.error());
    auto catalog = read_embedding_catalog_checked(root, catalog_limits);
    if (!catalog) return std::unexpected(catalog.error());
    const bool aliased = std::any_of(catalog->spaces.begin(), catalog->spaces.end(),
                                     [&](const auto& e) { return e.second == compatibility_id; });
    // With nothing to remove there is nothing to commit.
    if (*listed || aliased) {
      if (auto c = commit(); !c) return std::unexpected(c.error());
    }
  }
  if (!*marked) {
    if (auto w = write_embedding_generation_file(marker, hex); !w) return std::unexpected(w.error());
  }
  auto aliases = remove_lineage_aliases(root, compatibility_id, catalog_limits);
  if (!aliases) return std::unexpected(aliases.error());
  auto present = check_lineage();
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // Reclaimed trees under the lineage's .staging/ may still be going: this process's helper is
    // waited for, and what another process's removes meanwhile is no error.
    wait_for_reclaim_removals();
    auto removed = remove_tree(lineage);
    for (int again = 0; again < 8 && !removed && removed.error().code == ENOENT; ++again) {
      const auto still = embedding_path_exists(lineage);
      removed = still && !*still ? IoStatus() : remove_tree(lineage);
    }
    if (!removed) {
      return search_fail(
          search_io_failure("delete embedding space lineage", lineage, removed.error()));
    }
  }
  if (auto cleared = remove_file(marker); !cleared) {
    return search_fail(search_io_failure("clear embedding deletion marker", marker, cleared.error()));
  }
  return *present || *aliases > 0;
}

namespace {

fs::path reverted_path(const fs::path& space_dir) { return space_dir / kRevertedSpaceFile; }

// The mark's kind as one letter, a newline, then the hex identity of the generation it refuses.
SearchResult<void> mark_reverted(const fs::path& space_dir, RevertedSpace kind,
                                 const Sha256Digest& active) {
  const std::string bytes =
      std::string(kind == RevertedSpace::kPublishedAfter ? "a" : "g") + "\n" + digest_hex(active);
  return publish_embedding_metadata(reverted_path(space_dir), ".reverted.json.", bytes);
}

// The space still serves `recorded` with a journal that claims nothing past the graph's
// counter: the changes it names are the graph's own, and resetting it would only lose them.
bool journal_within_graph(const fs::path& space_dir, const Sha256Digest& id,
                          const Sha256Digest& recorded, const fs::path& graph_workspace,
                          const EmbeddingPublicationLimits& limits) {
  if (graph_workspace.empty()) return false;
  const auto active = read_active_generation_id(space_dir);
  if (!active || !*active || **active != recorded) return false;
  auto lock = lock_journal(space_dir, limits.wait);
  if (!lock) return false;
  const auto journal = read_lineage_journal_any_generation(
      space_dir / "mutations.json", id, limits.journal.max_changed_uuids,
      limits.journal.max_journal_bytes);
  if (!journal || !*journal || (*journal)->generation_id != recorded) return false;
  const auto counter = current_search_generation(graph_workspace);
  return counter && (*journal)->current_graph_generation <= *counter;
}

}  // namespace

SearchResult<void> restore_space_to_checkpoint(const fs::path& root, const Sha256Digest& id,
                                               const Sha256Digest& serving,
                                               const std::optional<Sha256Digest>& recorded,
                                               const fs::path& graph_workspace,
                                               const WriterLockWait& wait) {
  const std::string hex = digest_hex(id);
  auto lock = acquire_embedding_lock(root / "embeddings" / (".writer-" + hex + ".lock"), wait,
                                     lock_timeout_text(wait));
  if (!lock) return std::unexpected(lock.error());
  auto marked = embedding_path_exists(space_deletion_marker_path(root, id));
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return {};
  const fs::path space_dir = space_dir_for_compatibility(root, id);
  // An activation a killed publication left pending would otherwise land after the revert.
  settle_pending_activation(root, space_dir, id);
  auto active = read_active_generation_id(space_dir);
  if (!active) return std::unexpected(active.error());
  if (!*active || **active != serving) return {};
  if (!recorded) return mark_reverted(space_dir, RevertedSpace::kPublishedAfter, **active);
  auto descriptor = read_embedding_descriptor(space_dir, kSpaceDescriptorReadLimit);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto kept = verify_embedding_generation(space_dir, *descriptor, id, *recorded,
                                          EmbeddingArtifactLimits{});
  if (!kept) return mark_reverted(space_dir, RevertedSpace::kGenerationGone, **active);
  EmbeddingPublicationLimits limits;
  limits.wait = wait;
  if (!journal_within_graph(space_dir, id, *recorded, graph_workspace, limits)) {
    auto journal = activate_and_reset(space_dir, kept->manifest, limits, {}, graph_workspace);
    if (!journal) return std::unexpected(journal.error());
  }
  if (auto removed = remove_file(reverted_path(space_dir));
      !removed && removed.error().code != ENOENT) {
    return search_fail(search_io_failure("remove revert mark", reverted_path(space_dir),
                                         removed.error()));
  }
  return {};
}

SearchResult<void> check_space_not_reverted(const fs::path& space_dir, const Sha256Digest& active) {
  auto present = embedding_path_exists(reverted_path(space_dir));
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  const auto damaged = [] {
    return search_fail(E::stale(
        "embedding space's revert mark is damaged; publish the space again to mend it"));
  };
  auto st = stat_no_follow(reverted_path(space_dir));
  if (!st || entry_kind(*st) != EntryKind::kFile) return damaged();
  auto bytes = read_embedding_metadata(reverted_path(space_dir), 2 + 64);
  if (!bytes) return damaged();
  const auto id = bytes->size() == 66 ? parse_digest_hex(std::string_view(*bytes).substr(2))
                                      : std::nullopt;
  if (!id || digest_hex(*id) != std::string_view(*bytes).substr(2) || (*bytes)[1] != '\n' ||
      ((*bytes)[0] != 'a' && (*bytes)[0] != 'g')) {
    return damaged();
  }
  if (*id != active) return {};
  if ((*bytes)[0] == 'a') {
    return search_fail(E::stale(
        "embedding space was published after the checkpoint the project was reverted to; "
        "publish it again"));
  }
  return search_fail(E::stale(
      "embedding generation the reverted checkpoint held is no longer kept; publish the space "
      "again"));
}

}  // namespace kw::storage
