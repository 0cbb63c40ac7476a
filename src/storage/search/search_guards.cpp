/*
 * Checks that return an error instead of letting a search go on: the result limit, the match
 * between a vector manifest and the requested key, the freshness of an embedding space, and the
 * label of a selector. They hold no state and do not call for a fixed order among themselves.
 */
#include "storage/search/search_guards.h"

#include <vector>

namespace kw::storage {

namespace {
using E = SearchStorageError;
}  // namespace

SearchResult<void> check_search_limit(uint64_t limit, const VectorLimits& limits) {
  if (limit == 0) return search_fail(E::invalid_selector("limit", "must be greater than zero"));
  if (limit > limits.search_results) {
    return search_fail(E::resource_exhausted("search_results", limits.search_results));
  }
  return {};
}

// Both versions must equal the constants of this build, so vectors written under another version
// are refused. A manifest that lists properties, lacks a dimension or is not completed fails too;
// the dimension's value is not compared here.
SearchResult<void> check_vector_manifest_key(const std::filesystem::path& path,
                                             const SearchIndexManifest& manifest,
                                             const SearchArtifactKey& key) {
  const bool matches = manifest.index_kind == key.kind && manifest.label == key.label &&
                       manifest.space == key.space && !manifest.properties.has_value() &&
                       manifest.backend_version == kVectorBackendVersion &&
                       manifest.contract_version == kVectorContractVersion &&
                       manifest.dimension.has_value() && manifest.completed;
  if (!matches) {
    return search_fail(E::corrupt_primary_vectors(
        path, "vector manifest does not match the requested backend key"));
  }
  return {};
}

SearchResult<void> refuse_substantially_stale(const EmbeddingFreshnessDecision& decision) {
  // Only this kind stops the search; every other decision passes.
  if (decision.kind != EmbeddingFreshnessDecision::Kind::kRefreshRequired) return {};
  std::string reason = "embedding space is substantially stale: ";
  if (decision.reason) reason += embedding_stale_reason_name(*decision.reason);
  return search_fail(E::stale(std::move(reason)));
}

SearchResult<SearchArtifactKey> text_selector_for_label(
    std::string_view label, std::span<const std::string> property_names) {
  return canonical_text_key(label, property_names);
}

SearchResult<void> check_search_selector_label(std::string_view label) {
  // Building a text key takes property names as well, so a fixed one stands in and the result
  // depends on the label alone. The key is then dropped.
  const std::vector<std::string> placeholder = {"_"};
  auto key = text_selector_for_label(label, placeholder);
  if (!key) return std::unexpected(key.error());
  return {};
}

}  // namespace kw::storage
