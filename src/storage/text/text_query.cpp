#include "storage/text/text_query.h"

#include <optional>
#include <variant>

#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_publication.h"
#include "storage/text/text_search.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

struct Changed {};
using Attempt = std::variant<std::vector<SearchHit>, Changed>;

SearchResult<SearchSourceIdentity> snapshot(const TextFindRequest& request) {
  return snapshot_search_source(request.graph_dir, request.limits.text_source_bytes, request.cache);
}

// One attempt against the artifact of `key`, whose names were observed under `observed`.
SearchResult<Attempt> query_text_index(const TextFindRequest& request, const SearchArtifactKey& key,
                                       const SearchSourceIdentity& observed, bool& first_attempt,
                                       std::filesystem::path& searched) {
  TextPublicationRequest publication;
  publication.workspace = request.graph_dir;
  publication.search_root = request.search_root;
  publication.key = key;
  publication.label_id = request.label_id;
  publication.limits = request.limits;
  publication.discovery = observed;
  publication.retry_permit = &first_attempt;
  publication.cache = request.cache;
  publication.generation_room = request.generation_room;
  // The snapshot after the search catches any write since the names were observed.
  publication.reuse_at_discovery = true;
  auto ensured = run_text_artifact_publication(publication);
  if (!ensured) {
    // The graph moved between reading the names and taking the lock: a change like any other.
    if (ensured.error().kind() == E::Kind::kStale) return Attempt(Changed{});
    return std::unexpected(ensured.error());
  }
  const auto& version = ensured->version;
  searched = version.version_dir;
  // Verified and searched through one open handle: a reused version as the publication just
  // verified it (published versions never change), a new one verified here.
  SearchResult<std::optional<CheckedTextIndex>> opened =
      ensured->opened ? SearchResult<std::optional<CheckedTextIndex>>(std::move(*ensured->opened))
                      : open_verified_text_artifact(version.version_dir, key.properties,
                                                    request.limits, request.cache);
  if (!opened) return std::unexpected(opened.error());
  std::vector<SearchHit> hits;
  if (*opened) {
    auto found = search_checked_text_index(**opened, version.version_dir, request.query,
                                           request.limit, request.limits);
    if (!found) return std::unexpected(found.error());
    hits = std::move(*found);
  }
  auto after = snapshot(request);
  if (!after) return std::unexpected(after.error());
  if (*after != observed) return Attempt(Changed{});
  if (auto fresh = check_search_freshness(version.manifest, key, kTextBackendVersion,
                                          kTextContractVersion, std::nullopt, *after);
      !fresh) {
    if (fresh.error().kind() == E::Kind::kStale) return Attempt(Changed{});
    return std::unexpected(fresh.error());
  }
  return Attempt(std::move(hits));
}

// A corruption on the last attempt is the artifact's own fault only when nothing moved: the
// graph is as it was and the pointer still names the searched version.
SearchStorageError last_attempt_corruption(const TextFindRequest& request,
                                           const SearchArtifactKey& key,
                                           const SearchSourceIdentity& observed,
                                           const std::filesystem::path& searched,
                                           SearchStorageError corruption) {
  auto again = snapshot(request);
  if (!again || *again != observed || searched.empty()) return E::concurrent_mutation();
  auto current = load_search_publication_at(search_artifact_dir(request.search_root, key));
  if (!current || !*current || (*current)->version_dir != searched) return E::concurrent_mutation();
  return corruption;
}

}  // namespace

SearchResult<std::vector<SearchHit>> find_text_hits(const TextFindRequest& request) {
  if (auto valid = validate_text_find_request(request.query, request.limit, request.limits);
      !valid) {
    return std::unexpected(valid.error());
  }
  const std::vector<std::string> placeholder = {"_"};
  auto label_key = canonical_text_key(request.label, std::span<const std::string>(placeholder));
  if (!label_key) return std::unexpected(label_key.error());
  const std::string label = label_key->label;

  bool first_attempt = true;
  auto another_attempt = [&]() -> SearchResult<void> {
    if (!first_attempt) return search_fail(E::concurrent_mutation());
    first_attempt = false;
    return {};
  };
  for (;;) {
    auto before = snapshot(request);
    if (!before) return std::unexpected(before.error());
    auto observed = before;
    auto names = find_observed_text_properties(request.cache, request.graph_dir, request.label_id,
                                               *before, request.limits);
    if (!names) {
      // Only the names are wanted: the values stay where they are.
      auto rows = text_source_properties(request.graph_dir, request.label_id, request.limits,
                                         request.check ? &request.check : nullptr);
      if (!rows) return std::unexpected(rows.error());
      observed = snapshot(request);
      if (!observed) return std::unexpected(observed.error());
      if (*observed != *before) {
        if (auto again = another_attempt(); !again) return std::unexpected(again.error());
        continue;
      }
      names = std::move(rows->properties);
      keep_observed_text_properties(request.cache, request.graph_dir, request.label_id, *observed,
                                    request.limits, *names);
    }
    if (names->empty()) return std::vector<SearchHit>();
    auto key = canonical_text_key(label, std::span<const std::string>(*names));
    if (!key) return std::unexpected(key.error());
    std::filesystem::path searched;
    auto attempt = query_text_index(request, *key, *observed, first_attempt, searched);
    if (attempt) {
      if (auto* hits = std::get_if<std::vector<SearchHit>>(&*attempt)) return std::move(*hits);
    } else if (attempt.error().kind() != E::Kind::kCorruptDerivedIndex) {
      return std::unexpected(attempt.error());
    } else if (!first_attempt) {
      return search_fail(
          last_attempt_corruption(request, *key, *observed, searched, attempt.error()));
    }
    if (auto again = another_attempt(); !again) return std::unexpected(again.error());
  }
}

}  // namespace kw::storage
