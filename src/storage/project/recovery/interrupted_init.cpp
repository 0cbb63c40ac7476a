/*
 * Clears the remains of an interrupted project creation in two stages: the tree is checked against
 * the few names a creation makes, then files are removed by those same names. inspect_root and
 * inspect_generations fill one Inspection between them, and keep_newest deletes according to its
 * UUID list. Every generation is inspected before the first one is touched, so a refusal leaves
 * all of them as they were. Stale atomic-write directories in the root are the exception, since
 * they are removed while the root is being inspected. Both entry points end in keep_newest, which
 * hands back the UUID whose directory stays.
 */
#include "storage/project/recovery/interrupted_init.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Serves both as the listing limit and as the largest count accepted: 16 generations pass, a
// seventeenth is refused.
constexpr size_t kMaxPrivateGenerations = 16;

// Gives every failed inspection the same error code. Failures while deleting go through
// storage_error_with instead, so the two kinds stay distinguishable to callers.
KwError refused(std::string message) {
  return project_error(ProjectErrorCode::kUnsupportedProjectFormat, std::move(message));
}

// Judges entries by name and kind only. Contents are not read, so a file cut short by a crash is
// still accepted.
Status inspect_workspace(const fs::path& workspace) {
  if (!require_directory(workspace)) return fail(refused("uninitialized workspace directory is invalid"));
  auto listing = list_directory_entries(workspace, 2);
  if (!listing) return fail(refused("uninitialized workspace cannot be inspected"));
  std::vector<std::string> names;
  for (const auto& entry : listing->entries) {
    const auto st = stat_no_follow(workspace / entry.name);
    if (!st) return fail(refused("uninitialized workspace entry is unreadable"));
    const EntryKind kind = entry_kind(*st);
    if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) {
      return fail(refused("uninitialized workspace entry is invalid"));
    }
    if (!is_valid_utf8(entry.name)) return fail(refused("uninitialized workspace entry name is invalid"));
    names.push_back(entry.name);
  }
  if (listing->unreadable_entry) return fail(refused("uninitialized workspace entry is unreadable"));
  // The comparison below is against exact lists, so the order the directory returns must not
  // matter. ontology.json with configuration.json passes in either order, but ontology.json alone
  // is refused.
  std::sort(names.begin(), names.end());
  // An empty workspace is what a creation stopped before its first record leaves.
  const bool accepted = names.empty() || names == std::vector<std::string>{"configuration.json"} ||
                        names == std::vector<std::string>{"configuration.json", "ontology.json"};
  if (!accepted) return fail(refused("uninitialized workspace contains unknown entries"));
  return ok();
}

// Accepts any subset of lease.lock, manifest.json and participants, including none, because a
// creation can stop between any two of them.
Status inspect_generation(const fs::path& dir) {
  auto listing = list_directory_entries(dir, 3);
  if (!listing) return fail(refused("uninitialized generation cannot be inspected"));
  const auto& entries = listing->entries;
  if (entries.size() > 3) return fail(refused("uninitialized generation contains unknown entries"));
  for (const auto& entry : entries) {
    const fs::path path = dir / entry.name;
    if (entry.name == "lease.lock" || entry.name == "manifest.json") {
      const auto st = stat_no_follow(path);
      if (!st) return fail(refused("uninitialized generation file is unreadable"));
      const EntryKind kind = entry_kind(*st);
      if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) {
        return fail(refused("uninitialized generation file is invalid"));
      }
    } else if (entry.name == "participants") {
      if (!require_directory(path)) return fail(refused("uninitialized participants directory is invalid"));
      auto inner = list_directory_entries(path, 1);
      if (!inner) return fail(refused("uninitialized participants cannot be inspected"));
      // Tested before the emptiness check, so that a directory whose entry could not be read is
      // not taken for an empty one.
      if (inner->unreadable_entry) {
        return fail(refused("uninitialized participant entry is unreadable"));
      }
      if (inner->entries.empty()) continue;
      if (inner->entries.size() > 1 || inner->entries[0].name != "workspace") {
        return fail(refused("uninitialized participants contain unknown entries"));
      }
      KW_TRY(inspect_workspace(path / "workspace"));
    } else {
      return fail(refused("uninitialized generation contains unknown entries"));
    }
  }
  // An entry is counted before it is read: the one after the third is unknown either way.
  if (listing->unreadable_entry) {
    return fail(refused(entries.size() == 3 ? "uninitialized generation contains unknown entries"
                                            : "uninitialized generation entry is unreadable"));
  }
  return ok();
}

