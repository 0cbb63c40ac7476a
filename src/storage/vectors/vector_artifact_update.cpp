/*
 * Adds or replaces one node's vector in a stored vector artifact by rewriting the whole snapshot
 * and publishing it as a new version. Names and values are checked first, then the writer lock is
 * taken, the current version is read, changed in memory and written to a build directory.
 * Callbacks supply the graph's identity and the label's members; the identity is read before and
 * after the work, and only equal readings let the result stand. A difference restarts the work
 * once.
 */
#include "storage/vectors/vector_artifact_update.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/embeddings/vector_snapshot.h"
#include "storage/search/search_publication.h"
#include "storage/search/source_fingerprint.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage {

namespace {

using UE = SearchStorageError;

// Needs the eligible UUIDs sorted ascending; in an unsorted list a member could be missed.
bool contains(const EligibleNodes& eligible, const NodeUuidBytes& uuid) {
  return std::binary_search(eligible.begin(), eligible.end(), uuid);
}

}  // namespace

SearchStorageError reuse_without_current_error() {
  return UE::build("update requested reuse without a current artifact");
}

LabelScanBounds vector_label_scan_bounds(const VectorSearchLimits& limits) {
  LabelScanBounds bounds;
  bounds.row_resource = "vector_topology_rows";
  bounds.row_bound = limits.vector_topology_rows;
  bounds.eligible_bound = limits.vectors.eligible_nodes;
  bounds.count_members_only = true;
  return bounds;
}

SearchResult<bool> upsert_stored_vector(VectorSnapshotRows& rows, const NodeUuidBytes& node_uuid,
                                        std::span<const float> values, int64_t updated_at,
                                        const VectorLimits& limits) {
  if (auto checked = check_vector_values(values, limits); !checked) {
    return std::unexpected(checked.error());
  }
  const size_t d = values.size();
  // One flat array holds all rows, so its length must be rows times d. With 3 rows, 12 values and
  // d = 5 the message reports 4 against 5; the max keeps an empty row list from dividing by zero.
  if (rows.values.size() != rows.size() * d) {
    return search_fail(UE::corrupt_primary_vectors(
        kMemoryPath, "row 0 dimension " + std::to_string(rows.values.size() / std::max<size_t>(
                                                                 rows.size(), 1)) +
                         " does not match " + std::to_string(d)));
  }
  Uuid key(node_uuid);
  const auto it = std::lower_bound(rows.uuids.begin(), rows.uuids.end(), key);
  // The index serves as the place of a match and as the insertion point for all three parallel
  // arrays. It is taken before the insert into uuids, which invalidates the iterator.
  const size_t at = static_cast<size_t>(it - rows.uuids.begin());
  if (it != rows.uuids.end() && *it == key) {
    float* stored = rows.values.data() + at * d;
    // Floats compare by value, so 0.0 and -0.0 count as the same and the stored sign stays as it
    // was.
    if (std::equal(values.begin(), values.end(), stored)) return false;
    std::copy(values.begin(), values.end(), stored);
    rows.updated_at[at] = updated_at;
    return true;
  }
  if (rows.size() >= limits.stored_vectors) {
    return search_fail(UE::resource_exhausted("stored_vectors", limits.stored_vectors));
  }
  // Dividing keeps rows times d from overflowing. With 100 cells and d = 30 the quotient is 3, so
  // a fourth row is refused. A replacement has returned by now, so a full snapshot still accepts
  // new values for a row it holds.
  if (rows.size() + 1 > limits.vector_cells / d) {
    return search_fail(UE::resource_exhausted("vector_cells", limits.vector_cells));
  }
  rows.uuids.insert(it, key);
  rows.values.insert(rows.values.begin() + static_cast<std::ptrdiff_t>(at * d), values.begin(),
                     values.end());
  rows.updated_at.insert(rows.updated_at.begin() + static_cast<std::ptrdiff_t>(at), updated_at);
  return true;
}

