#include "storage/embeddings/embedding_reclaim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/embeddings/embedding_publication.h"
#include "storage/project/file_io.h"
#include "storage/project/reclaim_removal.h"
#include "storage/search/build_tree.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuildPrefix = ".build-";
constexpr std::string_view kStagedBuildPrefix = "build-";
constexpr std::string_view kStagedGenerationPrefix = "generation-";
// More entries than a space's own files and a few leftovers; a listing cut there is finished by
// the next sweep.
constexpr size_t kListingLimit = 4096;

bool is_directory_no_follow(const fs::path& path) {
  const auto st = stat_no_follow(path);
  return st && entry_kind(*st) == EntryKind::kDirectory;
}

bool has_staged_trees(const fs::path& staging) {
  if (!is_directory_no_follow(staging)) return false;
  const auto entries = list_directory(staging, 1);
  return entries && !entries->empty();
}

// Never through a link, and never waiting on a FIFO put in a generation's place.
FileDescriptor open_directory(const fs::path& path) {
  return FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  return name.ends_with(".tmp") && is_alnum_suffixed(name.substr(0, name.size() - 4), prefix);
}

// The replacement temporaries of active.json, space.json and the pending activation, which only
// a publication of the space writes, under the lock the caller holds.
bool is_metadata_temporary(std::string_view name) {
  return is_temporary_of(name, ".active.json.") || is_temporary_of(name, ".space.json.") ||
         is_temporary_of(name, ".pending-activation.json.") ||
         is_temporary_of(name, ".reverted.json.");
}

// The mutation journal's, written under the journal lock by appends that do not take the
// publication lock.
bool is_journal_temporary(std::string_view name) {
  return is_temporary_of(name, ".mutations.json.");
}

// One attempt, no wait: a holder is at work and keeps what is its own.
std::optional<EmbeddingLock> try_embedding_lock(const fs::path& path) {
  WriterLockWait once;
  once.timeout = std::chrono::nanoseconds(0);
  once.sleep = [](std::chrono::nanoseconds) {};
  auto lock = acquire_embedding_lock(path, once, lock_timeout_text(once));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

SearchResult<fs::path> staging_of(const fs::path& space_dir) {
  const fs::path staging = space_dir / kEmbeddingStagingDirectory;
  if (auto made = ensure_embedding_dir(staging); !made) return std::unexpected(made.error());
  return staging;
}

// A generation id names its content, so a generation published again can be reclaimed again
// while the helper still removes its first copy: each move gets a name of its own, free under
// the space's publication lock that every mover holds.
fs::path staged_generation_name(const fs::path& staging, const std::string& generation) {
  const std::string stem = std::string(kStagedGenerationPrefix) + generation + "-";
  for (;;) {
    fs::path target = staging / (stem + random_name_suffix());
    if (!stat_no_follow(target)) return target;
  }
}

SearchStorageError reclaim_error(const fs::path& path, const KwError& error) {
  return search_io_error("reclaim embedding generation", path, std::string(error.message()));
}

// The removal helper flushes the directory the trees left before it removes anything in them: a
// generation's move must be durable first. A space that never had a generation has no such
// directory, and only builds to remove.
fs::path moved_from(const fs::path& space_dir) {
  const fs::path generations = space_dir / "generations";
  return is_directory_no_follow(generations) ? generations : space_dir;
}

}  // namespace

std::shared_ptr<const EmbeddingLock> pin_embedding_generation(const fs::path& generation_dir) {
  FileDescriptor dir = open_directory(generation_dir);
  if (!dir.valid() || !lock_shared_wait(dir.get())) return nullptr;
  const int dir_fd = dir.get();
  auto pin = std::make_shared<const EmbeddingLock>(std::move(dir));
  // A reclaim that held the directory moved it away before this lock was granted.
  struct stat held{};
  if (::fstat(dir_fd, &held) != 0) return nullptr;
  const auto named = stat_no_follow(generation_dir);
  if (!named || entry_kind(*named) != EntryKind::kDirectory || named->st_dev != held.st_dev ||
      named->st_ino != held.st_ino) {
    return nullptr;
  }
  return pin;
}

