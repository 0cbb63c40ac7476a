#include "api/embeddings/embedding_spaces.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/write/graph_publication.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/records/embedding_text.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

namespace {

template <typename T>
Result<T> from_search(storage::SearchResult<T> r) {
  if (!r) return fail(storage::search_storage_error_to_api(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return std::move(*r);
  }
}

struct CatalogView {
  storage::EmbeddingCatalog catalog;
  storage::EmbeddingSpaceEnumeration spaces;
  std::vector<EmbeddingSpaceDescription> descriptions;
};

Result<CatalogView> read_catalog_view(const KnotWright& engine) {
  const auto root = embedding_root(engine);
  CatalogView view;
  KW_ASSIGN_OR_RETURN(view.catalog, from_search(storage::read_embedding_catalog_checked(
                                        root, engine_catalog_limits())));
  KW_ASSIGN_OR_RETURN(view.spaces, from_search(storage::enumerate_embedding_spaces(
                                       root, engine_discovery_limits())));
  KW_ASSIGN_OR_RETURN(view.descriptions, resolve_embedding_alias(view.catalog, view.spaces));
  return view;
}

Result<std::string> display_name(std::string_view name) {
  return from_search(storage::validate_embedding_display_name(name));
}

Result<Sha256Digest> parse_identity(std::string_view text) {
  auto digest = parse_digest_hex(text);
  if (!digest || !is_digest_hex(text)) {
    return fail(storage::search_storage_error_to_api(storage::SearchStorageError::invalid_selector(
        "embedding digest", "must be exactly 64 lowercase hexadecimal digits")));
  }
  return *digest;
}

// Catalog changes become a new project generation, so a checkpoint or another engine sees the
// project as it was when the alias moved.
Status publish_catalog_change(const KnotWright& engine) { return publish_graph_workspace(engine); }

}  // namespace

std::filesystem::path embedding_root(const KnotWright& engine) {
  if (engine.path) return *engine.path;
  return engine.in_memory_root->path();
}

storage::CatalogLimits engine_catalog_limits() { return storage::CatalogLimits{}; }

storage::SpaceDiscoveryLimits engine_discovery_limits() { return storage::SpaceDiscoveryLimits{}; }

Result<std::vector<EmbeddingSpaceDescription>> resolve_embedding_alias(
    const storage::EmbeddingCatalog& catalog, const storage::EmbeddingSpaceEnumeration& spaces) {
  std::map<Sha256Digest, std::vector<std::string>> aliases;
  for (const auto& lineage : spaces.lineages) aliases[lineage.compatibility_id];
  for (const auto& [name, id] : catalog.spaces) {
    const auto it = aliases.find(id);
    if (it == aliases.end()) {
      // An interrupted deletion leaves its marker until it is run again; its aliases are
      // already on their way out and must not hide every other space.
      if (spaces.deleting.contains(id)) continue;
      return fail(
          KwError::storage("embedding alias targets an undiscoverable compatibility identity"));
    }
    it->second.push_back(name);
  }
  std::optional<std::pair<std::string, Sha256Digest>> fallback;
  if (catalog.default_name) {
    const auto it = catalog.spaces.find(*catalog.default_name);
    if (it != catalog.spaces.end()) fallback = *it;
  }
  std::vector<EmbeddingSpaceDescription> out;
  out.reserve(spaces.lineages.size());
  for (const auto& lineage : spaces.lineages) {
    EmbeddingSpaceDescription d;
    d.compatibility_id = digest_hex(lineage.compatibility_id);
    d.aliases = aliases[lineage.compatibility_id];
    if (fallback && fallback->second == lineage.compatibility_id) d.default_alias = fallback->first;
    d.descriptor = lineage.descriptor;
    if (lineage.active) d.active = lineage.active->manifest;
    out.push_back(std::move(d));
  }
  return out;
}

Result<EmbeddingSpaceDescription> bind_embedding_alias(
    const std::vector<EmbeddingSpaceDescription>& spaces, std::string_view alias) {
  KW_ASSIGN_OR_RETURN(const std::string name, display_name(alias));
  for (const auto& space : spaces) {
    if (std::binary_search(space.aliases.begin(), space.aliases.end(), name)) return space;
  }
  return fail(KwError::validation("embedding alias is not configured"));
}

Result<std::vector<EmbeddingSpaceDescription>> list_embedding_space_lineages(
    const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto view, read_catalog_view(engine));
  return std::move(view.descriptions);
}

Result<ResolvedEmbeddingSpace> resolve_embedding_space(const KnotWright& engine,
                                                       const std::optional<std::string>& name) {
  KW_ASSIGN_OR_RETURN(auto view, read_catalog_view(engine));
  std::string alias;
  if (name) {
    KW_ASSIGN_OR_RETURN(alias, display_name(*name));
  } else {
    if (!view.catalog.default_name ||
        view.spaces.deleting.contains(view.catalog.spaces.at(*view.catalog.default_name))) {
      return fail(KwError::validation("default embedding space is not configured"));
    }
    alias = *view.catalog.default_name;
  }
  KW_ASSIGN_OR_RETURN(auto description, bind_embedding_alias(view.descriptions, alias));
  KW_ASSIGN_OR_RETURN(const Sha256Digest id, parse_identity(description.compatibility_id));
  for (auto& lineage : view.spaces.lineages) {
    if (lineage.compatibility_id == id) {
      return ResolvedEmbeddingSpace{alias, id, std::move(description), std::move(lineage)};
    }
  }
  return fail(storage::search_storage_error_to_api(storage::SearchStorageError::missing(
      storage::space_dir_for_compatibility(embedding_root(engine), id) / "space.json")));
}

