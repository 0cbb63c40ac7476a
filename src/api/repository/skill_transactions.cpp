/*
 * Installs, updates and removes the managed skills by renames that can be undone, one operation at
 * a time under an exclusive lock. New files are first written to a stage; then a marker file is
 * made durable, the live entries move to a backup and the staged ones take their place. Deleting
 * the marker is the commit. Each operation starts with recovery: with a marker present it restores
 * the backup, and without one it deletes any leftover stage or backup. The marker must therefore
 * exist before the first live entry moves.
 */
#include "api/repository/skill_transactions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "api/repository/skill_status.h"
#include "config/repository_files.h"
#include "config/skill_drift.h"

namespace kw::api {
namespace fs = std::filesystem;

namespace {

// Saved in the backup where the transaction found nothing, so a rollback removes what it put
// there instead of leaving it.
std::string missing_name(std::string_view name) { return ".missing-" + std::string(name); }

KwError io_error(const storage::IoError& error) { return config::repository_io_error(error); }

// An error while examining the path is passed on and not read as absent; rollback decides from
// this answer whether to delete or restore.
Result<bool> present(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const auto info, config::stat_if_present(path));
  return info.has_value();
}

Status make_directories(const fs::path& path) {
  if (auto made = storage::make_directories(path); !made) return fail(io_error(made.error()));
  return ok();
}

Status remove_tree_and_sync(const fs::path& path, const fs::path& parent) {
  KW_ASSIGN_OR_RETURN(const bool exists, present(path));
  if (!exists) return ok();
  KW_TRY(config::remove_tree_if_present(path));
  return config::sync_directory(parent);
}

// Returns success once the marker's content and its directory entry are both flushed, so a crash
// after the first move still finds it. If a write fails after the file was created, the marker
// stays; the next recovery then finds no backup, leaves the live skills alone and clears the stage
// and the marker.
Status write_transaction_marker(const ManagedSkillPaths& paths) {
  const int directory_fd =
      ::open(paths.lifecycle_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) return fail(io_error(storage::IoError::from_errno(errno)));
  const storage::FileDescriptor directory(directory_fd);
  if (auto fault = storage::io_fault_point("create", paths.marker); !fault) {
    return fail(io_error(fault.error()));
  }
  // O_EXCL makes an existing marker an error instead of reusing it. The literal name must stay the
  // last component of paths.marker, which recovery looks for.
  const int fd = ::openat(directory.get(), "transaction",
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return fail(KwError::validation("another managed skill transaction is active"));
    }
    return fail(io_error(storage::IoError::from_errno(errno)));
  }
  const storage::FileDescriptor marker(fd);
  if (auto written = storage::write_all(marker.get(), kSkillTransactionMarker, paths.marker);
      !written) {
    return fail(io_error(written.error()));
  }
  if (auto flushed = storage::fsync_file(marker.get(), paths.marker); !flushed) {
    return fail(io_error(flushed.error()));
  }
  return config::sync_directory(paths.lifecycle_root);
}

Status roll_back_skill_transaction(const ManagedSkillPaths& paths) {
  for (size_t i = 0; i < config::kManagedSkills.size(); ++i) {
    const fs::path& live = paths.skills[i];
    const fs::path saved = paths.backup / std::string(config::kManagedSkills[i]);
    KW_ASSIGN_OR_RETURN(const bool saved_present, present(saved));
    KW_ASSIGN_OR_RETURN(const bool was_missing,
                        present(paths.backup / missing_name(config::kManagedSkills[i])));
    // Neither a saved copy nor a missing note means this skill was not moved, or a previous
    // rollback has already restored it, so the live one stays. Example: after a crash between the
    // two skills, the backup knows the first alone; the first is restored and the second is
    // skipped.
    if (!saved_present && !was_missing) continue;
    KW_TRY(remove_tree_and_sync(live, paths.skills_root));
    if (saved_present) KW_TRY(config::durable_rename(saved, live));
  }
  const fs::path saved_manifest = paths.backup / std::string(kInstalledManifestName);
  KW_ASSIGN_OR_RETURN(const bool manifest_saved, present(saved_manifest));
  KW_ASSIGN_OR_RETURN(const bool manifest_was_missing,
                      present(paths.backup / missing_name(kInstalledManifestName)));
  if (manifest_saved || manifest_was_missing) {
    KW_ASSIGN_OR_RETURN(const bool live_manifest, present(paths.manifest));
    if (live_manifest) KW_TRY(config::remove_durable_file(paths.manifest));
    if (manifest_saved) KW_TRY(config::durable_rename(saved_manifest, paths.manifest));
  }
  KW_TRY(remove_tree_and_sync(paths.stage, paths.lifecycle_root));
  KW_TRY(remove_tree_and_sync(paths.backup, paths.lifecycle_root));
  // The marker goes last: an interrupted rollback leaves it in place, and the next recovery runs
  // the whole sequence again.
  KW_ASSIGN_OR_RETURN(const bool marked, present(paths.marker));
  if (marked) KW_TRY(config::remove_durable_file(paths.marker));
  return ok();
}

