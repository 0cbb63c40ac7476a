// What the alias catalog needs of the file system: its directory, the published lineage a new
// alias must name, and the lookups over a loaded catalog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/records/embedding_catalog.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

std::filesystem::path embedding_catalog_path(const std::filesystem::path& root);
SearchResult<void> embedding_catalog_limits(const EmbeddingCatalogLimits& limits);
// A missing catalog reads as the empty one.
SearchResult<EmbeddingCatalog> read_embedding_catalog(const std::filesystem::path& path,
                                                      const EmbeddingCatalogLimits& limits);

// Creates embeddings/ with its parents, or checks that it is a real directory.
SearchResult<void> ensure_embedding_catalog_dir(const std::filesystem::path& dir);
// The identity has embeddings/spaces/<id>/space.json and no deletion marker.
SearchResult<void> check_published_lineage(const std::filesystem::path& root,
                                           const Sha256Digest& compatibility_id);
SearchResult<void> ensure_regular_file(const std::filesystem::path& path);

struct CatalogBind {
  std::string name;
  Sha256Digest compatibility_id{};
  bool replace = false;
};
struct CatalogRemove {
  std::string name;
};
struct CatalogSetDefault {
  std::optional<std::string> name;  // absent clears the default
};
using CatalogMutation = std::variant<CatalogBind, CatalogRemove, CatalogSetDefault>;
// Whether the catalog changed; a failure leaves it as it was.
SearchResult<bool> apply_catalog_mutation(EmbeddingCatalog& catalog,
                                          const CatalogMutation& mutation,
                                          const EmbeddingCatalogLimits& limits);

std::optional<std::pair<std::string, Sha256Digest>> default_catalog_entry(
    const EmbeddingCatalog& catalog);
// Exact lookup of an already normalized name.
std::optional<Sha256Digest> find_catalog_entry(const EmbeddingCatalog& catalog,
                                               std::string_view name);
std::vector<std::pair<std::string, Sha256Digest>> catalog_entries(const EmbeddingCatalog& catalog);

}  // namespace kw::storage
