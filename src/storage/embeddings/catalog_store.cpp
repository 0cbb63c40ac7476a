#include "storage/embeddings/catalog_store.h"

#include <algorithm>

#include "contract/unicode_text.h"
#include "storage/project/file_io.h"
#include "storage/records/embedding_text.h"
#include "storage/search/build_tree.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

// One read-modify-write of catalog.json under the catalog lock; `change` reports whether the
// catalog changed, and only then is the file replaced.
template <typename Change>
SearchResult<EmbeddingCatalog> catalog_transaction(const fs::path& root,
                                                   const CatalogLimits& limits, Change&& change) {
  if (auto l = embedding_catalog_limits(limits.catalog); !l) return std::unexpected(l.error());
  const fs::path dir = root / "embeddings";
  if (auto d = ensure_embedding_catalog_dir(dir); !d) return std::unexpected(d.error());
  auto lock = acquire_embedding_lock(dir / ".catalog.lock", limits.wait,
                                     lock_timeout_text(limits.wait));
  if (!lock) return std::unexpected(lock.error());
  auto catalog = read_embedding_catalog(embedding_catalog_path(root), limits.catalog);
  if (!catalog) return std::unexpected(catalog.error());
  auto changed = change(*catalog);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto w = write_embedding_catalog(embedding_catalog_path(root), *catalog, limits.catalog);
        !w) {
      return std::unexpected(w.error());
    }
  }
  return std::move(*catalog);
}

SearchResult<void> owned_dir(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st) return search_fail(search_io_failure("inspect embedding directory", path, st.error()));
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(E::corrupt_primary_vectors(path, "expected an owned directory"));
  }
  return {};
}

}  // namespace

SearchResult<EmbeddingCatalog> read_embedding_catalog_checked(const fs::path& root,
                                                              const CatalogLimits& limits) {
  if (auto l = embedding_catalog_limits(limits.catalog); !l) return std::unexpected(l.error());
  return read_embedding_catalog(embedding_catalog_path(root), limits.catalog);
}

SearchResult<EmbeddingCatalog> bind_catalog_alias(const fs::path& root, std::string_view name,
                                                  const Sha256Digest& compatibility_id,
                                                  bool replace, const CatalogLimits& limits) {
  return catalog_transaction(root, limits, [&](EmbeddingCatalog& c) -> SearchResult<bool> {
    if (auto p = check_published_lineage(root, compatibility_id); !p) {
      return std::unexpected(p.error());
    }
    return apply_catalog_mutation(
        c, CatalogBind{std::string(name), compatibility_id, replace}, limits.catalog);
  });
}

SearchResult<bool> remove_catalog_alias(const fs::path& root, std::string_view name,
                                        const CatalogLimits& limits) {
  bool removed = false;
  auto done = catalog_transaction(root, limits, [&](EmbeddingCatalog& c) -> SearchResult<bool> {
    auto changed = apply_catalog_mutation(c, CatalogRemove{std::string(name)}, limits.catalog);
    if (changed) removed = *changed;
    return changed;
  });
  if (!done) return std::unexpected(done.error());
  return removed;
}

SearchResult<EmbeddingCatalog> set_catalog_default(const fs::path& root,
                                                   std::optional<std::string_view> name,
                                                   const CatalogLimits& limits) {
  CatalogSetDefault change;
  if (name) change.name = std::string(*name);
  return catalog_transaction(root, limits, [&](EmbeddingCatalog& c) {
    return apply_catalog_mutation(c, change, limits.catalog);
  });
}

