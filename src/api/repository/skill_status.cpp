/*
 * Classifies the installed skills by comparing the manifest on disk, and the files it lists, with
 * the packaged bundle. skills_status verifies the bundle, takes the lock, recovers and then calls
 * compute_skill_status; the install and update path does those steps itself and calls
 * compute_skill_status directly, under the lock it already holds. Asking for the status can
 * therefore write to disk, since taking the lock creates the lifecycle directory and recovery may
 * move files back.
 */
#include "api/repository/skill_status.h"

#include "api/repository/skill_transactions.h"
#include "config/repository_files.h"
#include "config/skill_drift.h"

namespace kw::api {
namespace fs = std::filesystem;

std::string_view managed_skill_state_name(ManagedSkillState state) {
  switch (state) {
    case ManagedSkillState::kMissing:
      return "missing";
    case ManagedSkillState::kCurrent:
      return "current";
    case ManagedSkillState::kOutdated:
      return "outdated";
    case ManagedSkillState::kConflict:
      return "conflict";
  }
  return "conflict";
}

Result<ManagedSkillPaths> check_managed_skill_paths(const config::RepositoryContext& context) {
  const auto resolve = [&](std::string_view relative) {
    return config::resolve_repository_path(context, relative);
  };
  ManagedSkillPaths paths;
  KW_ASSIGN_OR_RETURN(paths.skills_root, resolve(".agents/skills"));
  KW_ASSIGN_OR_RETURN(paths.manifest, resolve(".agents/skills/.knotwright-managed.json"));
  KW_ASSIGN_OR_RETURN(paths.marker, resolve(".knotwright/imports/skills-lifecycle/transaction"));
  KW_ASSIGN_OR_RETURN(paths.lock, resolve(".knotwright/imports/skills-lifecycle/lock"));
  KW_ASSIGN_OR_RETURN(paths.lifecycle_root, resolve(".knotwright/imports/skills-lifecycle"));
  KW_ASSIGN_OR_RETURN(paths.stage, resolve(".knotwright/imports/skills-lifecycle/stage"));
  KW_ASSIGN_OR_RETURN(paths.backup, resolve(".knotwright/imports/skills-lifecycle/backup"));
  // Entry i of paths.skills belongs to kManagedSkills[i], a pairing that swap and rollback rely
  // on. The array holds two paths, so a longer skill list needs a larger array.
  for (size_t i = 0; i < config::kManagedSkills.size(); ++i) {
    KW_ASSIGN_OR_RETURN(paths.skills[i],
                        resolve(".agents/skills/" + std::string(config::kManagedSkills[i])));
  }
  return paths;
}

Result<SkillStatusReport> compute_skill_status(const config::RepositoryContext& context,
                                               const config::CanonicalSkillManifest& bundle) {
  KW_ASSIGN_OR_RETURN(const ManagedSkillPaths paths, check_managed_skill_paths(context));
  SkillStatusReport report;
  report.expected_bundle_version = bundle.bundle_version;
  // Only a manifest that is not there is absent; one that cannot be examined is an error.
  KW_ASSIGN_OR_RETURN(const auto manifest_present, config::stat_if_present(paths.manifest));
  // Without a manifest, a skill path that exists cannot be attributed to an earlier install, so a
  // single one is enough for a conflict. With none of them the default, missing, stands.
  if (!manifest_present) {
    for (const fs::path& skill : paths.skills) {
      KW_ASSIGN_OR_RETURN(const auto present, config::stat_if_present(skill));
      if (present) report.status = ManagedSkillState::kConflict;
    }
    return report;
  }
  // An unreadable manifest becomes a conflict, not an error, which lets a forced install replace
  // it.
  const auto manifest = config::read_installed_skill_manifest(paths.manifest);
  if (!manifest) {
    report.status = ManagedSkillState::kConflict;
    report.edited_files = {std::string(kInstalledManifestName)};
    return report;
  }
  report.bundle_version = manifest->bundle_version;
  KW_ASSIGN_OR_RETURN(report.edited_files,
                      config::find_edited_managed_skill_files(context.root, manifest->files));
  // Conflicts are tested before versions: an older bundle with one edited file is a conflict, not
  // merely outdated.
  if (!report.edited_files.empty() ||
      manifest->knotwright_compatibility != bundle.knotwright_compatibility ||
      manifest->source != config::kSkillSource) {
    report.status = ManagedSkillState::kConflict;
  } else if (manifest->bundle_version == bundle.bundle_version && manifest->files == bundle.files) {
    report.status = ManagedSkillState::kCurrent;
  } else {
    // Also reached when the installed version is newer, or when the version is equal but the file
    // lists differ.
    report.status = ManagedSkillState::kOutdated;
  }
  return report;
}

Result<SkillStatusReport> skills_status(const config::RepositoryContext& context,
                                        const config::PackagedSkillBundle& bundle) {
  KW_ASSIGN_OR_RETURN(const config::CanonicalSkillManifest verified,
                      config::load_packaged_skill_bundle(bundle));
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor lock, acquire_skills_lifecycle_lock(context));
  KW_TRY(recover_skill_transaction(context));
  return compute_skill_status(context, verified);
}

}  // namespace kw::api
