/*
 * Handles the files of one embedding generation from creation to publication. The order for a
 * build is to write each file, sync the tree, then rename the directory under its id. The verifier
 * checks a published directory by its entries' names and kinds and does not read file contents.
 * Errors carry the operation text and a path, and the first one ends the call.
 */
#include "storage/search/embedding_generation_files.h"

#include <algorithm>
#include <vector>

#include "contract/unicode_text.h"
#include "storage/project/file_io.h"
#include "storage/search/build_tree.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

}  // namespace

SearchResult<void> write_embedding_generation_file(const fs::path& path, std::string_view bytes) {
  auto fd = create_new_file(path);
  if (!fd) {
    return search_fail(
        embedding_io_error("create embedding generation file", path, fd.error().text));
  }
  if (auto w = write_all(fd->get(), bytes, path); !w) {
    return search_fail(embedding_io_error("write embedding generation file", path, w.error().text));
  }
  // Written bytes may still sit in the system's cache; the sync lets a failed disk write show up
  // before the generation is published.
  if (auto s = fsync_file(fd->get(), path); !s) {
    return search_fail(embedding_io_error("sync embedding generation file", path, s.error().text));
  }
  return {};
}

SearchResult<void> sync_embedding_generation_tree(const fs::path& root) {
  const BuildTreeSyncTexts texts{
      "scan embedding generation", "read embedding generation entry",
      "sync embedding generation file", [](const fs::path& link) {
        return E::corrupt_primary_vectors(link, "embedding generation must not contain symlinks");
      }};
  return sync_build_tree(root, texts);
}

SearchResult<void> verify_immutable_generation_dir(const fs::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) {
    return search_fail(
        embedding_io_error("scan immutable embedding generation", dir, entries.error().text));
  }
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    const fs::path path = dir / entry.name;
    // Looks at the entry itself, so a link to a valid file is still refused.
    auto st = stat_no_follow(path);
    if (!st) {
      return search_fail(
          embedding_io_error("read immutable embedding generation entry", dir, st.error().text));
    }
    const EntryKind kind = entry_kind(*st);
    if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) {
      return search_fail(E::corrupt_primary_vectors(
          path, "immutable embedding generation entries must be regular files"));
    }
    if (!decode_utf8(entry.name)) {
      return search_fail(E::corrupt_primary_vectors(
          path, "immutable embedding generation file name must be UTF-8"));
    }
    // With two names kept, a third entry fails at once, whatever its name, and the rest are not
    // inspected.
    if (names.size() == 2) {
      return search_fail(E::corrupt_primary_vectors(
          dir, "immutable embedding generation contains unexpected files"));
    }
    names.push_back(entry.name);
  }
  // Directory listings come in no fixed order, so the names are sorted before the comparison. An
  // empty directory or one with a single file fails here too.
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"manifest.json", "vectors.parquet"}) {
    return search_fail(E::corrupt_primary_vectors(
        dir, "immutable embedding generation must contain manifest.json and vectors.parquet"));
  }
  return {};
}

SearchResult<fs::path> publish_embedding_generation_dir(const fs::path& build_dir,
                                                        const fs::path& generations_dir,
                                                        const Sha256Digest& generation_id) {
  const fs::path target = generations_dir / digest_hex(generation_id);
  // The rename comes after all writing, so a directory under the final id is never one still being
  // filled.
  if (auto moved = rename_path(build_dir, target); !moved) {
    (void)remove_tree(build_dir);
    return search_fail(
        embedding_io_error("publish immutable embedding generation", target, moved.error().text));
  }
  // The active pointer is written only after this: it must never name a lost directory.
  if (auto synced = sync_directory_io(generations_dir); !synced) {
    return search_fail(
        embedding_io_error("publish immutable embedding generation", target, synced.error().text));
  }
  return target;
}

}  // namespace kw::storage