SearchResult<uint64_t> remove_lineage_aliases(const fs::path& root,
                                              const Sha256Digest& compatibility_id,
                                              const CatalogLimits& limits) {
  uint64_t removed = 0;
  auto done = catalog_transaction(root, limits, [&](EmbeddingCatalog& c) -> SearchResult<bool> {
    for (auto it = c.spaces.begin(); it != c.spaces.end();) {
      if (it->second == compatibility_id) {
        if (c.default_name == it->first) c.default_name.reset();
        it = c.spaces.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed > 0;
  });
  if (!done) return std::unexpected(done.error());
  return removed;
}

SearchResult<EmbeddingSpaceEnumeration> enumerate_embedding_spaces(
    const fs::path& root, const SpaceDiscoveryLimits& limits) {
  if (auto l = validate_discovery_limits(limits.discovery); !l) return std::unexpected(l.error());
  EmbeddingSpaceEnumeration out;
  const fs::path embeddings = root / "embeddings";
  const fs::path spaces = embeddings / "spaces";
  for (const fs::path& dir : {embeddings, spaces}) {
    auto exists = embedding_path_exists(dir);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return out;
    if (auto owned = owned_dir(dir); !owned) return std::unexpected(owned.error());
  }
  const uint64_t max_entries = limits.discovery.max_directory_entries;
  auto entries = list_directory(spaces, max_entries + 1);
  if (!entries) {
    return search_fail(search_io_failure("enumerate embedding spaces", spaces, entries.error()));
  }
  uint64_t seen = 0;
  for (const auto& entry : *entries) {
    if (seen >= max_entries) {
      return search_fail(E::resource_exhausted("embedding_space_directory_entries", max_entries));
    }
    if (out.lineages.size() >= limits.discovery.max_spaces) {
      return search_fail(E::resource_exhausted("embedding_spaces", limits.discovery.max_spaces));
    }
    ++seen;
    const fs::path path = spaces / entry.name;
    // A space deleted since the listing is no longer one to list.
    auto still = embedding_path_exists(path);
    if (!still) return std::unexpected(still.error());
    if (!*still) continue;
    if (auto owned = owned_dir(path); !owned) return std::unexpected(owned.error());
    if (!decode_utf8(entry.name)) {
      return search_fail(E::corrupt_primary_vectors(path, "space directory name is not UTF-8"));
    }
    const auto id = parse_digest_hex(entry.name);
    if (!id || !is_digest_hex(entry.name)) {
      return search_fail(E::corrupt_primary_vectors(
          path, E::invalid_selector("embedding digest",
                                    "must be exactly 64 lowercase hexadecimal digits")
                    .to_string()));
    }
    auto marked = embedding_path_exists(space_deletion_marker_path(root, *id));
    if (!marked) return std::unexpected(marked.error());
    if (*marked) {
      out.deleting.insert(*id);
      continue;
    }
    // A space directory without its descriptor is the leftover of a publication killed while it
    // created the space, or one creating it right now: nothing has been published in it.
    auto described = embedding_path_exists(path / "space.json");
    if (!described) return std::unexpected(described.error());
    if (!*described) continue;
    auto descriptor = read_embedding_descriptor(path, limits.discovery.max_descriptor_bytes);
    if (!descriptor) {
      // Removed since it was seen, with the space's deletion.
      auto gone = embedding_path_exists(path / "space.json");
      if (gone && !*gone) continue;
      return std::unexpected(descriptor.error());
    }
    auto derived = compatibility_id_of_descriptor(*descriptor);
    if (!derived) return search_fail(primary_vector_error(path, derived.error()));
    if (*derived != *id) {
      return search_fail(E::corrupt_primary_vectors(
          path, "descriptor compatibility identity does not match its directory"));
    }
    auto active = read_active_embedding_generation(root, *descriptor, limits.artifacts);
    if (!active) return std::unexpected(active.error());
    out.lineages.push_back(EmbeddingSpaceLineage{std::move(*descriptor), std::move(*active), *id});
  }
  // A marker whose lineage directory is already gone still hides the lineage's aliases.
  auto top = list_directory(embeddings, 4096);
  if (top) {
    for (const auto& e : *top) {
      if (e.name.starts_with(".deleting-")) {
        if (auto id = parse_digest_hex(std::string_view(e.name).substr(10));
            id && is_digest_hex(std::string_view(e.name).substr(10))) {
          out.deleting.insert(*id);
        }
      }
    }
  }
  std::sort(out.lineages.begin(), out.lineages.end(),
            [](const EmbeddingSpaceLineage& a, const EmbeddingSpaceLineage& b) {
              return a.compatibility_id < b.compatibility_id;
            });
  return out;
}

}  // namespace kw::storage
