// Which managed skill files no longer match the installed manifest.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/manifest_entry_reader.h"
#include "contract/error.h"

namespace kw::config {

// Skill paths (relative to `.agents/skills`) that are missing, changed, or present in a managed
// skill directory without a manifest entry; ascending byte order, each once.
Result<std::vector<std::string>> find_edited_managed_skill_files(
    const std::filesystem::path& root, std::span<const SkillFileDigest> files);

}  // namespace kw::config
