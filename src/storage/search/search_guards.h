// The checks at the entrance of search: how many results a vector search may return, whether a
// stored vector index serves the key asked for, the refusal of a substantially stale embedding
// space, and the text selector key of a label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"
#include "storage/search/search_key.h"
#include "storage/search/search_manifest.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage {

// Greater than zero and at most the `search_results` bound.
SearchResult<void> check_search_limit(uint64_t limit, const VectorLimits& limits);

// Every mismatch, a missing dimension or an unfinished index included, is one corrupt-data
// failure at `path`; the requested dimension is not compared here.
SearchResult<void> check_vector_manifest_key(const std::filesystem::path& path,
                                             const SearchIndexManifest& manifest,
                                             const SearchArtifactKey& key);

// A refresh-required decision is Stale naming its reason; a forced stale one passes, since the
// caller asked for it.
SearchResult<void> refuse_substantially_stale(const EmbeddingFreshnessDecision& decision);

// The canonical text key of `label` and the names: trimmed, sorted, once each, at least one.
SearchResult<SearchArtifactKey> text_selector_for_label(
    std::string_view label, std::span<const std::string> property_names);

// The label's own failures as a selector text, checked with the placeholder property "_".
SearchResult<void> check_search_selector_label(std::string_view label);

}  // namespace kw::storage
