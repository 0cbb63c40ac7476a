// The alias catalog as transactions under embeddings/.catalog.lock, and the enumeration of the
// verified lineages under embeddings/spaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/sha256.h"
#include "storage/embeddings/embedding_lock.h"
#include "storage/embeddings/generation_verification.h"
#include "storage/records/embedding_catalog.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

struct CatalogLimits {
  EmbeddingCatalogLimits catalog;
  WriterLockWait wait;
};

SearchResult<EmbeddingCatalog> read_embedding_catalog_checked(const std::filesystem::path& root,
                                                              const CatalogLimits& limits);
SearchResult<EmbeddingCatalog> bind_catalog_alias(const std::filesystem::path& root,
                                                  std::string_view name,
                                                  const Sha256Digest& compatibility_id,
                                                  bool replace, const CatalogLimits& limits);
SearchResult<bool> remove_catalog_alias(const std::filesystem::path& root, std::string_view name,
                                        const CatalogLimits& limits);
SearchResult<EmbeddingCatalog> set_catalog_default(const std::filesystem::path& root,
                                                   std::optional<std::string_view> name,
                                                   const CatalogLimits& limits);
SearchResult<uint64_t> remove_lineage_aliases(const std::filesystem::path& root,
                                              const Sha256Digest& compatibility_id,
                                              const CatalogLimits& limits);

struct EmbeddingSpaceLineage {
  EmbeddingCompatibilityDescriptor descriptor;
  std::optional<VerifiedEmbeddingGeneration> active;
  Sha256Digest compatibility_id{};
};

struct EmbeddingSpaceEnumeration {
  std::vector<EmbeddingSpaceLineage> lineages;  // by compatibility id
  // Lineages whose deletion marker exists (their directory may be gone already).
  std::set<Sha256Digest> deleting;
};

struct SpaceDiscoveryLimits {
  EmbeddingArtifactLimits artifacts;
  EmbeddingDiscoveryLimits discovery;
};

SearchResult<EmbeddingSpaceEnumeration> enumerate_embedding_spaces(
    const std::filesystem::path& root, const SpaceDiscoveryLimits& limits);

}  // namespace kw::storage