Result<EmbeddingSpaceDescription> embedding_space(const KnotWright& engine,
                                                  const std::optional<std::string>& name) {
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, name));
  return std::move(resolved.description);
}

Result<EmbeddingSpaceDescription> resolve_published_embedding_space(const KnotWright& engine,
                                                                    std::string_view name,
                                                                    std::string_view identity,
                                                                    bool replace) {
  KW_ASSIGN_OR_RETURN(const Sha256Digest id, parse_identity(identity));
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto spaces, from_search(storage::enumerate_embedding_spaces(
                                             root, engine_discovery_limits())));
  const bool published =
      std::any_of(spaces.lineages.begin(), spaces.lineages.end(),
                  [&](const storage::EmbeddingSpaceLineage& l) { return l.compatibility_id == id; });
  if (!published) return fail(KwError::validation("embedding compatibility identity is not published"));
  KW_ASSIGN_OR_RETURN(const std::string alias, display_name(name));
  KW_ASSIGN_OR_RETURN(const auto before, from_search(storage::read_embedding_catalog_checked(
                                             root, engine_catalog_limits())));
  KW_ASSIGN_OR_RETURN(const auto after, from_search(storage::bind_catalog_alias(
                                            root, alias, id, replace, engine_catalog_limits())));
  KW_ASSIGN_OR_RETURN(auto view, read_catalog_view(engine));
  KW_ASSIGN_OR_RETURN(auto description, bind_embedding_alias(view.descriptions, alias));
  if (!(before == after)) KW_TRY(publish_catalog_change(engine));
  return description;
}

Result<std::optional<EmbeddingSpaceDescription>> set_default_embedding_space(
    const KnotWright& engine, const std::optional<std::string>& name) {
  const auto root = embedding_root(engine);
  std::optional<std::string> alias;
  if (name) {
    KW_ASSIGN_OR_RETURN(alias, display_name(*name));
  }
  KW_ASSIGN_OR_RETURN(const auto before, from_search(storage::read_embedding_catalog_checked(
                                             root, engine_catalog_limits())));
  KW_ASSIGN_OR_RETURN(
      const auto after,
      from_search(storage::set_catalog_default(
          root, alias ? std::optional<std::string_view>(*alias) : std::nullopt,
          engine_catalog_limits())));
  if (!(before == after)) KW_TRY(publish_catalog_change(engine));
  if (!alias) return std::optional<EmbeddingSpaceDescription>();
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, alias));
  return std::optional<EmbeddingSpaceDescription>(std::move(resolved.description));
}

Result<bool> remove_embedding_space_alias(const KnotWright& engine, std::string_view name) {
  KW_ASSIGN_OR_RETURN(const std::string alias, display_name(name));
  KW_ASSIGN_OR_RETURN(const bool removed,
                      from_search(storage::remove_catalog_alias(embedding_root(engine), alias,
                                                                engine_catalog_limits())));
  if (removed) KW_TRY(publish_catalog_change(engine));
  return removed;
}

Result<bool> delete_embedding_space(const KnotWright& engine,
                                    const std::optional<std::string>& name) {
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto catalog, from_search(storage::read_embedding_catalog_checked(
                                              root, engine_catalog_limits())));
  std::optional<Sha256Digest> id;
  if (name) {
    KW_ASSIGN_OR_RETURN(const std::string alias, display_name(*name));
    id = storage::find_catalog_entry(catalog, alias);
  } else if (auto d = storage::default_catalog_entry(catalog)) {
    id = d->second;
  }
  if (!id) return false;
  const auto limits = engine_catalog_limits();
  KW_ASSIGN_OR_RETURN(const bool deleted, from_search(storage::delete_embedding_lineage(
                                              root, *id, limits, limits.wait)));
  if (deleted) KW_TRY(publish_catalog_change(engine));
  return deleted;
}

Status check_embedding_alias_target(const KnotWright& engine, std::string_view name,
                                    const Sha256Digest& identity, bool replace) {
  if (replace) return ok();
  KW_ASSIGN_OR_RETURN(const auto spaces, list_embedding_space_lineages(engine));
  const std::string text = digest_hex(identity);
  for (const auto& space : spaces) {
    for (const auto& alias : space.aliases) {
      if (alias == name && space.compatibility_id != text) {
        return fail(KwError::validation(
            "embedding alias already targets another compatibility identity; explicit "
            "replacement is required"));
      }
    }
  }
  return ok();
}

}  // namespace kw::api
