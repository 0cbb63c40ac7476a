/*
 * Decides whether a directory may receive a portable import, and holds on to that directory while
 * the import works in it. Opening creates it if it is missing, keeps a descriptor with its device
 * and inode, and picks a root path that goes through the descriptor where that works. Preparing
 * then sorts it into empty, already holding the imported generation, or pristine, and refuses the
 * rest; pristine needs both initial content and a layout without leftover state. A separate check
 * resolves the path again and compares device and inode, to notice a directory replaced meanwhile.
 */
#include "storage/portable/import_target.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "contract/canonical_bytes.h"
#include "storage/portable/portable_paths.h"
#include "storage/project/journal.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_open.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/publication/workspace_participants.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError not_pristine() {
  return KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                          "portable import target must be empty or pristine");
}

KwError inspect_target(const IoError& error) {
  return KwError::system(error.code, "failed to inspect portable import target: " + error.text);
}

// Links are not followed, so a link to a directory or a file does not count as one in the checks
// built on this.
Result<EntryKind> kind_of(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st) return fail(inspect_target(st.error()));
  return entry_kind(*st);
}

// Every entry of `dir` is a regular file whose name ends in ".lock".
Result<bool> only_lock_files(const fs::path& dir) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(dir));
  for (const auto& name : names) {
    KW_ASSIGN_OR_RETURN(const EntryKind kind, kind_of(dir / name));
    // An empty directory passes, while a subdirectory fails even if it is named "x.lock".
    if (kind != EntryKind::kFile || !name.ends_with(".lock")) return false;
  }
  return true;
}

Result<bool> is_empty_directory(const fs::path& dir) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(dir));
  return names.empty();
}

// locks/: lock files, and transactions/ with the per-transaction lock files.
Result<bool> locks_hold_nothing(const fs::path& dir) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(dir));
  for (const auto& name : names) {
    KW_ASSIGN_OR_RETURN(const EntryKind kind, kind_of(dir / name));
    // A plain file named "transactions" takes the other branch and is refused there, since its
    // name does not end in ".lock".
    if (name == "transactions" && kind == EntryKind::kDirectory) {
      KW_ASSIGN_OR_RETURN(const bool locks_only, only_lock_files(dir / name));
      if (!locks_only) return false;
    } else if (kind != EntryKind::kFile || !name.ends_with(".lock")) {
      return false;
    }
  }
  return true;
}

// transactions/: journals that were rolled back, and this import's own unless it published.
Result<bool> journals_hold_nothing(const fs::path& dir, const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(dir));
  for (const auto& name : names) {
    KW_ASSIGN_OR_RETURN(const EntryKind kind, kind_of(dir / name));
    if (kind != EntryKind::kFile || !name.ends_with(".json")) return false;
    const auto journal = read_journal_if_present(dir / name);
    // A journal that cannot be read, or is gone since the listing, counts as held state: the
    // answer is false, not an error.
    if (!journal || !*journal) return false;
    if ((*journal)->phase == JournalPhase::kAborted) continue;
    const bool own = (*journal)->transaction_uuid == transaction_uuid.to_string();
    // This import's own unfinished journal is accepted, so an earlier attempt under the same
    // transaction_uuid does not block a later one. Another transaction's journal passes only when
    // aborted.
    if (!own || (*journal)->phase == JournalPhase::kPublished) return false;
  }
  return true;
}

Result<bool> listing_is(const fs::path& dir, std::vector<std::string> expected) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(dir));
  // list_entry_names returns sorted names, so callers may give `expected` in whatever order they
  // like. Equality refuses an extra name as well as a missing one.
  std::sort(expected.begin(), expected.end());
  return names == expected;
}

Result<bool> real_directory(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const EntryKind kind, kind_of(path));
  return kind == EntryKind::kDirectory;
}

