// The managed agent skills under `.agents/skills`: their paths and how the installed ones
// compare with the packaged bundle.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/repository_paths.h"
#include "config/skill_manifest.h"
#include "contract/error.h"

namespace kw::api {

enum class ManagedSkillState : uint8_t { kMissing, kCurrent, kOutdated, kConflict };
// "missing", "current", "outdated", "conflict".
std::string_view managed_skill_state_name(ManagedSkillState state);

struct SkillStatusReport final {
  ManagedSkillState status = ManagedSkillState::kMissing;
  std::optional<uint32_t> bundle_version;
  uint32_t expected_bundle_version = 0;
  std::vector<std::string> edited_files;  // relative to `.agents/skills`, ascending, once each
};

inline constexpr std::string_view kInstalledManifestName = ".knotwright-managed.json";

// Every managed path, resolved and checked: relative, contained, no link on the way.
struct ManagedSkillPaths final {
  std::filesystem::path skills_root;
  std::filesystem::path manifest;
  std::filesystem::path marker;
  std::filesystem::path lock;
  std::filesystem::path lifecycle_root;
  std::filesystem::path stage;
  std::filesystem::path backup;
  std::array<std::filesystem::path, 2> skills;  // in managed-skill order
};

Result<ManagedSkillPaths> check_managed_skill_paths(const config::RepositoryContext& context);

// With the lifecycle lock held.
Result<SkillStatusReport> compute_skill_status(const config::RepositoryContext& context,
                                               const config::CanonicalSkillManifest& bundle);

// Verifies the bundle, then takes the lifecycle lock and finishes an interrupted transaction
// before it looks.
Result<SkillStatusReport> skills_status(const config::RepositoryContext& context,
                                        const config::PackagedSkillBundle& bundle);

}  // namespace kw::api
