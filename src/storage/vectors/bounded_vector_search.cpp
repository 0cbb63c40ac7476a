/*
 * Answers a vector query by optimistic attempts instead of locking. An attempt snapshots the
 * vector source, collects the label's members, snapshots again, searches the published generation
 * and snapshots a third time. Hits are returned only when the three snapshots agree, so the
 * members and the search belong to one state of the source. Both public functions wrap their query
 * in a variant and share this path; the form decides where the query values come from and when
 * they are checked.
 */
#include "storage/vectors/bounded_vector_search.h"

#include <algorithm>
#include <variant>

#include "storage/search/search_guards.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/search/source_fingerprint.h"
#include "storage/vectors/vector_artifact_update.h"

namespace kw::storage {

namespace {

using QueryForm = std::variant<std::span<const float>, NodeUuidBytes>;

// The vector is checked before the limit, so its error wins when both are bad. The value a
// successful vector check yields is dropped here; the cosine search computes it again.
SearchResult<void> check_query(std::span<const float> query, uint64_t limit,
                               const VectorSearchLimits& limits) {
  if (auto checked = check_vector_values(query, limits.vectors); !checked) {
    return std::unexpected(checked.error());
  }
  return check_search_limit(limit, limits.vectors);
}

SearchResult<void> check_member(const NodeUuidBytes& node, const EligibleNodes& eligible) {
  // The binary search relies on `eligible` ascending by `node_uuid_before`.
  if (std::binary_search(eligible.begin(), eligible.end(), node, node_uuid_before)) return {};
  return search_fail(SearchStorageError::invalid_selector(
      "similar_to", "node does not belong to the requested label"));
}

// The similar_to node's stored row in `version` (none: never published) is the query; the rows
// searched are the ones it was read from.
SearchResult<std::vector<VectorHit>> search_similar_to(
    const std::optional<PublishedSearch>& version, const SearchArtifactKey& key,
    const NodeUuidBytes& node, const EligibleNodes& eligible, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache) {
  // One error serves two cases: nothing published yet, and a published generation without a row
  // for this node.
  const auto no_vector = [] {
    return search_fail(SearchStorageError::invalid_selector(
        "similar_to", "node has no vector in the selected complete generation"));
  };
  if (!version) return no_vector();
  if (auto ok = check_vector_manifest_key(version->version_dir, version->manifest, key); !ok) {
    return std::unexpected(ok.error());
  }
  auto dimension = vector_manifest_dimension(version->version_dir, version->manifest);
  if (!dimension) return std::unexpected(dimension.error());
  // Without a caller's cache the shared block cache is bypassed too. `loaded` owns a share of the
  // blocks, so it must outlive the reference taken from it below.
  auto loaded = load_vector_blocks(version->version_dir, *dimension, limits.vectors,
                                   cache == nullptr ? nullptr : &vector_block_cache());
  if (!loaded) return std::unexpected(loaded.error());
  const VectorBlocks& blocks = *loaded->blocks;
  const Uuid wanted(node);
  // Needs the UUIDs in ascending order. The end test has to come first, since a node above the
  // last UUID gives an iterator that must not be dereferenced.
  const auto it = std::lower_bound(blocks.uuids.begin(), blocks.uuids.end(), wanted);
  if (it == blocks.uuids.end() || *it != wanted) return no_vector();
  const std::vector<float> query = blocks.row(static_cast<size_t>(it - blocks.uuids.begin()));
  if (auto ok = check_query(query, limit, limits); !ok) return std::unexpected(ok.error());
  // The node is itself an eligible row and is not filtered out, so it can take one of the `limit`
  // hits, with a score of about 1.
  return cosine_vector_search(blocks, query, eligible, limit, limits.vectors);
}

SearchResult<std::vector<VectorHit>> run_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, const QueryForm& form, uint64_t limit, const VectorSearchLimits& limits,
    DecodedFileCache* cache, const VectorSearchStep& on_step) {
  auto key = canonical_vector_key(label, space);
  if (!key) return std::unexpected(key.error());
  const auto* given = std::get_if<std::span<const float>>(&form);
  // A similar_to query is only known, and checked, once its row is read.
  if (given) {
    // Done before any file is read, so a bad vector or limit fails even when nothing is published.
    if (auto ok = check_query(*given, limit, limits); !ok) return std::unexpected(ok.error());
  }
  // An empty callback is skipped, because calling an empty `std::function` throws. A second
  // attempt reports its step names again.
  const auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  const LabelScanBounds bounds = vector_label_scan_bounds(limits);
  const std::filesystem::path artifact_dir = search_artifact_dir(workspace, *key);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto first = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!first) return std::unexpected(first.error());
    step("snapshot");
    auto members = collect_label_members(workspace, label_id, bounds, cache);
    if (!members) return std::unexpected(members.error());
    // Borrowed from `members`, so it is valid only within this attempt.
    const EligibleNodes* eligible = members->get();
    step("scan");
    auto second = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!second) return std::unexpected(second.error());
    // Equal snapshots around the scan show the member list fits that source. This comes before the
    // membership check, so a node missed because of a concurrent write leads to another attempt,
    // not to a selector error.
    if (*second != *first) continue;
    if (!given) {
      if (auto ok = check_member(std::get<NodeUuidBytes>(form), *eligible); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Stays empty when a caller's vector meets no published version; the third snapshot must still
    // match before that empty answer is returned.
    std::vector<VectorHit> hits;
    auto current = load_search_publication_at(artifact_dir, cache);
    if (!current) return std::unexpected(current.error());
    step("version");
    // A version retired while it was read (two publications moved the pointer on) is a change
    // made meanwhile, not a fault of the artifact: the search runs again on the newest.
    const auto retired = [&] {
      // The null test comes first: without a version there is nothing to have been retired, and
      // the failure stands.
      return *current && search_version_retired(artifact_dir, (*current)->version_dir);
    };
    if (!given) {
      auto found = search_similar_to(*current, *key, std::get<NodeUuidBytes>(form), *eligible,
                                     limit, limits, cache);
      if (!found && retired()) continue;
      if (!found) return std::unexpected(found.error());
      hits = std::move(*found);
    } else if (*current) {
      const auto& version = **current;
      if (auto ok = check_vector_manifest_key(version.version_dir, version.manifest, *key); !ok) {
        return std::unexpected(ok.error());
      }
      auto found = search_vector_generation(version, *given, *eligible, limit, limits.vectors,
                                            cache == nullptr ? nullptr : &vector_block_cache());
      // The retry uses up an attempt: if the version is retired under both, the caller gets the
      // concurrent mutation error, not the read error.
      if (!found && retired()) continue;
      if (!found) return std::unexpected(found.error());
      hits = std::move(*found);
    }
    step("search");
    auto third = read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
    if (!third) return std::unexpected(third.error());
    // The second snapshot already equalled the first, so this covers the whole attempt. With
    // snapshots A, A, B the hits are dropped and the loop goes round again.
    if (*third == *first) return hits;
  }
  return search_fail(SearchStorageError::concurrent_mutation());
}

}  // namespace

SearchResult<std::vector<VectorHit>> run_bounded_vector_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, std::span<const float> query, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache, const VectorSearchStep& on_step) {
  // The variant holds a span, not a copy, so the caller's values must stay alive and unchanged
  // during the call.
  return run_search(workspace, label, space, label_id, QueryForm(query), limit, limits, cache,
                    on_step);
}

SearchResult<std::vector<VectorHit>> run_bounded_similar_to_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, const NodeUuidBytes& node, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache, const VectorSearchStep& on_step) {
  return run_search(workspace, label, space, label_id, QueryForm(node), limit, limits, cache,
                    on_step);
}

}  // namespace kw::storage