// inspect_root sets the two flags; generations stays empty until inspect_generations has run.
struct Inspection {
  bool has_format = false;
  bool has_generations = false;
  std::vector<Uuid> generations;
};

Result<Inspection> inspect_root(const fs::path& root) {
  auto listing = list_directory_entries(root);
  if (!listing) return fail(refused("uninitialized project layout cannot be inspected"));
  Inspection out;
  size_t counted = 0;
  for (const auto& entry : listing->entries) {
    // Removed scratch directories are not counted, so FORMAT, generations and one stale scratch
    // directory still count as two entries. A failed removal ends the inspection with its own
    // error rather than a refusal.
    KW_ASSIGN_OR_RETURN(const bool removed, remove_stale_atomic_write_dir(root / entry.name));
    if (removed) continue;
    ++counted;
    if (counted > 2 || (entry.name != "FORMAT" && entry.name != "generations")) {
      return fail(refused("uninitialized project contains unknown root entries"));
    }
    (entry.name == "FORMAT" ? out.has_format : out.has_generations) = true;
  }
  if (listing->unreadable_entry) return fail(refused("uninitialized project layout is unreadable"));
  return out;
}

// Appends a UUID only after its directory has passed inspection. The has_generations flag is not
// consulted here.
Status inspect_generations(const fs::path& root, Inspection& out) {
  const fs::path generations = root / "generations";
  if (!require_directory(generations)) return fail(refused("uninitialized generations directory is invalid"));
  auto listing = list_directory_entries(generations, kMaxPrivateGenerations);
  if (!listing) return fail(refused("uninitialized generations cannot be inspected"));
  const auto& entries = listing->entries;
  if (entries.size() > kMaxPrivateGenerations) {
    return fail(refused("uninitialized project contains too many private generations"));
  }
  for (const auto& entry : entries) {
    if (!is_valid_utf8(entry.name)) return fail(refused("uninitialized generation UUID is invalid"));
    // The name has to be the canonical spelling because the deleting code builds its paths from
    // uuid_text(uuid), not from the name found here.
    auto uuid = parse_canonical_uuid(entry.name);
    if (!uuid) return fail(refused("uninitialized generation UUID is invalid"));
    if (!require_directory(generations / entry.name)) {
      return fail(refused("uninitialized generation directory is invalid"));
    }
    KW_TRY(inspect_generation(generations / entry.name));
    out.generations.push_back(*uuid);
  }
  if (listing->unreadable_entry) {
    // Counted before it is read, the entry after the sixteenth is one too many.
    return fail(refused(entries.size() == kMaxPrivateGenerations
                            ? "uninitialized project contains too many private generations"
                            : "uninitialized generation entry is unreadable"));
  }
  return ok();
}

// Needs at least one UUID, since back() on an empty vector is undefined; both callers check first.
// Newest means greatest in UUID order, and no file time is read. With a < b < c, the directories
// of a and b are removed, while c is emptied of its files and returned.
Result<Uuid> keep_newest(const fs::path& root, std::vector<Uuid> uuids) {
  const fs::path generations = root / "generations";
  std::sort(uuids.begin(), uuids.end());
  const Uuid retained = uuids.back();
  uuids.pop_back();
  for (const auto& uuid : uuids) {
    // Directories are only removed when empty, so the order runs from the inside out: files and
    // workspace, then participants, then the generation itself.
    KW_TRY(reset_generation_directory(generations, uuid));
    const fs::path dir = generations / uuid_text(uuid);
    if (path_exists(dir / "participants")) {
      if (auto removed = remove_empty_directory(dir / "participants"); !removed) {
        return fail(storage_error_with("failed to remove interrupted participants directory: ",
                                       removed.error()));
      }
    }
    if (auto removed = remove_empty_directory(dir); !removed) {
      return fail(storage_error_with("failed to remove interrupted generation directory: ",
                                     removed.error()));
    }
  }
  KW_TRY(reset_generation_directory(generations, retained));
  // reset_generation_directory syncs only the generation's own directory; the entries removed from
  // generations/ need this separate sync.
  KW_TRY(sync_project_directory(generations));
  return retained;
}

}  // namespace

