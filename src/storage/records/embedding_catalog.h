// embeddings/catalog.json: display names (aliases) of embedding spaces and the default space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct EmbeddingCatalogLimits {
  uint64_t max_bytes = 65'536;
  uint64_t max_entries = 1'024;
};

struct EmbeddingCatalog {
  std::optional<std::string> default_name;  // a key of `spaces` when set
  std::map<std::string, Sha256Digest> spaces;  // display name (NFC) to compatibility id

  bool operator==(const EmbeddingCatalog&) const = default;
};

// Compact canonical bytes, no final line feed.
SearchResult<std::string> encode_embedding_catalog(const EmbeddingCatalog& catalog,
                                                   const EmbeddingCatalogLimits& limits);
// Nothing when the file does not exist.
SearchResult<std::optional<EmbeddingCatalog>> load_embedding_catalog(
    const std::filesystem::path& path, const EmbeddingCatalogLimits& limits);
// The loader's checks over bytes already read.
SearchResult<EmbeddingCatalog> parse_embedding_catalog(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const EmbeddingCatalogLimits& limits);
SearchResult<void> write_embedding_catalog(const std::filesystem::path& path,
                                           const EmbeddingCatalog& catalog,
                                           const EmbeddingCatalogLimits& limits);

// Each returns whether the catalog changed.
// With `replace`, a name bound to another identity is rebound, even in a full catalog.
SearchResult<bool> bind_display_name(EmbeddingCatalog& catalog, std::string_view name,
                                     const Sha256Digest& compatibility_id,
                                     const EmbeddingCatalogLimits& limits, bool replace = false);
SearchResult<bool> remove_display_name(EmbeddingCatalog& catalog, std::string_view name);
SearchResult<bool> set_default_space(EmbeddingCatalog& catalog,
                                     std::optional<std::string_view> name);

}  // namespace kw::storage
