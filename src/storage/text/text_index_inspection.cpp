/*
 * Decides whether the published text index of a label still matches its source, and reports the
 * result as a state with a reason. The inspection takes a source snapshot, settles the property
 * selection from the cache or by reading the source rows, and builds the artifact key from it. Key
 * and snapshot then go to the classifier, which compares them with the published manifest. An
 * index that is absent, stale or incompatible is a normal report; read failures and a source that
 * keeps changing come back as errors.
 */
#include "storage/text/text_index_inspection.h"

#include "contract/unicode_text.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_format.h"
#include "storage/text/text_rows.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

// Gives nothing for a name that is not valid UTF-8, so the report leaves the generation out
// instead of carrying raw bytes.
std::optional<std::string> utf8_name(const std::filesystem::path& dir) {
  std::string name = dir.filename().string();
  if (!decode_utf8(name)) return std::nullopt;
  return name;
}

// The report when no property is selected for indexing.
TextIndexReport no_text_properties(const SearchSourceIdentity& source) {
  TextIndexReport report;
  report.source_generation = source.generation;
  report.source_fingerprint = source.fingerprint;
  report.state = "missing";
  report.reason = "no_text_properties";
  return report;
}

}  // namespace

SearchResult<TextIndexReport> classify_current_text_artifact(const std::filesystem::path& search_root,
                                                             const SearchArtifactKey& key,
                                                             const SearchSourceIdentity& snapshot,
                                                             DecodedFileCache* cache) {
  TextIndexReport report;
  report.properties = key.properties;
  report.source_generation = snapshot.generation;
  report.source_fingerprint = snapshot.fingerprint;
  auto loaded = load_search_publication_at(search_artifact_dir(search_root, key), cache);
  if (!loaded) {
    const auto& error = loaded.error();
    // Both this error and the empty result handled further down mean "not_built"; only the way the
    // loader tells it differs.
    if (error.kind() == E::Kind::kMissing) {
      report.state = "missing";
      report.reason = "not_built";
      return report;
    }
    if (error.kind() == E::Kind::kIncompatibleManifest) {
      report.state = "incompatible";
      report.reason = "manifest_version";
      const auto& path = error.path();
      // The error may point at the manifest or at its directory: "v1/manifest.json" and "v1" both
      // give "v1".
      report.artifact_generation =
          utf8_name(path.filename() == "manifest.json" ? path.parent_path() : path);
      return report;
    }
    // Any other load failure says nothing about the index's state, so it stays an error.
    return std::unexpected(error);
  }
  if (!*loaded) {
    report.state = "missing";
    report.reason = "not_built";
    return report;
  }
  const auto& current = **loaded;
  const auto& manifest = current.manifest;
  // Filled before the checks, so every verdict below also tells which artifact it judged.
  report.artifact_generation = utf8_name(current.version_dir);
  report.artifact_source_generation = manifest.source_generation;
  report.artifact_source_fingerprint = manifest.source_fingerprint;
  auto verdict = [&](std::string state, std::optional<std::string> reason) {
    report.state = std::move(state);
    report.reason = std::move(reason);
    return report;
  };
  // Compatibility is settled before freshness: an index with another backend version and an older
  // source generation reports "incompatible", not "stale". The property lists must match in order
  // too, and a manifest without a list never matches.
  if (manifest.index_kind != SearchIndexKind::kText || manifest.label != key.label ||
      manifest.properties != std::optional<std::vector<std::string>>(key.properties)) {
    return verdict("incompatible", "artifact_selector");
  }
  if (manifest.backend_version != kTextBackendVersion) return verdict("incompatible", "backend_version");
  if (manifest.contract_version != kTextContractVersion) {
    return verdict("incompatible", "contract_version");
  }
  if (manifest.source_generation != snapshot.generation) {
    return verdict("stale", "source_generation_changed");
  }
  // Reached only with equal generations, so a source whose content identity differs under the same
  // number still counts as stale.
  if (manifest.source_fingerprint != snapshot.fingerprint) {
    return verdict("stale", "source_fingerprint_changed");
  }
  return verdict("current", std::nullopt);
}

SearchResult<TextIndexReport> inspect_text_index_state(const TextInspectionRequest& request) {
  // Only a source that changed during the row read leads to a second pass; a change in that pass
  // too ends in an error, so the loop is bounded.
  for (int attempt = 1;; ++attempt) {
    auto s1 = snapshot_search_source(request.graph_dir, request.limits.text_source_bytes,
                                     request.cache);
    if (!s1) return std::unexpected(s1.error());
    // An empty explicit list selects nothing to index; nothing of the label is read.
    if (request.properties && request.properties->empty()) {
      return no_text_properties(*s1);
    }
    std::optional<std::vector<std::string>> observed_names;
    if (!request.properties) {
      // A cache hit for this snapshot avoids reading the rows. For an explicit list the cache only
      // confirms the selection, and the request supplies the names.
      observed_names = find_observed_text_properties(request.cache, request.graph_dir,
                                                     request.label_id, *s1, request.limits);
    } else if (find_observed_text_selection(request.cache, request.graph_dir, request.label_id,
                                            *s1, request.limits, *request.properties)) {
      observed_names = *request.properties;
    }
    // On a cache hit no second snapshot is taken, and the code below works with the first.
    auto s2 = s1;
    if (!observed_names) {
      const std::vector<std::string> none;
      auto rows = text_source_rows(request.graph_dir, request.label_id,
                                   request.properties ? *request.properties : none, request.limits);
      if (!rows) return std::unexpected(rows.error());
      if (request.properties) {
        if (auto observed = require_observed_text_properties(rows->properties, rows->documents);
            !observed) {
          return std::unexpected(observed.error());
        }
      }
      s2 = snapshot_search_source(request.graph_dir, request.limits.text_source_bytes,
                                  request.cache);
      if (!s2) return std::unexpected(s2.error());
      // Rows read between two differing snapshots may mix two source states, so they are dropped.
      // Results enter the cache only after this check, otherwise they could be kept under an
      // identity they do not belong to.
      if (*s2 != *s1) {
        if (attempt == 2) return search_fail(E::concurrent_mutation());
        continue;
      }
      if (!request.properties) {
        keep_observed_text_properties(request.cache, request.graph_dir, request.label_id, *s2,
                                      request.limits, rows->properties);
      } else {
        keep_observed_text_selection(request.cache, request.graph_dir, request.label_id, *s2,
                                     request.limits, *request.properties);
      }
      observed_names = std::move(rows->properties);
    }
    const std::vector<std::string>& selection =
        request.properties ? *request.properties : *observed_names;
    // An explicit empty list has already returned, so this is a label in which no property was
    // found to index.
    if (selection.empty()) {
      return no_text_properties(*s2);
    }
    auto key = canonical_text_key(request.label, std::span<const std::string>(selection));
    if (!key) return std::unexpected(key.error());
    return classify_current_text_artifact(request.search_root, *key, *s2, request.cache);
  }
}

}  // namespace kw::storage