// Deletes by fixed names and never recursively, so an unexpected file in workspace makes the
// directory removal fail instead of being lost. Missing pieces are skipped, which lets a reset
// that was itself interrupted be run again. The generation directory and its participants
// directory, if there is one, remain.
Status reset_generation_directory(const fs::path& generations, const Uuid& uuid) {
  const fs::path dir = generations / uuid_text(uuid);
  const fs::path workspace = dir / "participants" / "workspace";
  if (path_exists(workspace)) {
    for (const char* name : {"configuration.json", "ontology.json"}) {
      if (!path_exists(workspace / name)) continue;
      if (auto removed = remove_file(workspace / name); !removed) {
        return fail(storage_error_with("failed to reset workspace participant: ", removed.error()));
      }
    }
    if (auto removed = remove_empty_directory(workspace); !removed) {
      return fail(storage_error_with("failed to reset workspace directory: ", removed.error()));
    }
  }
  for (const char* name : {"lease.lock", "manifest.json"}) {
    if (!path_exists(dir / name)) continue;
    if (auto removed = remove_file(dir / name); !removed) {
      return fail(storage_error_with("failed to reset interrupted generation: ", removed.error()));
    }
  }
  return sync_project_directory(dir);
}

// Does not look at has_format; a valid FORMAT is the caller's precondition.
Result<Uuid> reset_interrupted_generation(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(Inspection inspection, inspect_root(root));
  KW_TRY(inspect_generations(root, inspection));
  // Guards the back() call in keep_newest. With FORMAT already written, having no generation is an
  // error, unlike in the function below.
  if (inspection.generations.empty()) {
    return fail(refused("uninitialized project has no private generation"));
  }
  return keep_newest(root, std::move(inspection.generations));
}

Result<std::optional<Uuid>> reset_interrupted_creation_before_format(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(Inspection inspection, inspect_root(root));
  if (!inspection.has_generations) {
    return fail(refused("uninitialized generations directory is invalid"));
  }
  if (inspection.has_format) {
    // Only a marker cut short by the crash is accepted; anything else is not ours.
    const auto marker = read_bounded_file(root / "FORMAT", kFormatReadLimit);
    // The length test makes the prefix a proper one: an empty FORMAT passes, while one holding the
    // complete marker is refused here.
    if (!marker || marker->size() >= kFormatMarker.size() || !kFormatMarker.starts_with(*marker)) {
      return fail(refused("uninitialized project contains unknown root entries"));
    }
  }
  // Runs before FORMAT is removed, so a refused generation leaves the partial marker in place.
  KW_TRY(inspect_generations(root, inspection));
  // A fresh creation makes exactly one generation before it writes the marker.
  if (inspection.generations.size() > 1) {
    return fail(refused("uninitialized project contains too many private generations"));
  }
  // The marker goes first, and its removal is synced before the generation is changed. A crash in
  // between leaves a root without FORMAT, which this function accepts on the next run.
  if (inspection.has_format) {
    if (auto removed = remove_file(root / "FORMAT"); !removed) {
      return fail(storage_error_with("failed to reset interrupted generation: ", removed.error()));
    }
    KW_TRY(sync_project_directory(root));
  }
  // An empty optional is a success: the creation stopped before making a generation, so there is
  // none to re-create.
  if (inspection.generations.empty()) return std::optional<Uuid>();
  // At most one UUID gets this far, so keep_newest removes no directory and only strips this one.
  KW_ASSIGN_OR_RETURN(const Uuid retained, keep_newest(root, std::move(inspection.generations)));
  return std::optional<Uuid>(retained);
}

}  // namespace kw::storage
