// Installation, update and removal of the managed skills as crash-safe transactions: staged
// content, a marker, the old content moved to a backup, the new moved in, and the marker's
// removal as the commit point. The next operation rolls back or cleans up what a dead one left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/repository_paths.h"
#include "config/skill_manifest.h"
#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::api {

inline constexpr std::string_view kSkillTransactionMarker = "knotwright-skills/1\n";

struct SkillMutationReport final {
  bool changed = false;
  std::optional<uint32_t> bundle_version;
  uint64_t installed_files = 0;
};

// The lifecycle lock, held until the descriptor closes; waits for another holder.
Result<storage::FileDescriptor> acquire_skills_lifecycle_lock(
    const config::RepositoryContext& context);
// With the lock held: rolls back a transaction that died before its commit, or removes what
// one left after it.
Status recover_skill_transaction(const config::RepositoryContext& context);

Result<SkillMutationReport> install_skills(const config::RepositoryContext& context,
                                           const config::PackagedSkillBundle& bundle, bool force);
Result<SkillMutationReport> update_skills(const config::RepositoryContext& context,
                                          const config::PackagedSkillBundle& bundle, bool force);
Result<SkillMutationReport> remove_skills(const config::RepositoryContext& context, bool force);

}  // namespace kw::api
