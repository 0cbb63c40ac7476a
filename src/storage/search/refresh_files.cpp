/*
 * Prepares and tidies the directory that holds the refresh state. Paths are inspected without
 * following links, and a missing entry is kept apart from one that cannot be inspected. The
 * cleanup lists the directory under a bound, picks temporary files by name, then checks the kind
 * of each before removing it.
 */
#include "storage/search/refresh_files.h"

#include <cerrno>

#include "contract/unicode_text.h"
#include "storage/project/file_io.h"
#include "storage/search/build_tree.h"

namespace kw::storage {

namespace {

namespace fs = std::filesystem;

bool is_refresh_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".refresh.json.";
  constexpr std::string_view kSuffix = ".tmp";
  // Prefix and suffix take 14 + 4 bytes, so a name needs at least 19: ".refresh.json.a1B2c3.tmp"
  // can match, while ".refresh.json..tmp" with nothing in between cannot.
  if (!decode_utf8(name) || name.size() <= kPrefix.size() + kSuffix.size() ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  return is_alnum_suffixed(name.substr(0, name.size() - kSuffix.size()), kPrefix);
}

}  // namespace

std::vector<std::pair<Sha256Digest, RefreshSpaceState>> embedding_refresh_entries(
    const RefreshDocument& document) {
  return {document.spaces.begin(), document.spaces.end()};
}

SearchResult<bool> refresh_path_exists(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (st) return true;
  // Only ENOENT means absent; another failure, such as a denied parent directory, is reported so
  // that it is not mistaken for a missing file.
  if (st.error().code == ENOENT) return false;
  return search_fail(search_io_failure("inspect embedding refresh path", path, st.error()));
}

SearchResult<void> ensure_embedding_refresh_dir(const fs::path& dir) {
  auto st = stat_no_follow(dir);
  if (!st) {
    if (st.error().code != ENOENT) {
      return search_fail(search_io_failure("inspect embedding refresh path", dir, st.error()));
    }
    if (auto made = make_directories(dir); !made) {
      return search_fail(
          search_io_failure("create embedding refresh directory", dir, made.error()));
    }
    return {};
  }
  // The entry itself was inspected, so a link is refused here even when it points to a directory.
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(SearchStorageError::corrupt_manifest(dir, "expected an owned directory"));
  }
  return {};
}

SearchResult<uint64_t> cleanup_embedding_refresh_temps(const fs::path& dir,
                                                       uint64_t max_cleanup_entries) {
  if (max_cleanup_entries == 0) {
    return search_fail(SearchStorageError::invalid_selector("embedding refresh cleanup_entries",
                                                            "must be non-zero"));
  }
  auto entries = list_directory(dir, max_cleanup_entries);
  if (!entries) {
    return search_fail(search_io_failure("read embedding refresh directory", dir, entries.error()));
  }
  // The bound is on the listed entries, temporary or not, and is checked before the first removal,
  // so exceeding it deletes nothing.
  if (entries->size() > max_cleanup_entries) {
    return search_fail(SearchStorageError::resource_exhausted("embedding_refresh_cleanup_entries",
                                                              max_cleanup_entries));
  }
  uint64_t removed = 0;
  for (const auto& entry : *entries) {
    if (!is_refresh_temp_name(entry.name)) continue;
    const fs::path path = dir / entry.name;
    auto st = stat_no_follow(path);
    if (!st) {
      // The entry vanished after the listing; it is skipped and not counted.
      if (st.error().code == ENOENT) continue;
      return search_fail(search_io_failure("read embedding refresh entry", dir, st.error()));
    }
    // A matching name is not enough: directories and links stay in place.
    if (entry_kind(*st) == EntryKind::kDirectory || entry_kind(*st) == EntryKind::kLink) continue;
    // A failed removal ends the cleanup, but files removed earlier stay removed and their count is
    // not returned.
    if (auto gone = remove_file(path); !gone) {
      return search_fail(search_io_failure("remove embedding refresh temp", path, gone.error()));
    }
    ++removed;
  }
  return removed;
}

}  // namespace kw::storage
