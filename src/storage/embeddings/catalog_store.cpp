#include "storage/embeddings/catalog_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "contract/unicode_text.h"
#include "relational/parallel.h"
#include "storage/embeddings/listed_space_cache.h"
#include "storage/embeddings/space_listing_file.h"
#include "storage/project/file_io.h"
#include "storage/records/embedding_text.h"
#include "storage/search/build_tree.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

// A listing of many spaces checks them on up to this many threads, at least this many each.
constexpr size_t kListingThreads = 8;
constexpr size_t kEntriesPerThread = 16;

// One read-modify-write of catalog.json under the catalog lock; `change` reports whether the
// catalog changed, and only then is `commit` run and the file replaced.
template <typename Change>
SearchResult<EmbeddingCatalog> catalog_transaction(const fs::path& root,
                                                   const CatalogLimits& limits, Change&& change,
                                                   const CatalogCommit& commit) {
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
    if (commit) {
      if (auto c = commit(); !c) return std::unexpected(c.error());
    }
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
                                                  bool replace, const CatalogLimits& limits,
                                                  const CatalogCommit& commit) {
  return catalog_transaction(
      root, limits,
      [&](EmbeddingCatalog& c) -> SearchResult<bool> {
        if (auto p = check_published_lineage(root, compatibility_id); !p) {
          return std::unexpected(p.error());
        }
        return apply_catalog_mutation(
            c, CatalogBind{std::string(name), compatibility_id, replace}, limits.catalog);
      },
      commit);
}

SearchResult<bool> remove_catalog_alias(const fs::path& root, std::string_view name,
                                        const CatalogLimits& limits,
                                        const CatalogCommit& commit) {
  bool removed = false;
  auto done = catalog_transaction(
      root, limits,
      [&](EmbeddingCatalog& c) -> SearchResult<bool> {
        auto changed =
            apply_catalog_mutation(c, CatalogRemove{std::string(name)}, limits.catalog);
        if (changed) removed = *changed;
        return changed;
      },
      commit);
  if (!done) return std::unexpected(done.error());
  return removed;
}

SearchResult<EmbeddingCatalog> set_catalog_default(const fs::path& root,
                                                   std::optional<std::string_view> name,
                                                   const CatalogLimits& limits,
                                                   const CatalogCommit& commit) {
  CatalogSetDefault change;
  if (name) change.name = std::string(*name);
  return catalog_transaction(
      root, limits,
      [&](EmbeddingCatalog& c) { return apply_catalog_mutation(c, change, limits.catalog); },
      commit);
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
  }, {});
  if (!done) return std::unexpected(done.error());
  return removed;
}

namespace {

using Lookup = EmbeddingSpaceLookup;

// A space as read_space_entry found it: shared with the listed-space cache when it was kept
// there, its own when it was read in full.
struct SpaceEntry {
  Lookup::State state = Lookup::State::kAbsent;
  std::optional<EmbeddingSpaceLineage> lineage;
  std::shared_ptr<const EmbeddingSpaceLineage> listed;