SearchResult<size_t> sweep_embedding_space(const fs::path& space_dir) {
  auto entries = list_directory(space_dir, kListingLimit);
  if (!entries) {
    return search_fail(search_io_failure("sweep embedding space", space_dir, entries.error()));
  }
  std::vector<std::string> builds;
  std::vector<std::string> journal_temporaries;
  for (const auto& entry : *entries) {
    if (is_alnum_suffixed(entry.name, kBuildPrefix)) {
      builds.push_back(entry.name);
    } else if (is_metadata_temporary(entry.name)) {
      (void)remove_file(space_dir / entry.name);
    } else if (is_journal_temporary(entry.name)) {
      journal_temporaries.push_back(entry.name);
    }
  }
  if (!journal_temporaries.empty()) {
    if (const auto journal = try_embedding_lock(space_dir / ".writer.lock")) {
      for (const auto& name : journal_temporaries) (void)remove_file(space_dir / name);
    }
  }
  const fs::path staging_path = space_dir / kEmbeddingStagingDirectory;
  std::vector<fs::path> trees;
  // Anything but a real directory there is left alone: nothing is removed through a link.
  if (is_directory_no_follow(staging_path)) {
    auto staged = list_directory(staging_path, kListingLimit);
    if (!staged) {
      return search_fail(search_io_failure("sweep embedding space", staging_path, staged.error()));
    }
    for (const auto& entry : *staged) {
      // One this process handed to its helper goes there; a second remover would only race it.
      if (!reclaim_removal_pending(staging_path / entry.name)) {
        trees.push_back(staging_path / entry.name);
      }
    }
  }
  if (builds.empty() && trees.empty()) return size_t{0};
  SearchResult<void> moved;
  if (!builds.empty()) {
    auto staging = staging_of(space_dir);
    if (!staging) {
      moved = std::unexpected(staging.error());
    } else {
      for (const auto& name : builds) {
        const fs::path build = space_dir / name;
        const fs::path target =
            *staging / (std::string(kStagedBuildPrefix) + name.substr(kBuildPrefix.size()));
        if (auto m = move_into_staging(build, target); !m) {
          moved = search_fail(reclaim_error(build, m.error()));
          break;
        }
        trees.push_back(target);
      }
    }
  }
  const size_t count = trees.size();
  remove_reclaimed_later(moved_from(space_dir), std::move(trees));
  if (!moved) return std::unexpected(moved.error());
  return count;
}

SearchResult<size_t> reclaim_embedding_generations(const fs::path& space_dir,
                                                   const Sha256Digest& active,
                                                   const std::optional<Sha256Digest>& previous) {
  const fs::path generations = space_dir / "generations";
  auto entries = list_directory(generations, kListingLimit);
  if (!entries) {
    return search_fail(
        search_io_failure("reclaim embedding generation", generations, entries.error()));
  }
  const std::string kept_active = digest_hex(active);
  const std::string kept_previous = previous ? digest_hex(*previous) : std::string();
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (is_digest_hex(entry.name) && entry.name != kept_active && entry.name != kept_previous) {
      names.push_back(entry.name);
    }
  }
  if (names.empty()) return size_t{0};
  auto staging = staging_of(space_dir);
  if (!staging) return std::unexpected(staging.error());
  std::vector<fs::path> staged;
  SearchResult<void> moved;
  for (const auto& name : names) {
    const fs::path dir = generations / name;
    FileDescriptor file = open_directory(dir);
    if (!file.valid()) continue;
    // Held exclusively until the directory has left generations/: a reader that had opened it
    // gets its lock only then, and finds the generation gone.
    auto outcome = try_lock_exclusive(file.get(), dir);
    if (!outcome) {
      moved = search_fail(search_io_failure("reclaim embedding generation", dir, outcome.error()));
      break;
    }
    if (*outcome == LockOutcome::kBusy) continue;  // a reader still holds it
    const EmbeddingLock held(std::move(file));
    const fs::path target = staged_generation_name(*staging, name);
    if (auto m = move_into_staging(dir, target); !m) {
      moved = search_fail(reclaim_error(dir, m.error()));
      break;
    }
    staged.push_back(target);
  }
  // Nothing waits for the trees to go, nor for the moves to be durable: until they are, a crash
  // leaves the generations whole in generations/, to be reclaimed again.
  const size_t count = staged.size();
  remove_reclaimed_later(generations, std::move(staged));
  if (!moved) return std::unexpected(moved.error());
  return count;
}