// The project's content besides the store's directories: its initial generation only.
Result<bool> initial_content_only(const GenerationHandle& current) {
  const GenerationManifest& manifest = *current.manifest;
  const std::vector<CapabilityDescriptor> expected_capabilities = {{"graph", 1}, {"workspace", 1}};
  if (manifest.capabilities != expected_capabilities) return false;
  KW_ASSIGN_OR_RETURN(const auto participants, list_participants(current));
  // Builds what a new project starts with and compares position by position, so the two lists must
  // agree in order as well as in content.
  KW_ASSIGN_OR_RETURN(const auto initial, build_initial_workspace_participants());
  if (participants.size() != initial.size()) return false;
  for (size_t i = 0; i < initial.size(); ++i) {
    const LoadedParticipant& have = participants[i];
    const RequestParticipant& want = initial[i];
    // The loaded encoding is a name and the expected one an enum value, hence the conversion.
    // Comparing the bytes finds an edit that leaves the row count and the other fields as they
    // were.
    const bool same = have.capability_id == want.capability_id &&
                      have.capability_version == want.capability_version &&
                      have.record_family_id == want.record_family_id &&
                      have.record_version == want.record_version &&
                      have.encoding == participant_encoding_name(want.encoding) &&
                      have.schema_fingerprint == want.schema_fingerprint &&
                      have.row_count == want.row_count && have.bytes == want.bytes;
    if (!same) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> list_entry_names(const fs::path& directory) {
  auto entries = list_directory(directory);
  if (!entries) return fail(inspect_target(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) {
    // One such name refuses the whole directory; skipping it would let the layout checks pass over
    // an entry they never saw.
    if (!is_valid_utf8(entry.name)) {
      return fail(KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                                   "portable import target contains a non-UTF-8 entry"));
    }
    names.push_back(std::move(entry.name));
  }
  // listing_is and the binary_search in is_pristine_layout depend on this order.
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> is_pristine_layout(const fs::path& root, const Uuid& generation,
                                const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(root));
  const std::set<std::string> required = {"CURRENT", "FORMAT", "generations"};
  for (const auto& name : required) {
    if (!std::binary_search(names.begin(), names.end(), name)) return false;
  }
  for (const auto& name : names) {
    if (required.contains(name)) continue;
    KW_ASSIGN_OR_RETURN(const bool directory, real_directory(root / name));
    if (!directory) return false;
    // Stays false for a name that no branch below knows, so a directory such as "notes" makes the
    // layout not pristine.
    bool empty_of_state = false;
    if (name == "locks") {
      KW_ASSIGN_OR_RETURN(empty_of_state, locks_hold_nothing(root / name));
    } else if (name == "transactions") {
      KW_ASSIGN_OR_RETURN(empty_of_state, journals_hold_nothing(root / name, transaction_uuid));
    } else if (name == "staging" || name == "trash") {
      KW_ASSIGN_OR_RETURN(empty_of_state, is_empty_directory(root / name));
    } else if (name == "checkpoints") {
      // Its lock files only: a registry, even an empty one, is committed state.
      KW_ASSIGN_OR_RETURN(empty_of_state, only_lock_files(root / name));
    }
    if (!empty_of_state) return false;
  }
  const fs::path generations = root / "generations";
  const fs::path generation_dir = generations / generation.to_string();
  const fs::path participants = generation_dir / "participants";
  const fs::path workspace = participants / "workspace";
  // Runs from the outside in and before the listings below, so that those do not go through a link
  // under `root`. A missing directory comes back as an inspection error from kind_of, not as
  // false.
  for (const auto& dir : {generations, generation_dir, participants, workspace}) {
    KW_ASSIGN_OR_RETURN(const bool directory, real_directory(dir));
    if (!directory) return false;
  }
  // The current generation must stand alone: a second entry beside it, whatever it holds, means
  // the project is more than newly created.
  KW_ASSIGN_OR_RETURN(bool same, listing_is(generations, {generation.to_string()}));
  if (!same) return false;
  KW_ASSIGN_OR_RETURN(same, listing_is(generation_dir, {"lease.lock", "manifest.json", "participants"}));
  if (!same) return false;
  KW_ASSIGN_OR_RETURN(same, listing_is(participants, {"workspace"}));
  if (!same) return false;
  return listing_is(workspace, {"configuration.json", "ontology.json"});
}

KwError replaced_import_target_error() {
  return KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                          "portable import target was replaced during the import");
}

namespace {

// One flag for the whole process, atomic because targets may be opened on other threads while it
// is set.
std::atomic<bool> descriptor_roots_unusable{false};

KwError linked_or_not_directory() {
  return KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                          "portable import target is linked or not a directory");
}

// The descriptor path leads to the opened directory: /proc is mounted and ours.
bool descriptor_root_usable(int fd, const struct stat& opened) {
  if (descriptor_roots_unusable.load()) return false;
  // The descriptor path has to be followed to reach the directory behind it. Equal device and
  // inode then show that it is the opened one.
  const auto st = stat_follow(descriptor_root_path(fd));
  return st && st->st_dev == opened.st_dev && st->st_ino == opened.st_ino;
}

}  // namespace

// While such an object lives, open_import_target falls back to the absolute path for targets it
// opens. This is a flag and not a count, so with two objects alive the first one destroyed clears
// it for both.
ScopedDescriptorRootsUnusable::ScopedDescriptorRootsUnusable() { descriptor_roots_unusable = true; }
ScopedDescriptorRootsUnusable::~ScopedDescriptorRootsUnusable() {
  descriptor_roots_unusable = false;
}

bool is_import_target(const OpenedImportTarget& target, const struct stat& st) {
  // The pair identifies the directory as long as target.directory stays open, since an inode still
  // in use is not given to another file.
  return S_ISDIR(st.st_mode) && st.st_dev == target.device && st.st_ino == target.inode;
}