  std::shared_ptr<const EmbeddingSpaceLineage> shared() {
    if (lineage) return std::make_shared<const EmbeddingSpaceLineage>(std::move(*lineage));
    return std::move(listed);
  }
};

// The space at `path`, an owned directory named by `id`, past its name checks. `marked`: whether
// its deletion marker exists, when the caller has looked already; `spaces_fd`: the spaces
// directory, when the caller holds it open.
SearchResult<SpaceEntry> read_space_entry(const fs::path& root, const fs::path& path,
                                          const Sha256Digest& id,
                                          const SpaceDiscoveryLimits& limits,
                                          std::optional<bool> marked = std::nullopt,
                                          int spaces_fd = -1) {
  SpaceEntry out;
  if (!marked) {
    auto exists = embedding_path_exists(space_deletion_marker_path(root, id));
    if (!exists) return std::unexpected(exists.error());
    marked = *exists;
  }
  if (*marked) {
    out.state = Lookup::State::kDeleting;
    return out;
  }
  if (auto listed = find_listed_space(root, path, id, spaces_fd)) {
    out.state = Lookup::State::kListed;
    out.listed = std::move(listed);
    return out;
  }
  const ListedSpaceRead read(root, path);
  // A space directory without its descriptor is the leftover of a publication killed while it
  // created the space, one creating it right now, or a space that lost its descriptor: none can
  // be described, and none hides another.
  auto described = embedding_path_exists(path / "space.json");
  if (!described) return std::unexpected(described.error());
  if (!*described) {
    out.state = Lookup::State::kUndescribed;
    return out;
  }
  auto descriptor = read_embedding_descriptor(path, limits.discovery.max_descriptor_bytes);
  if (!descriptor) {
    // Removed since it was seen, with the space's deletion or a sweep.
    auto gone = embedding_path_exists(path / "space.json");
    if (gone && !*gone) {
      auto still = embedding_path_exists(path);
      out.state = still && *still ? Lookup::State::kUndescribed : Lookup::State::kAbsent;
      return out;
    }
    return std::unexpected(descriptor.error());
  }
  auto derived = compatibility_id_of_descriptor(*descriptor);
  if (!derived) return search_fail(primary_vector_error(path, derived.error()));
  if (*derived != id) {
    return search_fail(E::corrupt_primary_vectors(
        path, "descriptor compatibility identity does not match its directory"));
  }
  auto active = read_active_embedding_generation(root, *descriptor, limits.artifacts);
  if (!active) return std::unexpected(active.error());
  if (!*active) {
    // Only a first generation is ever without the pointer, until it is made active: a space
    // holding more lost its active.json, and is reported rather than listed as empty.
    auto generations = list_directory(path / "generations", 2);
    if (generations && generations->size() > 1) {
      return search_fail(E::corrupt_primary_vectors(
          path / "active.json",
          "the space holds published generations but its active generation pointer is missing"));
    }
  }
  out.state = Lookup::State::kListed;
  out.lineage = EmbeddingSpaceLineage{std::move(*descriptor), std::move(*active), id};
  read.keep(*out.lineage);
  return out;
}

// embeddings/ and embeddings/spaces as owned directories; false when either is absent.
SearchResult<bool> spaces_dir_present(const fs::path& root) {
  const fs::path embeddings = root / "embeddings";
  for (const fs::path& dir : {embeddings, embeddings / "spaces"}) {
    auto exists = embedding_path_exists(dir);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return false;
    if (auto owned = owned_dir(dir); !owned) return std::unexpected(owned.error());
  }
  return true;
}

}  // namespace

SearchResult<EmbeddingSpaceLookup> read_embedding_space(const fs::path& root,
                                                        const Sha256Digest& compatibility_id,
                                                        const SpaceDiscoveryLimits& limits) {
  if (auto l = validate_discovery_limits(limits.discovery); !l) return std::unexpected(l.error());
  const fs::path path = space_dir_for_compatibility(root, compatibility_id);
  Lookup absent;
  absent.space_dir = path;
  auto present = spaces_dir_present(root);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    // A deletion that got as far as the directories still owns the aliases.
    auto marked = embedding_path_exists(space_deletion_marker_path(root, compatibility_id));
    if (marked && *marked) absent.state = Lookup::State::kDeleting;
    return absent;
  }
  auto exists = embedding_path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto marked = embedding_path_exists(space_deletion_marker_path(root, compatibility_id));
    if (!marked) return std::unexpected(marked.error());
    if (*marked) absent.state = Lookup::State::kDeleting;
    return absent;
  }
  if (auto owned = owned_dir(path); !owned) return std::unexpected(owned.error());
  auto entry = read_space_entry(root, path, compatibility_id, limits);
  if (!entry) return std::unexpected(entry.error());
  Lookup out;
  out.state = entry->state;
  out.space_dir = path;
  if (entry->lineage) {
    out.lineage = std::move(entry->lineage);
  } else if (entry->listed) {
    out.lineage = *entry->listed;
  }
  return out;
}

std::vector<Sha256Digest> count_embedding_space_dirs(const fs::path& root) {
  constexpr uint64_t kListedAtMost = uint64_t{1} << 20;
  std::vector<Sha256Digest> out;
  const auto entries = list_directory(root / "embeddings" / "spaces", kListedAtMost);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    const auto id = parse_digest_hex(entry.name);
    if (!id || !is_digest_hex(entry.name)) continue;
    const auto marked = embedding_path_exists(space_deletion_marker_path(root, *id));
    if (marked && *marked) continue;
    out.push_back(*id);
  }
  return out;
}