namespace {

bool is_absent(const fs::path& path) {
  const auto st = stat_no_follow(path);
  return !st && st.error().code == ENOENT;
}

// No active.json and no journal: a publication writes the pointer once its generation is in
// place, and the journal after it, so one generation without them is an unacknowledged
// publication's, which its retry builds again. A second generation comes only after a first was
// made active: such a space lost its files and keeps the rest. Without space.json, which comes
// before any generation, a generation is no kill's leftover and keeps the space. Anything
// unexpected or unreadable counts as published.
bool holds_nothing_published(const fs::path& space_dir) {
  if (!is_absent(space_dir / "active.json") || !is_absent(space_dir / "mutations.json") ||
      !is_absent(space_dir / kPendingActivationFile)) {
    return false;
  }
  const fs::path generations = space_dir / "generations";
  const auto st = stat_no_follow(generations);
  if (!st) return st.error().code == ENOENT;
  if (entry_kind(*st) != EntryKind::kDirectory) return false;
  const auto entries = list_directory(generations, 2);
  if (!entries) return false;
  if (entries->empty()) return true;
  if (entries->size() > 1) return false;
  const auto descriptor = stat_no_follow(space_dir / "space.json");
  return descriptor && entry_kind(*descriptor) == EntryKind::kFile;
}

// Build directories, replacement temporaries or staged trees in the space.
bool has_leftovers(const fs::path& space_dir) {
  auto listing = list_directory(space_dir, kListingLimit);
  if (!listing) return false;
  for (const auto& e : *listing) {
    if (is_alnum_suffixed(e.name, kBuildPrefix) || is_metadata_temporary(e.name) ||
        is_journal_temporary(e.name) || e.name == kPendingActivationFile ||
        (e.name == kEmbeddingStagingDirectory && has_staged_trees(space_dir / e.name))) {
      return true;
    }
  }
  return false;
}

// Under the space's publication lock. An alias is bound only under the catalog lock, to a space
// with its descriptor: with that lock held and no alias naming the space, none can come to name
// it before it is gone. A busy lock or an unreadable catalog keeps the space for a later sweep.
void remove_unpublished_space(const fs::path& root, const fs::path& space_dir,
                              const Sha256Digest& id) {
  const auto catalog_lock = try_embedding_lock(root / "embeddings" / ".catalog.lock");
  if (!catalog_lock) return;
  const auto catalog = read_embedding_catalog(embedding_catalog_path(root), {});
  if (!catalog) return;
  for (const auto& [name, named] : catalog->spaces) {
    if (named == id) return;
  }
  // A kill part way leaves a space that still holds nothing published, to be removed again.
  (void)remove_tree(space_dir);
}

}  // namespace

namespace {

// The catalog's replacement temporaries, which only a holder of the catalog lock writes: a
// writer killed before its rename leaves one behind.
void sweep_catalog_temporaries(const fs::path& embeddings) {
  auto entries = list_directory(embeddings, kListingLimit);
  if (!entries) return;
  std::vector<std::string> temporaries;
  for (const auto& entry : *entries) {
    if (is_temporary_of(entry.name, ".catalog.json.")) temporaries.push_back(entry.name);
  }
  if (temporaries.empty()) return;
  const auto catalog_lock = try_embedding_lock(embeddings / ".catalog.lock");
  if (!catalog_lock) return;
  for (const auto& name : temporaries) {
    const auto st = stat_no_follow(embeddings / name);
    if (st && entry_kind(*st) == EntryKind::kFile) (void)remove_file(embeddings / name);
  }
}

}  // namespace

void sweep_embedding_spaces(const fs::path& root, SpaceSweep scope) {
  const fs::path embeddings = root / "embeddings";
  const fs::path spaces = embeddings / "spaces";
  if (!is_directory_no_follow(embeddings)) return;
  sweep_catalog_temporaries(embeddings);
  if (!is_directory_no_follow(spaces)) return;
  auto entries = list_directory(spaces, kListingLimit);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const auto id = parse_digest_hex(entry.name);
    if (!id || !is_digest_hex(entry.name)) continue;
    const fs::path space_dir = spaces / entry.name;
    if (!is_directory_no_follow(space_dir)) continue;
    const bool unpublished = holds_nothing_published(space_dir);
    if (!unpublished && (scope == SpaceSweep::kUnpublishedSpaces || !has_leftovers(space_dir))) {
      continue;
    }
    // The deletion of the space removes everything in it.
    auto marked = embedding_path_exists(embeddings / (".deleting-" + entry.name));
    if (!marked || *marked) continue;
    // A publication holding the lock is creating or building in the space right now.
    const auto lock = try_embedding_lock(embeddings / (".writer-" + entry.name + ".lock"));
    if (!lock) continue;
    if (unpublished && holds_nothing_published(space_dir)) {
      remove_unpublished_space(root, space_dir, *id);
      if (!is_directory_no_follow(space_dir)) continue;
    }
    if (scope == SpaceSweep::kEverything) {
      (void)sweep_embedding_space(space_dir);
      settle_pending_activation(root, space_dir, *id);
    }
  }
}

void remove_space_created_by_publication(const fs::path& root,
                                         const Sha256Digest& compatibility_id) {
  const fs::path space_dir = space_dir_for_compatibility(root, compatibility_id);
  if (!is_directory_no_follow(space_dir) || !holds_nothing_published(space_dir)) return;
  remove_unpublished_space(root, space_dir, compatibility_id);
}

}  // namespace kw::storage
