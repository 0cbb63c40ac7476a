// manifest.json of a published search version: what the version was built from, and the check
// that tells whether it still serves a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_key.h"

namespace kw::storage {

inline constexpr uint64_t kSearchManifestBytes = 65'536;
inline constexpr uint32_t kSearchManifestVersion = 1;

// What a build read: its fingerprint text and the workspace's search generation.
struct SearchSourceIdentity {
  std::string fingerprint;
  uint64_t generation = 0;
  bool operator==(const SearchSourceIdentity&) const = default;
};

struct SearchIndexManifest {
  uint32_t manifest_version = kSearchManifestVersion;
  SearchIndexKind index_kind = SearchIndexKind::kText;
  std::string backend_version;
  std::string label;
  std::optional<std::vector<std::string>> properties;  // text manifests
  std::optional<std::string> space;                    // vector manifests
  std::optional<uint32_t> dimension;                   // vector manifests, non-zero
  uint64_t source_generation = 0;
  std::string source_fingerprint;
  std::string contract_version;
  bool completed = false;
  bool operator==(const SearchIndexManifest&) const = default;

  SearchArtifactKey key() const;
};

// `key` must be canonical already.
SearchResult<SearchIndexManifest> validate_search_manifest(const SearchArtifactKey& key,
                                                           std::string_view backend_version,
                                                           std::string_view contract_version,
                                                           std::optional<uint32_t> dimension,
                                                           const SearchSourceIdentity& source,
                                                           bool completed);
// Compact, members in ascending byte order of their keys.
SearchResult<std::string> encode_search_manifest(const SearchIndexManifest& manifest);
// Accepts any layout and ignores members it does not know; `path` labels errors.
SearchResult<SearchIndexManifest> decode_search_manifest(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Stale with the first difference between what was published and what is asked for now.
SearchResult<void> check_search_freshness(const SearchIndexManifest& published,
                                          const SearchArtifactKey& key,
                                          std::string_view backend_version,
                                          std::string_view contract_version,
                                          std::optional<uint32_t> dimension,
                                          const SearchSourceIdentity& current);

}  // namespace kw::storage