SearchResult<EmbeddingSpaceEnumeration> enumerate_embedding_spaces(
    const fs::path& root, const SpaceDiscoveryLimits& limits) {
  if (auto l = validate_discovery_limits(limits.discovery); !l) return std::unexpected(l.error());
  EmbeddingSpaceEnumeration out;
  const fs::path embeddings = root / "embeddings";
  const fs::path spaces = embeddings / "spaces";
  auto present = spaces_dir_present(root);
  if (!present) return std::unexpected(present.error());
  if (!*present) return out;
  // The deletion markers, from one listing rather than a lookup a space. A marker whose lineage
  // directory is already gone still hides the lineage's aliases.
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
  const uint64_t max_entries = limits.discovery.max_directory_entries;
  auto entries = list_directory(spaces, max_entries + 1);
  if (!entries) {
    return search_fail(search_io_failure("enumerate embedding spaces", spaces, entries.error()));
  }
  // Each space's files are looked up under the directory held open, not by their full paths.
  const FileDescriptor spaces_fd(::open(spaces.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto inspect = [&](const std::string& name) -> IoResult<struct stat> {
    if (!spaces_fd.valid()) return stat_no_follow(spaces / name);
    struct stat st{};
    if (::fstatat(spaces_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    return st;
  };
  // What each entry came to, in directory order: a space, nothing to list, or an error.
  struct Found {
    std::optional<SearchStorageError> error;
    SpaceEntry space;
    Sha256Digest id{};
  };
  const auto examine = [&](const DirEntry& entry, Found& found) {
    const fs::path path = spaces / entry.name;
    // The listing's own entry type spares a lookup; one it does not give is looked up. A space
    // deleted since the listing is no longer one to list.
    if (entry.type != DT_DIR) {
      const auto st = inspect(entry.name);
      if (!st && st.error().code == ENOENT) return;
      if (!st) {
        found.error = search_io_failure("inspect embedding path", path, st.error());
        return;
      }
      if (entry_kind(*st) != EntryKind::kDirectory) {
        found.error = E::corrupt_primary_vectors(path, "expected an owned directory");
        return;
      }
    }
    if (!decode_utf8(entry.name)) {
      found.error = E::corrupt_primary_vectors(path, "space directory name is not UTF-8");
      return;
    }
    const auto id = parse_digest_hex(entry.name);
    if (!id || !is_digest_hex(entry.name)) {
      found.error = E::corrupt_primary_vectors(
          path, E::invalid_selector("embedding digest",
                                    "must be exactly 64 lowercase hexadecimal digits")
                    .to_string());
      return;
    }
    found.id = *id;
    // A listing that could not be read leaves each marker to be looked up.
    const std::optional<bool> marked =
        top ? std::optional<bool>(out.deleting.contains(*id)) : std::nullopt;
    auto space = read_space_entry(root, path, *id, limits, marked, spaces_fd.get());
    if (!space) {
      found.error = std::move(space.error());
    } else {
      found.space = std::move(*space);
    }
  };
  std::vector<Found> found(entries->size());
  // Below both bounds no entry can be refused for the count before it, so the entries are
  // checked on several threads at once (each costs a few file lookups, or a full read), and the
  // answer is the one the directory order gives: the first error met in it, if any.
  const size_t n = entries->size();
  if (n <= max_entries && n <= limits.discovery.max_spaces && n >= kEntriesPerThread * 2) {
    relational::parallel_ranges(n, std::max(kEntriesPerThread, n / kListingThreads + 1),
                                [&](size_t begin, size_t end) {
                                  for (size_t i = begin; i < end; ++i) {
                                    examine((*entries)[i], found[i]);
                                    if (found[i].error) break;
                                  }
                                });
  } else {
    size_t listed = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i >= max_entries) {
        return search_fail(
            E::resource_exhausted("embedding_space_directory_entries", max_entries));
      }
      if (listed >= limits.discovery.max_spaces) {
        return search_fail(E::resource_exhausted("embedding_spaces", limits.discovery.max_spaces));
      }
      examine((*entries)[i], found[i]);
      if (found[i].error) return std::unexpected(std::move(*found[i].error));
      listed += found[i].space.state == Lookup::State::kListed ? 1 : 0;
    }
  }
  out.lineages.reserve(n);
  for (Found& f : found) {
    if (f.error) return std::unexpected(std::move(*f.error));
    if (f.space.state == Lookup::State::kDeleting) out.deleting.insert(f.id);
    if (auto lineage = f.space.shared()) out.lineages.push_back(std::move(lineage));
  }
  std::sort(out.lineages.begin(), out.lineages.end(),
            [](const auto& a, const auto& b) { return a->compatibility_id < b->compatibility_id; });
  save_space_listing_file(root, out.lineages);
  return out;
}

}  // namespace kw::storage