// A failed step between the marker and the commit is undone; a failing undo is reported in its
// place and leaves the marker for the next operation.
Status roll_back_after(const ManagedSkillPaths& paths, Status step) {
  // The step has already run as the argument of this call. After a successful undo its own error
  // is returned, so the caller still fails.
  if (step) return step;
  KW_TRY(roll_back_skill_transaction(paths));
  return step;
}

// Runs after the commit. An error here leaves the new skills live, and the next recovery deletes
// what remains of stage and backup because no marker is there.
Status finish_transaction(const ManagedSkillPaths& paths) {
  KW_TRY(config::remove_tree_if_present(paths.stage));
  KW_TRY(config::remove_tree_if_present(paths.backup));
  return config::sync_directory(paths.lifecycle_root);
}

// The manifest leaves first and arrives last, so at no point does a live manifest stand beside
// half-swapped skills.
Status swap_in_staged_skills(const ManagedSkillPaths& paths) {
  KW_ASSIGN_OR_RETURN(const bool live_manifest, present(paths.manifest));
  if (live_manifest) {
    KW_TRY(config::durable_rename(paths.manifest,
                                  paths.backup / std::string(kInstalledManifestName)));
  } else {
    KW_TRY(config::write_durable_file(paths.backup / missing_name(kInstalledManifestName), ""));
  }
  for (size_t i = 0; i < config::kManagedSkills.size(); ++i) {
    const std::string name(config::kManagedSkills[i]);
    KW_ASSIGN_OR_RETURN(const bool live, present(paths.skills[i]));
    if (live) {
      KW_TRY(config::durable_rename(paths.skills[i], paths.backup / name));
    } else {
      // The note must exist before the staged skill moves in; otherwise rollback would see no
      // trace of this skill and leave the new one behind. A first install writes such notes for
      // the manifest and both skills.
      KW_TRY(config::write_durable_file(paths.backup / missing_name(name), ""));
    }
    KW_TRY(config::durable_rename(paths.stage / name, paths.skills[i]));
  }
  return config::durable_rename(paths.stage / std::string(kInstalledManifestName), paths.manifest);
}

// Shared by install and update, which differ only in the verb of the conflict message. The bundle
// is verified before the lock is taken, so one that fails ends the call before the lifecycle
// directory is touched.
Result<SkillMutationReport> install_or_update_skills(const config::RepositoryContext& context,
                                                     const config::PackagedSkillBundle& bundle,
                                                     bool force, std::string_view verb) {
  KW_ASSIGN_OR_RETURN(const config::CanonicalSkillManifest verified,
                      config::load_packaged_skill_bundle(bundle));
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor lock, acquire_skills_lifecycle_lock(context));
  KW_TRY(recover_skill_transaction(context));
  KW_ASSIGN_OR_RETURN(const ManagedSkillPaths paths, check_managed_skill_paths(context));
  KW_ASSIGN_OR_RETURN(const SkillStatusReport status, compute_skill_status(context, verified));
  const SkillMutationReport done{true, verified.bundle_version, bundle.files.size()};
  if (status.status == ManagedSkillState::kCurrent) {
    return SkillMutationReport{false, verified.bundle_version, bundle.files.size()};
  }
  if (status.status == ManagedSkillState::kConflict && !force) {
    return fail(KwError::validation(
        "cannot " + std::string(verb) +
        ": project-local skill files conflict with the managed bundle; rerun with --force to "
        "resolve the conflict"));
  }
  KW_TRY(make_directories(paths.skills_root));
  KW_TRY(make_directories(paths.lifecycle_root));
  KW_ASSIGN_OR_RETURN(const bool stage_left, present(paths.stage));
  KW_ASSIGN_OR_RETURN(const bool backup_left, present(paths.backup));
  // Recovery has just deleted both paths, so one that exists now was put there by something
  // outside this sequence, and it is not overwritten.
  if (stage_left || backup_left) {
    return fail(KwError::validation("stale managed skill transaction path"));
  }

  // Staging comes before the marker: a crash in here leaves nothing live changed, and recovery
  // simply deletes the stage.
  KW_TRY(config::create_directory_durable(paths.stage));
  for (const config::PackagedSkillFile& file : bundle.files) {
    const fs::path target = paths.stage / file.path;
    if (!target.has_parent_path()) return fail(KwError::validation("skill file has no parent"));
    KW_TRY(make_directories(target.parent_path()));
    KW_TRY(config::write_durable_file(target, file.bytes));
  }
  KW_TRY(config::sync_directory(paths.stage));
  const config::InstalledSkillManifest installed{verified.schema_version, verified.bundle_version,
                                                 verified.knotwright_compatibility,
                                                 std::string(config::kSkillSource), verified.files};
  KW_TRY(config::write_durable_file(paths.stage / std::string(kInstalledManifestName),
                                    config::write_installed_skill_manifest(installed)));
  KW_TRY(write_transaction_marker(paths));

  KW_TRY(roll_back_after(paths, config::create_directory_durable(paths.backup)));
  KW_TRY(roll_back_after(paths, swap_in_staged_skills(paths)));
  // This is the commit: before it a crash brings the old skills back, after it the new ones stay
  // and only cleanup is left.
  KW_TRY(roll_back_after(paths, config::remove_durable_file(paths.marker)));
  KW_TRY(finish_transaction(paths));
  return done;
}

}  // namespace

