/*
 * Locates, reads and edits the catalog that maps names to compatibility ids, with one name
 * optionally marked as the default. Edits are made on the catalog object the caller passes in, and
 * nothing here writes catalog.json. The directory and lineage checks look at an entry without
 * following links, so a link in place of a directory or of space.json is refused.
 */
#include "storage/search/embedding_catalog_files.h"

#include <cerrno>

#include "contract/overloaded.h"
#include "storage/project/file_io.h"
#include "storage/search/build_tree.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

}  // namespace

fs::path embedding_catalog_path(const fs::path& root) {
  return root / "embeddings" / "catalog.json";
}

SearchResult<void> embedding_catalog_limits(const EmbeddingCatalogLimits& limits) {
  if (limits.max_bytes == 0 || limits.max_entries == 0) {
    return search_invalid("embedding space catalog limits", "must be non-zero");
  }
  return {};
}

SearchResult<EmbeddingCatalog> read_embedding_catalog(const fs::path& path,
                                                      const EmbeddingCatalogLimits& limits) {
  auto loaded = load_embedding_catalog(path, limits);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->value_or(EmbeddingCatalog{});
}

SearchResult<void> ensure_embedding_catalog_dir(const fs::path& dir) {
  auto st = stat_no_follow(dir);
  if (!st) {
    // Only ENOENT leads to creation. Any other stat failure, such as a denied search permission,
    // leaves it unknown what is at dir, so it is reported.
    if (st.error().code != ENOENT) {
      return search_fail(search_io_failure("inspect embedding catalog path", dir, st.error()));
    }
    if (auto made = make_directories(dir); !made) {
      return search_fail(
          search_io_failure("create embedding catalog directory", dir, made.error()));
    }
    return {};
  }
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(E::corrupt_manifest(dir, "expected an owned directory"));
  }
  return {};
}

SearchResult<void> check_published_lineage(const fs::path& root,
                                           const Sha256Digest& compatibility_id) {
  const std::string id = digest_hex(compatibility_id);
  const fs::path marker = root / "embeddings" / (".deleting-" + id);
  // The marker is tested before the lineage, so a space whose deletion has begun is refused even
  // while its directory and space.json are still there. Here a successful stat is the bad case and
  // ENOENT the good one.
  if (auto st = stat_no_follow(marker); st) {
    return search_invalid("embedding compatibility identity", "deletion is in progress");
  } else if (st.error().code != ENOENT) {
    return search_fail(search_io_failure("inspect embedding catalog path", marker, st.error()));
  }
  const fs::path lineage = root / "embeddings" / "spaces" / id;
  auto st = stat_no_follow(lineage);
  if (!st) {
    // A missing lineage means the caller named an unusable id, hence an invalid-argument error;
    // other stat failures stay I/O errors.
    if (st.error().code == ENOENT) {
      return search_invalid("embedding compatibility identity", "is not a published lineage");
    }
    return search_fail(search_io_failure("inspect embedding lineage", lineage, st.error()));
  }
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(
        E::corrupt_manifest(lineage, "expected an owned embedding lineage directory"));
  }
  // Unlike a missing lineage directory, a missing space.json fails as an I/O error from the
  // inspection.
  return ensure_regular_file(lineage / "space.json");
}

SearchResult<void> ensure_regular_file(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st) {
    return search_fail(search_io_failure("inspect embedding space catalog", path, st.error()));
  }
  const EntryKind kind = entry_kind(*st);
  if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) {
    return search_fail(E::corrupt_manifest(path, "expected a regular file"));
  }
  return {};
}

SearchResult<bool> apply_catalog_mutation(EmbeddingCatalog& catalog,
                                          const CatalogMutation& mutation,
                                          const EmbeddingCatalogLimits& limits) {
  // Each alternative of the variant has its own lambda with the same result type, so adding an
  // alternative without a lambda fails to compile.
  return std::visit(
      Overloaded{
          [&](const CatalogBind& m) {
            return bind_display_name(catalog, m.name, m.compatibility_id, limits, m.replace);
          },
          [&](const CatalogRemove& m) { return remove_display_name(catalog, m.name); },
          [&](const CatalogSetDefault& m) {
            // The view borrows m.name, which lives in mutation for the whole call.
            return set_default_space(catalog, m.name ? std::optional<std::string_view>(*m.name)
                                                     : std::nullopt);
          },
      },
      mutation);
}

std::optional<std::pair<std::string, Sha256Digest>> default_catalog_entry(
    const EmbeddingCatalog& catalog) {
  if (!catalog.default_name) return std::nullopt;
  const auto it = catalog.spaces.find(*catalog.default_name);
  // A default naming a space absent from the map gives the same answer as no default.
  if (it == catalog.spaces.end()) return std::nullopt;
  return std::pair{it->first, it->second};
}

std::optional<Sha256Digest> find_catalog_entry(const EmbeddingCatalog& catalog,
                                               std::string_view name) {
  const auto it = catalog.spaces.find(std::string(name));
  if (it == catalog.spaces.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Sha256Digest>> catalog_entries(const EmbeddingCatalog& catalog) {
  return {catalog.spaces.begin(), catalog.spaces.end()};
}

}  // namespace kw::storage
