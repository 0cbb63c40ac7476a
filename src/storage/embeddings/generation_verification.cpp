/*
 * Opens the active generation of an embedding space and proves its vector file matches its
 * manifest before handing it out. Control runs from the space's active pointer to a pinned
 * generation directory, then through manifest, file fingerprint, decoded rows and content digest;
 * the journal is added next, and the state is finally judged for freshness against a current
 * source. Readers take no publication lock here: they reread the pointer and retry when it moved
 * under them. A process-wide cache of verified files, keyed by file identity, lets an unchanged
 * file skip hashing and decoding.
 */
#include "storage/embeddings/generation_verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <arrow/memory_pool.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/embedding_reclaim.h"
#include "storage/project/file_io.h"
#include "storage/records/active_pointer.h"
#include "storage/search/build_tree.h"
#include "storage/search/embedding_generation_files.h"
#include "storage/search/embedding_space_files.h"
#include "runtime/side_task.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

SearchResult<void> run_verification_check(const EmbeddingCheck& check) {
  if (check) return check();
  return {};
}

// The cache entry of a verified generation: what its manifest said when its vectors were
// hashed and decoded.
struct VerifiedEntry {
  // Compared whole on a cache hit, so an entry made under one manifest does not vouch for the same
  // vector file under a different one.
  EmbeddingGenerationManifest manifest;
};

FileIdentity verified_key(const fs::path& vectors, const struct stat& st) {
  FileIdentity id = file_identity(vectors, st);
  // The suffix keeps this entry apart from others that the shared cache may hold for the same file
  // under its plain path.
  id.path += "#verified-embedding-generation";
  return id;
}

struct FileToHash {
  FileDescriptor fd;
  uint64_t size = 0;
};

