// The alias layer of the embedding store as engine operations: listing the verified lineages
// with their aliases, resolving an alias (or the default) to one space, binding, removing,
// choosing the default and deleting a lineage.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "storage/embeddings/catalog_store.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/records/embedding_generation_manifest.h"

namespace kw::api {

struct EmbeddingSpaceDescription {
  std::string compatibility_id;  // 64 lower-case hex digits
  std::vector<std::string> aliases;  // ascending bytewise
  std::optional<std::string> default_alias;
  storage::EmbeddingCompatibilityDescriptor descriptor;
  std::optional<storage::EmbeddingGenerationManifest> active;
};

struct ResolvedEmbeddingSpace {
  std::string alias;
  Sha256Digest compatibility_id{};
  EmbeddingSpaceDescription description;
  storage::EmbeddingSpaceLineage lineage;
};

// The directory holding "embeddings": the project directory, or the in-memory engine's own.
std::filesystem::path embedding_root(const KnotWright& engine);

storage::CatalogLimits engine_catalog_limits();
storage::SpaceDiscoveryLimits engine_discovery_limits();

// One description per lineage, in the enumeration's order. A catalog entry naming no listed
// lineage (one being deleted, or a space that lost its files) is passed over.
Result<std::vector<EmbeddingSpaceDescription>> resolve_embedding_alias(
    const storage::EmbeddingCatalog& catalog, const storage::EmbeddingSpaceEnumeration& spaces);

Result<std::vector<EmbeddingSpaceDescription>> list_embedding_space_lineages(
    const KnotWright& engine);

// A listed space with its names, its lineage shared with the listing rather than copied.
struct ListedEmbeddingSpace {
  std::vector<std::string> aliases;  // ascending bytewise
  std::optional<std::string> default_alias;
  std::shared_ptr<const storage::EmbeddingSpaceLineage> lineage;
};
// The spaces list_embedding_space_lineages describes, in its order.
std::vector<ListedEmbeddingSpace> name_listed_spaces(const storage::EmbeddingCatalog& catalog,
                                                     const storage::EmbeddingSpaceEnumeration& spaces);
Result<std::vector<ListedEmbeddingSpace>> list_embedding_spaces(const KnotWright& engine);
// The space an alias (or the default) names, reading no other space.
Result<ResolvedEmbeddingSpace> resolve_embedding_space(const KnotWright& engine,
                                                       const std::optional<std::string>& name);
Result<EmbeddingSpaceDescription> embedding_space(const KnotWright& engine,
                                                  const std::optional<std::string>& name);
Result<EmbeddingSpaceDescription> resolve_published_embedding_space(const KnotWright& engine,
                                                                    std::string_view name,
                                                                    std::string_view identity,
                                                                    bool replace);
Result<std::optional<EmbeddingSpaceDescription>> set_default_embedding_space(
    const KnotWright& engine, const std::optional<std::string>& name);
Result<bool> remove_embedding_space_alias(const KnotWright& engine, std::string_view name);
Result<bool> delete_embedding_space(const KnotWright& engine,
                                    const std::optional<std::string>& name);

// The commit of a publication into the space `identity` that binds `name` to it. Where the alias
// moves, the project generation is published under the catalog lock, the pending activation
// recorded and catalog.json written: the generation is made active only after that commit. A
// refused project publication leaves its error in `refused`. `check` is the call's cancellation,
// looked at up to the commit point.
storage::PublicationCommit alias_binding_commit(const KnotWright& engine, std::string name,
                                                const Sha256Digest& identity, bool replace,
                                                storage::EmbeddingCheck check,
                                                std::optional<KwError>& refused);

// Refuses to move an alias that names another lineage unless `replace` is set.
Status check_embedding_alias_target(const KnotWright& engine, std::string_view name,
                                    const Sha256Digest& identity, bool replace);

// Binding `name` to `identity` publishes a project generation unless the alias already names it:
// refused, as that publication would be, before a space's files are written for it.
Status check_catalog_change_publishable(const KnotWright& engine, std::string_view name,
                                        const Sha256Digest& identity);

}  // namespace kw::api