SearchResult<SearchArtifactOutcome> run_search_artifact_update(
    const std::filesystem::path& root, const VectorArtifactDescriptor& descriptor,
    const WriterLockTiming& timing, const VectorUpdateRequest& request) {
  if (!descriptor.replace) {
    return search_fail(UE::build("atomic search updates require replacement mode"));
  }
  const std::filesystem::path artifact_dir = search_artifact_dir(root, descriptor.key);
  // Taken before the current version is loaded, so a writer honouring the same lock cannot publish
  // between that read and this publication.
  auto lock = acquire_search_writer_lock(artifact_dir, timing);
  if (!lock) return std::unexpected(lock.error());
  auto current = load_search_publication_at(artifact_dir);
  if (!current) return search_fail(wrap_primary_vector_error(artifact_dir, current.error()));
  // Read before the members are collected, so a graph write during the collection shows up as a
  // difference in the second reading.
  auto before = request.source_snapshot();
  if (!before) return std::unexpected(before.error());
  const VectorLimits& limits = request.limits.vectors;
  for (uint8_t attempt = 1; attempt <= 2; ++attempt) {
    // Removed with what it holds unless published.
    auto build = create_search_build_dir(artifact_dir);
    if (!build) return std::unexpected(build.error());
    auto eligible = request.eligible_set();
    if (!eligible) return std::unexpected(eligible.error());
    if (!contains(*eligible, request.node_uuid)) {
      return search_fail(
          UE::invalid_selector("node", "UUID does not exist with the required label"));
    }
    // Declared inside the loop, so a retry loads the stored rows again and does not build on the
    // first attempt's edit. Without a current version the rows stay empty and this node's row
    // becomes the first.
    VectorSnapshotRows rows;
    if (*current) {
      const auto& version = **current;
      if (auto matches = check_vector_manifest_key(version.version_dir, version.manifest,
                                                   descriptor.key, descriptor.dimension);
          !matches) {
        return std::unexpected(matches.error());
      }
      auto loaded = load_vector_snapshot(version.version_dir, descriptor.dimension, limits);
      if (!loaded) return std::unexpected(loaded.error());
      rows = std::move(*loaded);
    }
    auto changed =
        upsert_stored_vector(rows, request.node_uuid, request.vector, request.updated_at, limits);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
      auto written = write_vector_snapshot(build->dir(), rows, descriptor.dimension, limits);
      if (!written) return std::unexpected(written.error());
      // The version travels in every generation of the workspace: one past its room would
      // leave this and every later graph write unpublishable.
      if (request.generation_room) {
        std::optional<std::filesystem::path> kept;
        if (*current) kept = (*current)->version_dir;
        if (auto fits = check_text_version_room(*request.generation_room, artifact_dir,
                                                build->dir(), kept, "vector_parquet_bytes");
            !fits) {
          return std::unexpected(fits.error());
        }
      }
    }
    // Read even when no row changed, because reuse also rests on the membership check made against
    // that graph state.
    auto after = request.source_snapshot();
    if (!after) return std::unexpected(after.error());
    if (*after != *before) {
      if (attempt == 2) return search_fail(UE::concurrent_mutation());
      // The later reading becomes the baseline, so the second attempt fails only on writes that
      // come after it.
      before = std::move(after);
      continue;
    }
    if (!*changed) {
      if (!*current) return search_fail(reuse_without_current_error());
      // Nothing is published: the version already in place is handed back, with false and 0 where
      // a publication gives true and its attempt number.
      return SearchArtifactOutcome{std::move(**current), false, 0};
    }
    // Both readings are equal here, so the manifest records the graph state that the members were
    // collected from.
    auto manifest =
        validate_search_manifest(descriptor.key, descriptor.backend_version,
                                 descriptor.contract_version, descriptor.dimension, *before, true);
    if (!manifest) return std::unexpected(manifest.error());
    auto published = run_search_publication(std::move(*build), *manifest, *lock);
    if (!published) return std::unexpected(published.error());
    return SearchArtifactOutcome{std::move(*published), true, attempt};
  }
  return search_fail(UE::concurrent_mutation());
}

SearchResult<SearchArtifactOutcome> update_vector_artifact(const std::filesystem::path& root,
                                                           std::string_view label,
                                                           std::string_view space,
                                                           const VectorUpdateRequest& request) {
  if (auto checked = check_vector_values(request.vector, request.limits.vectors); !checked) {
    return std::unexpected(checked.error());
  }
  auto key = canonical_vector_key(label, space);
  if (!key) return std::unexpected(key.error());
  VectorArtifactDescriptor descriptor;
  descriptor.dimension = static_cast<uint32_t>(request.vector.size());
  descriptor.key = std::move(*key);
  return run_search_artifact_update(root, descriptor, request.limits.lock_timing, request);
}

SearchResult<SearchArtifactOutcome> index_node_vector(const std::filesystem::path& workspace,
                                                      const VectorIndexRequest& request,
                                                      const VectorSearchLimits& limits,
                                                      std::optional<GenerationRoom> room) {
  auto key = canonical_vector_key(request.label, request.space);
  if (!key) return std::unexpected(key.error());
  VectorUpdateRequest update;
  // The callbacks hold references to this function's arguments and locals, which works because the
  // update finishes before the function returns.
  update.source_snapshot = [&] {
    return read_vector_source_snapshot(workspace, limits.vector_source_bytes);
  };
  const LabelScanBounds bounds = vector_label_scan_bounds(limits);
  update.eligible_set = [&] { return collect_label_nodes(workspace, request.label_id, bounds); };
  update.node_uuid = request.node_uuid;
  update.vector = request.vector;
  update.updated_at = request.updated_at;
  update.limits = limits;
  update.generation_room = std::move(room);
  return update_vector_artifact(workspace, key->label, *key->space, update);
}

}  // namespace kw::storage