// The file a fingerprint reads, open, with its checks and their errors.
SearchResult<FileToHash> open_file_to_hash(const fs::path& path, uint64_t limit) {
  if (auto file = require_embedding_file(path); !file) return std::unexpected(file.error());
  auto fd = open_regular_file(path);
  if (!fd) return search_fail(search_io_failure("open embedding file", path, fd.error()));
  struct stat st{};
  // The size is taken from the open descriptor, not the path, so it belongs to the very file that
  // will be hashed even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) {
    return search_fail(search_io_error("inspect embedding file", path,
                                       IoError::from_errno(errno).text, errno));
  }
  // A file of exactly the limit passes; one byte more is refused before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return search_fail(E::resource_exhausted("vector_parquet_bytes", limit));
  }
  return FileToHash{std::move(*fd), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

// Streams the file through a fixed 64 KiB buffer, so memory use does not grow with the file.
SearchResult<Sha256Digest> fingerprint_embedding_file(const fs::path& path, uint64_t limit,
                                                      const EmbeddingCheck& check) {
  auto opened = open_file_to_hash(path, limit);
  if (!opened) return std::unexpected(opened.error());
  const FileDescriptor& fd = opened->fd;
  Sha256Hasher hasher;
  std::vector<uint8_t> buffer(65'536, 0);
  while (true) {
    // Runs before each read, including the one that finds the end and one repeated after an
    // interrupted call, so even an empty file calls the check once.
    if (auto c = run_verification_check(check); !c) return std::unexpected(c.error());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return search_fail(search_io_error("read embedding file", path,
                                         IoError::from_errno(errno).text, errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.finish();
}

// The manifest is checked against the path and descriptor first, because those tests need no
// vector data. The vector file then has to match the manifest in fingerprint, row count and
// content digest. The function takes no pin itself: a caller that races with reclaiming must hold
// one.
SearchResult<VerifiedEmbeddingGeneration> verify_embedding_generation(
    const fs::path& lineage_dir, const EmbeddingCompatibilityDescriptor& descriptor,
    const Sha256Digest& compatibility_id, const Sha256Digest& generation_id,
    const EmbeddingArtifactLimits& limits, const EmbeddingCheck& check,
    const BesideRunner& beside) {
  if (auto c = run_verification_check(check); !c) return std::unexpected(c.error());
  const fs::path dir = lineage_dir / "generations" / digest_hex(generation_id);
  if (auto d = require_embedding_dir(dir); !d) return std::unexpected(d.error());
  if (auto entries = verify_immutable_generation_dir(dir); !entries) {
    return std::unexpected(entries.error());
  }
  const fs::path manifest_path = dir / "manifest.json";
  auto bytes = read_embedding_metadata(manifest_path, kEmbeddingManifestByteLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = decode_embedding_generation_manifest(manifest_path, *bytes);
  if (!manifest) return search_fail(primary_vector_error(dir, manifest.error()));
  // The directory names are the identities asked for, so a manifest that sits under the wrong
  // space or generation is caught here, however consistent it is in itself.
  if (manifest->compatibility_id != compatibility_id) {
    return search_fail(E::corrupt_primary_vectors(
        manifest_path, "manifest compatibility identity does not match its space path"));
  }
  if (manifest->generation_id != generation_id) {
    return search_fail(E::corrupt_primary_vectors(
        manifest_path, "manifest generation identity does not match its generation path"));
  }
  // Decoding below takes its dimension from the manifest, so it has to agree with the descriptor
  // before any row is read.
  if (manifest->dimension != descriptor.dimensions) {
    return search_fail(E::corrupt_primary_vectors(
        manifest_path, "manifest dimension does not match compatibility descriptor"));
  }
  const fs::path vectors = dir / "vectors.parquet";
  VerifiedEmbeddingGeneration verified{descriptor, dir, *manifest, {}, {}, {}};
  auto st = stat_no_follow(vectors);
  std::optional<FileIdentity> key;
  if (st && entry_kind(*st) == EntryKind::kFile) {
    key = verified_key(vectors, *st);
    auto cached = std::static_pointer_cast<const VerifiedEntry>(
        DecodedFileCache::shared().find_derived(*key));
    // A hit returns without reading the vector file, so decoded_blocks stays empty. Callers must
    // expect a verified generation that carries no rows.
    if (cached && cached->manifest == *manifest) return verified;
  }
  // Without a progress check to honour in order, the file is hashed beside the decoding of its
  // rows and their content digest; the fingerprint is still judged first. Both read one mapping
  // of the file, so it comes from the disk once; where it cannot be mapped, each reads it.
  std::optional<SearchResult<VectorBlocks>> early_blocks;
  Sha256Digest content{};
  // A placeholder until one of the three branches below assigns the real result; it must not be
  // judged before then.
  SearchResult<Sha256Digest> fingerprint = Sha256Digest{};
  std::optional<MappedVectorFile> mapped;
  if (!check) {
    // What the allocator keeps idle on this thread goes back before the rows take their memory,
    // so that it does not lie beside them at the peak of the load.
    arrow::default_memory_pool()->ReleaseUnused();
    auto opened = open_file_to_hash(vectors, limits.vector_parquet_bytes);
    if (!opened) return search_fail(primary_vector_error(dir, opened.error()));
    // Maps the file through the descriptor just checked, so hashing and decoding see the same
    // file. When no mapping results, both lambdas below fall back to reading by path.
    mapped = MappedVectorFile::map(opened->fd.get(), opened->size);
  }
  const auto hash = [&]() -> SearchResult<Sha256Digest> {
    if (mapped) return mapped->hash();
    return fingerprint_embedding_file(vectors, limits.vector_parquet_bytes);
  };
  const auto decode = [&] {
    return mapped ? load_vector_snapshot_blocks(*mapped, dir, manifest->dimension, limits, &content)
                  : load_vector_snapshot_blocks(dir, manifest->dimension, limits, &content);
  };
  if (check) {
    fingerprint = fingerprint_embedding_file(vectors, limits.vector_parquet_bytes, check);
  } else if (beside) {
    // The runner returns a function to call once decoding is done. The task writes to locals of
    // this frame and may read the mapping, so that call must not return before the task has
    // finished.
    const std::function<void()> hashed = beside([&] { fingerprint = hash(); });
    early_blocks = decode();
    hashed();
  } else {
    runtime::SideTask<SearchResult<Sha256Digest>> hashed(hash);
    early_blocks = decode();
    // Waits for the side task, which may still be reading the mapping, before anything below
    // releases it.
    fingerprint = std::move(hashed.get());
  }
  // Released only now that hashing and decoding have both ended, and before the remaining work, so
  // the mapping is not held longer than needed.
  mapped.reset();
  // When a damaged file fails both hashing and decoding, the fingerprint's error is the one
  // reported, whichever finished first. This keeps the outcome the same as in the ordered path
  // with a check.
  if (!fingerprint) return search_fail(primary_vector_error(dir, fingerprint.error()));
  if (*fingerprint != manifest->publication_fingerprint) {
    return search_fail(E::corrupt_primary_vectors(
        vectors, "vector file fingerprint does not match generation manifest"));
  }
  // Rows decoded early are moved out. With a check set there are none yet, so decoding starts only
  // here, after the fingerprint has matched, and the flat rows are then put into blocks.
  SearchResult<VectorBlocks> rows = [&]() -> SearchResult<VectorBlocks> {
    if (early_blocks) return std::move(*early_blocks);
    auto flat = load_vector_snapshot(dir, manifest->dimension, limits, check, &content);
    if (!flat) return std::unexpected(flat.error());
    return block_vector_rows(std::move(*flat), manifest->dimension);
  }();
  if (!rows) return search_fail(primary_vector_error(dir, rows.error()));
  if (rows->size() != manifest->vector_count) {
    return search_fail(E::corrupt_primary_vectors(
        vectors, "vector row count does not match generation manifest"));
  }
  if (auto c = run_verification_check(check); !c) return std::unexpected(c.error());
  // The fingerprint covers the file's bytes, this digest the decoded UUIDs and vectors. It is
  // filled in by whichever loader ran, so it is meaningful only after the rows have loaded.
  if (content != manifest->content_digest) {
    return search_fail(E::corrupt_primary_vectors(
        vectors, "canonical UUID/vector content digest does not match generation manifest"));
  }
  // Kept only when the file read is the file whose identity was taken before the read.
  if (key) {
    // If the file was replaced or changed during the read, the two identities differ and the entry
    // is skipped. The verified result is still returned; only the shortcut for later calls is
    // lost.
    auto after = stat_no_follow(vectors);
    if (after && verified_key(vectors, *after) == *key) {
      DecodedFileCache::shared().keep_derived(
          *key, std::make_shared<const VerifiedEntry>(VerifiedEntry{*manifest}), 512);
    }
  }
  verified.decoded_blocks = std::make_shared<const VectorBlocks>(std::move(*rows));
  // Stored beside the blocks as the bounds they were decoded under.
  verified.decoded_limits = limits;
  return verified;
}

// Records the generation as verified without reading its vectors, so call it only when they are
// already known to match the manifest. If the file is missing or not a regular file, nothing is
// recorded and no error is raised.
void remember_verified_embedding_generation(const VerifiedEmbeddingGeneration& generation) {
  const fs::path vectors = generation.generation_dir / "vectors.parquet";
  auto st = stat_no_follow(vectors);
  if (!st || entry_kind(*st) != EntryKind::kFile) return;
  DecodedFileCache::shared().keep_derived(
      verified_key(vectors, *st),
      std::make_shared<const VerifiedEntry>(VerifiedEntry{generation.manifest}), 512);
}

// An empty result means the space does not exist or has no active.json. Once the pointer is there,
// whatever is wrong with it or its generation is an error, not an absence.
SearchResult<std::optional<VerifiedEmbeddingGeneration>> read_active_embedding_generation(
    const fs::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingArtifactLimits& limits, const BesideRunner& beside) {
  using Out = std::optional<VerifiedEmbeddingGeneration>;
  auto id = compatibility_id_of_descriptor(descriptor);
  if (!id) return std::unexpected(id.error());
  const fs::path lineage = space_dir_for_compatibility(root, *id);
  auto exists = embedding_path_exists(lineage);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Out();
  if (auto chain = require_space_dir_chain(root, lineage); !chain) {
    return std::unexpected(chain.error());
  }
  const fs::path active = lineage / "active.json";
  auto has_active = embedding_path_exists(active);
  if (!has_active) return std::unexpected(has_active.error());
  if (!*has_active) return Out();
  auto stored = verify_bound_space_descriptor(lineage, descriptor, *id);
  if (!stored) return std::unexpected(stored.error());
  // Publications that keep moving active.json on must not keep a reader going round forever.
  constexpr int kPinAttempts = 64;
  // Another round happens only when active.json changed while its generation could not be pinned;
  // other failures return at once. After 64 such rounds the caller gets a concurrent mutation
  // error.
  for (int attempt = 0; attempt < kPinAttempts; ++attempt) {
    auto bytes = read_embedding_metadata(active, kActivePointerReadLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto pointer = parse_active_pointer(active, *bytes);
    if (!pointer) return search_fail(primary_vector_error(active, pointer.error()));
    if (pointer->compatibility_id != *id) {
      return search_fail(E::corrupt_primary_vectors(
          active, "active pointer compatibility identity does not match its space path"));
    }
    // The pin comes before verification, so a reclaim cannot move the directory away while its
    // files are being read.
    auto pin = pin_embedding_generation(lineage / "generations" /
                                        digest_hex(pointer->generation_id));
    if (!pin) {
      // Reclaimed after a later publication moved active.json on: read it again. Where it still
      // names this generation, the verification tells what is wrong with it.
      auto again = read_embedding_metadata(active, kActivePointerReadLimit);
      if (!again) return std::unexpected(again.error());
      // For example, the pointer named A, a publication activated B, then A was reclaimed: the
      // bytes now differ, and the next round pins B. Equal bytes fall through to verification
      // without a pin.
      if (*again != *bytes) continue;
    }
    auto verified = verify_embedding_generation(lineage, *stored, *id, pointer->generation_id,
                                                limits, {}, beside);
    if (!verified) return std::unexpected(verified.error());
    // The pin travels with the result, so the generation stays in place for as long as the caller
    // keeps it.
    verified->pin = std::move(pin);
    return Out(std::move(*verified));
  }
  return search_fail(E::concurrent_mutation());
}

namespace {

// What tells one active.json from the next: each is a new file renamed over the last.
std::optional<FileIdentity> active_pointer_identity(const fs::path& active) {
  auto st = stat_no_follow(active);
  if (!st) return std::nullopt;
  return file_identity(active, *st);
}

}  // namespace

// Returns the active generation together with the journal read beside it, or nothing when no
// generation is active.
SearchResult<std::optional<ActiveEmbeddingState>> read_active_embedding_state(
    const fs::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingArtifactLimits& limits, const JournalLimits& journal_limits,
    const BesideRunner& beside) {
  using Out = std::optional<ActiveEmbeddingState>;
  auto id = compatibility_id_of_descriptor(descriptor);
  if (!id) return std::unexpected(id.error());
  const fs::path active = space_dir_for_compatibility(root, *id) / "active.json";
  // A publication writes active.json and then, under the same lock, the journal; a journal read
  // while active.json stayed one file is the one that goes with it or the one it replaces.
  // Publications that keep moving the pointer on must not keep a reader going round forever.
  constexpr int kStateAttempts = 64;
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    const auto before = active_pointer_identity(active);
    auto generation = read_active_embedding_generation(root, descriptor, limits, beside);
    if (!generation) return std::unexpected(generation.error());
    if (!*generation) return Out();
    auto journal = load_mutation_journal(root, (*generation)->manifest,
                                         journal_limits.max_changed_uuids,
                                         journal_limits.max_journal_bytes);
    const auto after = active_pointer_identity(active);
    // Tested before the journal's error, because a journal read across a pointer change may fail
    // only for belonging to another generation. An identity missing beforehand also forces another
    // round: active.json then appeared after the first look, so there is nothing to compare with.
    if (!before || before != after) continue;
    if (!journal) return std::unexpected(journal.error());
    return Out(ActiveEmbeddingState{std::move(**generation), std::move(*journal)});
  }
  return search_fail(E::concurrent_mutation());
}

// Takes the state by value and passes its generation on to the view; the journal is used only for
// the judgement and is not kept.
SearchResult<ActiveEmbeddingView> assess_active_embedding_state(ActiveEmbeddingState state,
                                                                const EmbeddingSource& current,
                                                                CallerSourceKind kind,
                                                                bool force_stale) {
  const EmbeddingGenerationManifest& manifest = state.generation.manifest;
  // Stands as the answer when there is no journal. With one, the observation selected from its
  // evidence for this source and caller kind replaces it.
  EmbeddingMutationObservation observation = observation_without_evidence(current);
  if (state.journal) {
    auto evidence = observe_mutation_journal(*state.journal);
    if (!evidence) return std::unexpected(evidence.error());
    auto selected = select_current_observation(*evidence, current, kind);
    if (!selected) return std::unexpected(selected.error());
    observation = *selected;
  }
  const RecordedEmbeddingGeneration recorded = recorded_embedding_generation(manifest);
  auto freshness = classify_embedding_freshness(recorded, observation);
  if (!freshness) return std::unexpected(freshness.error());
  // force_stale enters only here, so the view's freshness still reports what was observed while
  // the decision takes the override into account.
  const EmbeddingFreshnessDecision decision =
      decide_embedding_freshness(recorded, *freshness, force_stale);
  // The generation is moved last: manifest refers into it and must not be used after this point.
  return ActiveEmbeddingView{std::move(state.generation), *freshness, decision};
}

// Reads the state and assesses it in one call. Callers that want to judge one state against
// several sources can use the two steps themselves, at the price of copying the state.
SearchResult<std::optional<ActiveEmbeddingView>> open_active_embedding_generation(
    const fs::path& root, const EmbeddingCompatibilityDescriptor& descriptor,
    const EmbeddingSource& current, CallerSourceKind kind, bool force_stale,
    const EmbeddingArtifactLimits& limits, const JournalLimits& journal_limits,
    const BesideRunner& beside) {
  using Out = std::optional<ActiveEmbeddingView>;
  auto state = read_active_embedding_state(root, descriptor, limits, journal_limits, beside);
  if (!state) return std::unexpected(state.error());
  // No active generation is passed on as an empty result, and the current source is not looked at.
  if (!*state) return Out();
  auto view = assess_active_embedding_state(std::move(**state), current, kind, force_stale);
  if (!view) return std::unexpected(view.error());
  return Out(std::move(*view));
}

}  // namespace kw::storage
