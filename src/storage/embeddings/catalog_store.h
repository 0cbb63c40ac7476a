// The alias catalog as transactions under embeddings/.catalog.lock, and the enumeration of the
// verified lineages under embeddings/spaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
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

// The commit point of a catalog change, run under the catalog lock once the change is known to
// change something and before catalog.json is replaced: its failure leaves the file as it was.
using CatalogCommit = std::function<SearchResult<void>()>;

SearchResult<EmbeddingCatalog> bind_catalog_alias(const std::filesystem::path& root,
                                                  std::string_view name,
                                                  const Sha256Digest& compatibility_id,
                                                  bool replace, const CatalogLimits& limits,
                                                  const CatalogCommit& commit = {});
SearchResult<bool> remove_catalog_alias(const std::filesystem::path& root, std::string_view name,
                                        const CatalogLimits& limits,
                                        const CatalogCommit& commit = {});
SearchResult<EmbeddingCatalog> set_catalog_default(const std::filesystem::path& root,
                                                   std::optional<std::string_view> name,
                                                   const CatalogLimits& limits,
                                                   const CatalogCommit& commit = {});
SearchResult<uint64_t> remove_lineage_aliases(const std::filesystem::path& root,
                                              const Sha256Digest& compatibility_id,
                                              const CatalogLimits& limits);

struct EmbeddingSpaceLineage {
  EmbeddingCompatibilityDescriptor descriptor;
  std::optional<VerifiedEmbeddingGeneration> active;
  Sha256Digest compatibility_id{};
};

struct EmbeddingSpaceEnumeration {
  // By compatibility id; shared with what earlier reads kept, and never changed.
  std::vector<std::shared_ptr<const EmbeddingSpaceLineage>> lineages;
  // Lineages whose deletion marker exists (their directory may be gone already).
  std::set<Sha256Digest> deleting;
};

struct SpaceDiscoveryLimits {
  EmbeddingArtifactLimits artifacts;
  EmbeddingDiscoveryLimits discovery;
};

SearchResult<EmbeddingSpaceEnumeration> enumerate_embedding_spaces(
    const std::filesystem::path& root, const SpaceDiscoveryLimits& limits);

// The identities of the space directories under embeddings/spaces whose deletion is not under
// way, read from the directory listing alone (no space's files are opened); empty when the
// listing cannot be read.
std::vector<Sha256Digest> count_embedding_space_dirs(const std::filesystem::path& root);

// One space read as the enumeration reads it, and nothing else under embeddings/spaces.
struct EmbeddingSpaceLookup {
  enum class State : uint8_t {
    kAbsent,       // no space directory
    kDeleting,     // its deletion marker exists
    kUndescribed,  // a directory without space.json
    kListed,
  };
  State state = State::kAbsent;
  std::filesystem::path space_dir;
  std::optional<EmbeddingSpaceLineage> lineage;  // when listed
};
SearchResult<EmbeddingSpaceLookup> read_embedding_space(const std::filesystem::path& root,
                                                        const Sha256Digest& compatibility_id,
                                                        const SpaceDiscoveryLimits& limits);

}  // namespace kw::storage
