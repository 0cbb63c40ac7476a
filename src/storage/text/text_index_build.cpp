/*
 * Brings the text index of one label up to date with the graph and returns the version only if the
 * graph stood still meanwhile. Each pass takes a snapshot, settles the property names from the
 * cache or from the rows, publishes or reuses a version, verifies its directory and compares a
 * last snapshot with the first. A change seen at any of these steps starts the pass again, which a
 * single retry permit allows once. Errors other than staleness end the call at once.
 */
#include "storage/text/text_index_build.h"

#include "storage/search/search_key.h"
#include "storage/text/text_format.h"
#include "storage/text/text_publication.h"
#include "storage/text/text_rows.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

}  // namespace

SearchResult<std::optional<ReadyTextIndex>> ensure_text_index(const TextIndexRequest& request) {
  std::optional<std::vector<std::string>> explicit_names;
  std::string label;
  if (request.properties) {
    auto key = canonical_text_key(request.label, std::span<const std::string>(*request.properties));
    if (!key) return std::unexpected(key.error());
    // A shorter list means that names became equal when normalised: two names that collapse into
    // one give 1 < 2 and are refused instead of being merged silently.
    if (key->properties.size() < request.properties->size()) {
      return search_fail(E::invalid_selector(
          "properties", "normalized property names must not contain duplicates"));
    }
    label = key->label;
    explicit_names = key->properties;
  } else {
    const std::vector<std::string> placeholder = {"_"};
    auto key = canonical_text_key(request.label, std::span<const std::string>(placeholder));
    if (!key) return std::unexpected(key.error());
    label = key->label;
  }
  auto snapshot = [&] {
    return snapshot_search_source(request.graph_dir, request.limits.text_source_bytes,
                                  request.cache);
  };
  // One permit for the whole call. The publication receives its address too, so a retry spent
  // there leaves none for this loop.
  bool retry = true;
  auto retry_or_fail = [&]() -> SearchResult<void> {
    if (!retry) return search_fail(E::concurrent_mutation());
    retry = false;
    return {};
  };
  for (;;) {
    auto s1 = snapshot();
    if (!s1) return std::unexpected(s1.error());
    std::optional<std::vector<std::string>> observed_names;
    // Rows read here serve the build as well while the graph stays as `s1` found it.
    std::optional<TextSourceRows> discovered;
    if (!explicit_names) {
      observed_names = find_observed_text_properties(request.cache, request.graph_dir,
                                                     request.label_id, *s1, request.limits);
    } else if (find_observed_text_selection(request.cache, request.graph_dir, request.label_id,
                                            *s1, request.limits, *explicit_names)) {
      observed_names = *explicit_names;
    }
    // When the names came from the cache no rows are read, and the first snapshot also serves as
    // the second.
    auto s2 = s1;
    if (!observed_names) {
      const std::vector<std::string> none;
      auto rows = text_source_rows(request.graph_dir, request.label_id,
                                   explicit_names ? *explicit_names : none, request.limits);
      if (!rows) return std::unexpected(rows.error());
      if (explicit_names) {
        if (auto observed = require_observed_text_properties(*explicit_names, rows->documents);
            !observed) {
          return std::unexpected(observed.error());
        }
      }
      s2 = snapshot();
      if (!s2) return std::unexpected(s2.error());
      // Rows read while the graph changed belong to neither snapshot, so they are dropped before
      // the cache or the publication can see them.
      if (*s2 != *s1) {
        if (auto again = retry_or_fail(); !again) return std::unexpected(again.error());
        continue;
      }
      if (!explicit_names) {
        keep_observed_text_properties(request.cache, request.graph_dir, request.label_id, *s2,
                                      request.limits, rows->properties);
      } else {
        keep_observed_text_selection(request.cache, request.graph_dir, request.label_id, *s2,
                                     request.limits, *explicit_names);
      }
      // The names are copied out before the rows are moved away on the next line.
      observed_names = rows->properties;
      discovered = std::move(*rows);
    }
    const std::vector<std::string>& selection = explicit_names ? *explicit_names : *observed_names;
    if (selection.empty()) return std::optional<ReadyTextIndex>();
    auto key = canonical_text_key(label, std::span<const std::string>(selection));
    if (!key) return std::unexpected(key.error());

    TextPublicationRequest publication;
    publication.workspace = request.graph_dir;
    publication.search_root = request.search_root;
    publication.key = *key;
    publication.label_id = request.label_id;
    publication.explicit_selection = explicit_names.has_value();
    publication.replace = request.rebuild;
    publication.limits = request.limits;
    publication.discovery = *s2;
    publication.retry_permit = &retry;
    // Points into this pass's local, which outlives the call below; after a cache hit there are no
    // rows and the pointer is left as it was.
    if (discovered) publication.discovered_rows = &*discovered;
    publication.cache = request.cache;
    publication.generation_room = request.generation_room;
    auto ensured = run_text_artifact_publication(publication);
    if (!ensured) {
      if (ensured.error().kind() != E::Kind::kStale) return std::unexpected(ensured.error());
      if (auto again = retry_or_fail(); !again) return std::unexpected(again.error());
      continue;
    }
    auto form = verify_text_index_dir(ensured->version.version_dir, key->properties,
                                      request.limits, {}, request.cache);
    if (!form) {
      if (form.error().kind() != E::Kind::kStale) return std::unexpected(form.error());
      if (auto again = retry_or_fail(); !again) return std::unexpected(again.error());
      continue;
    }
    auto s3 = snapshot();
    if (!s3) return std::unexpected(s3.error());
    auto fresh = check_search_freshness(ensured->version.manifest, *key, kTextBackendVersion,
                                        kTextContractVersion, std::nullopt, *s3);
    if (!fresh && fresh.error().kind() != E::Kind::kStale) return std::unexpected(fresh.error());
    // Both tests are needed: the manifest must match the graph as it is now, and the graph must
    // not have moved since the names were chosen, or the selection could lack a property added
    // meanwhile.
    if (!fresh || *s3 != *s1) {
      if (auto again = retry_or_fail(); !again) return std::unexpected(again.error());
      continue;
    }
    return std::optional<ReadyTextIndex>(
        ReadyTextIndex{*form, std::move(ensured->version), ensured->published});
  }
}

}  // namespace kw::storage