Result<OpenedImportTarget> open_import_target(const fs::path& target) {
  KW_ASSIGN_OR_RETURN(ResolvedPortablePath resolved, resolve_portable_path(target, kImportTargetLabel));
  if (!resolved.leaf) {
    if (auto made = make_directories(resolved.absolute); !made) {
      return fail(KwError::system(made.error().code,
          "failed to create portable import target: " + made.error().text));
    }
    // Created by path: the new chain is checked again, so a link raced into it is refused.
    KW_ASSIGN_OR_RETURN(resolved, resolve_portable_path(target, kImportTargetLabel));
    if (!resolved.leaf) return fail(linked_or_not_directory());
  }
  if (!S_ISDIR(resolved.leaf->st_mode)) return fail(linked_or_not_directory());
  OpenedImportTarget out;
  out.absolute = resolved.absolute;
  // An empty name means that the resolved parent is itself the target, so its descriptor is taken
  // over without another open.
  if (resolved.name.empty()) {
    out.directory = std::move(resolved.parent);
  } else {
    auto opened = open_directory_at(resolved.parent.get(), resolved.name);
    if (!opened) {
      // The entry was a directory when it was checked. A link or another kind of file put there
      // since gets the same refusal as one found by the check.
      if (opened.error().code == ELOOP || opened.error().code == ENOTDIR) {
        return fail(linked_or_not_directory());
      }
      return fail(inspect_target(opened.error()));
    }
    out.directory = std::move(*opened);
  }
  struct stat st {};
  if (::fstat(out.directory.get(), &st) != 0) {
    return fail(inspect_target(IoError::from_errno(errno)));
  }
  // The entry checked and the directory opened are one, or the name changed hands in between.
  if (st.st_dev != resolved.leaf->st_dev || st.st_ino != resolved.leaf->st_ino) {
    return fail(replaced_import_target_error());
  }
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.by_descriptor = descriptor_root_usable(out.directory.get(), st);
  // The descriptor path keeps leading to the opened directory even if that is renamed, but it is
  // built from the descriptor's number, so root is good only while out.directory stays open. The
  // absolute path has no such tie, and leads to whatever bears the name at the time.
  out.root = out.by_descriptor ? descriptor_root_path(out.directory.get()) : out.absolute;
  return out;
}

Status check_import_target_unmoved(const OpenedImportTarget& target) {
  KW_ASSIGN_OR_RETURN(const ResolvedPortablePath resolved,
                      resolve_portable_path(target.absolute, kImportTargetLabel));
  // Nothing at the path, something that is no directory, and a different directory all give the
  // same error.
  if (!resolved.leaf || !is_import_target(target, *resolved.leaf)) return fail(replaced_import_target_error());
  return ok();
}

Result<ImportTarget> prepare_import_target(const OpenedImportTarget& target,
                                           const Uuid& imported_generation,
                                           const Uuid& transaction_uuid) {
  const fs::path& root = target.root;
  // One entry is enough to tell that the directory is not empty, so the listing is limited to
  // that.
  auto first = list_directory(root, 1);
  if (!first) return fail(inspect_target(first.error()));
  if (first->empty()) return ImportTarget(ImportTargetEmpty{});

  // Opened as an engine would open it: a creation that was interrupted (by an import killed
  // while it created the project, say) is reset and made again, and transactions whose writer
  // died are settled, so that what they left never makes the directory unusable. A directory
  // the store does not recognise as its own is left untouched and refused.
  auto opened = open_project_current(root);
  KW_ASSIGN_OR_RETURN(const auto names, list_entry_names(root));
  // A pristine project needs three entries: CURRENT, FORMAT and generations. If the open succeeded
  // and there are no more than three, the settling is skipped; a fourth entry such as
  // "transactions", or a failed open, sends it through open_or_create_project.
  if (!opened || names.size() > 3) {
    opened = open_or_create_project(root);
    if (!opened) return fail(not_pristine());
  }
  // Tested before the content check, which would refuse a project holding imported content instead
  // of recognising the import as already done.
  if (opened->generation_uuid == imported_generation) {
    return ImportTarget(ImportTargetReplay{std::move(*opened)});
  }
  KW_ASSIGN_OR_RETURN(const bool initial, initial_content_only(*opened));
  if (!initial) return fail(not_pristine());
  // What the settle retired (a rewritten journal's former name, a torn generation's tree) goes
  // on this process's removal helper; the layout is looked at once it is gone, not while it may
  // still be there.
  wait_for_reclaim_removals();
  // Lists the root afresh, because `names` from above may be out of date after the settling and
  // the removals.
  KW_ASSIGN_OR_RETURN(const bool layout,
                      is_pristine_layout(root, opened->generation_uuid, transaction_uuid));
  if (!layout) return fail(not_pristine());
  return ImportTarget(ImportTargetPristine{std::move(*opened)});
}

}  // namespace kw::storage
