// Makes sure a fresh, verified text index version exists for a key: reuses the current version
// when it was built from the present source and still verifies, otherwise builds one in a
// private directory under the artifact's writer lock and publishes it. One retry when the graph
// changes during a build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_artifact_outcome.h"
#include "storage/search/search_key.h"
#include "storage/search/search_manifest.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_generation_room.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_limits.h"
#include "storage/text/text_rows.h"

namespace kw::storage {

class DecodedFileCache;

struct TextPublicationRequest {
  std::filesystem::path workspace;    // the graph's node and property tables
  std::filesystem::path search_root;  // the tree the artifact directory lies under
  SearchArtifactKey key;              // canonical text key
  uint32_t label_id = 0;
  bool explicit_selection = false;    // the key's names were the caller's own
  bool replace = false;
  TextLimits limits;
  // The snapshot the caller took when it observed the properties, if it did.
  std::optional<SearchSourceIdentity> discovery;
  // The caller compares the graph with `discovery` again after using the version, so a current
  // version is judged against that snapshot without taking one of its own; a build still does.
  bool reuse_at_discovery = false;
  // Only a current version reused as it is, read without the writer lock: anything else (a
  // build, a pointer to mend) fails as stale, for the caller to go the full way.
  bool reuse_only = false;
  // Shared with the caller's own retry: a second build needs it set and clears it. Without
  // one the second build always runs.
  bool* retry_permit = nullptr;
  // The rows the caller read under `discovery` for the key's properties, if it did: a build
  // under that same snapshot takes them (leaving them moved from) instead of reading again.
  TextSourceRows* discovered_rows = nullptr;
  DecodedFileCache* cache = nullptr;
  // When set, a new version must fit the generation this workspace publishes as.
  std::optional<GenerationRoom> generation_room;
  TextStep on_step;  // step points of the build
};

struct TextArtifactOutcome : SearchArtifactOutcome {
  // A reused version as its verification opened it (none inside: the empty form), so the
  // caller need not check the unchanged version again.
  std::optional<std::optional<CheckedTextIndex>> opened;
};

// Whether a failure to read or check the current version calls for a rebuild rather than ends
// the call.
// `check_search_freshness` of a text version's manifest; the inputs a thread's last check passed
// with pass again without being validated anew.
SearchResult<void> check_text_freshness(const SearchIndexManifest& published,
                                        const SearchArtifactKey& key,
                                        const SearchSourceIdentity& current);

bool artifact_needs_rebuild(const SearchStorageError& error);

WriterLockTiming text_writer_lock_timing(const TextLimits& limits);

SearchResult<TextArtifactOutcome> run_text_artifact_publication(
    const TextPublicationRequest& request);

}  // namespace kw::storage