// The lock lasts as long as the returned descriptor stays open, so callers keep it in a local
// until they return. The lock file itself is left in place, which keeps contenders on the same
// file.
Result<storage::FileDescriptor> acquire_skills_lifecycle_lock(
    const config::RepositoryContext& context) {
  KW_ASSIGN_OR_RETURN(
      const fs::path root,
      config::resolve_repository_path(context, ".knotwright/imports/skills-lifecycle"));
  KW_TRY(make_directories(root));
  KW_TRY(config::sync_directory(root));
  KW_TRY(config::sync_directory(root.parent_path()));
  KW_ASSIGN_OR_RETURN(const fs::path lock_path,
                      config::resolve_repository_path(context,
                                                      ".knotwright/imports/skills-lifecycle/lock"));
  KW_ASSIGN_OR_RETURN(storage::FileDescriptor lock,
                      config::open_below_parent(lock_path, O_RDWR | O_CREAT,
                                                "skills lifecycle root has no parent"));
  if (auto locked = storage::lock_exclusive_wait(lock.get(), lock_path); !locked) {
    return fail(io_error(locked.error()));
  }
  return lock;
}

// The caller must hold the lifecycle lock, since otherwise this could undo or delete the work of a
// transaction still running.
Status recover_skill_transaction(const config::RepositoryContext& context) {
  KW_ASSIGN_OR_RETURN(const ManagedSkillPaths paths, check_managed_skill_paths(context));
  KW_ASSIGN_OR_RETURN(const bool marked, present(paths.marker));
  if (marked) return roll_back_skill_transaction(paths);
  KW_TRY(remove_tree_and_sync(paths.stage, paths.lifecycle_root));
  return remove_tree_and_sync(paths.backup, paths.lifecycle_root);
}

Result<SkillMutationReport> install_skills(const config::RepositoryContext& context,
                                           const config::PackagedSkillBundle& bundle, bool force) {
  return install_or_update_skills(context, bundle, force, "install");
}

Result<SkillMutationReport> update_skills(const config::RepositoryContext& context,
                                          const config::PackagedSkillBundle& bundle, bool force) {
  return install_or_update_skills(context, bundle, force, "update");
}

Result<SkillMutationReport> remove_skills(const config::RepositoryContext& context, bool force) {
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor lock, acquire_skills_lifecycle_lock(context));
  KW_TRY(recover_skill_transaction(context));
  KW_ASSIGN_OR_RETURN(const ManagedSkillPaths paths, check_managed_skill_paths(context));
  KW_ASSIGN_OR_RETURN(const bool manifest_present, present(paths.manifest));
  // No manifest means nothing is managed, so skill directories that exist without one are left
  // untouched and the result reports no change, even with force.
  if (!manifest_present) return SkillMutationReport{false, std::nullopt, 0};
  SkillMutationReport report{true, std::nullopt, 0};
  const auto manifest = config::read_installed_skill_manifest(paths.manifest);
  if (manifest) {
    report.bundle_version = manifest->bundle_version;
    KW_ASSIGN_OR_RETURN(const auto edited,
                        config::find_edited_managed_skill_files(context.root, manifest->files));
    if (!edited.empty() && !force) {
      std::string listed;
      for (const std::string& path : edited) listed += (listed.empty() ? "" : ", ") + path;
      return fail(KwError::validation("managed skill files were edited: " + listed +
                                      "; rerun with --force to resolve the conflict"));
    }
  } else if (!force) {
    return fail(KwError::validation(
        "managed skill manifest conflicts with the supported contract: " +
        manifest.error().to_string() + "; rerun with --force to resolve the conflict"));
  }
  KW_ASSIGN_OR_RETURN(const bool backup_left, present(paths.backup));
  if (backup_left) return fail(KwError::validation("stale managed skill transaction path"));

  KW_TRY(write_transaction_marker(paths));
  KW_TRY(roll_back_after(paths, config::create_directory_durable(paths.backup)));
  // The lambda is called at once so that its early returns become the step's status and reach the
  // rollback. No missing notes are written, because removal puts nothing in place: a skill that
  // was absent has no backup entry and rollback skips it.
  KW_TRY(roll_back_after(paths, [&]() -> Status {
    for (size_t i = 0; i < config::kManagedSkills.size(); ++i) {
      KW_ASSIGN_OR_RETURN(const bool live, present(paths.skills[i]));
      if (live) {
        KW_TRY(config::durable_rename(paths.skills[i],
                                      paths.backup / std::string(config::kManagedSkills[i])));
      }
    }
    return config::durable_rename(paths.manifest,
                                  paths.backup / std::string(kInstalledManifestName));
  }()));
  KW_TRY(roll_back_after(paths, config::remove_durable_file(paths.marker)));
  KW_TRY(config::remove_tree_if_present(paths.backup));
  KW_TRY(config::sync_directory(paths.lifecycle_root));
  return report;
}

}  // namespace kw::api
