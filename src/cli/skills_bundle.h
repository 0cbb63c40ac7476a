// The packaged project-skill bundle: the one compiled in, or one read from a bundle directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/skill_manifest.h"
#include "contract/error.h"

namespace kw::cli {

inline constexpr uint64_t kSkillManifestByteLimit = 262144;
inline constexpr size_t kSkillBundleFileLimit = 256;
inline constexpr size_t kSkillPathByteLimit = 1024;
inline constexpr uint64_t kSkillFileByteLimit = 4194304;
inline constexpr uint64_t kSkillBundleByteLimit = 8388608;

// The manifest and the two skill files this release ships; no file access.
const config::PackagedSkillBundle& builtin_skills_bundle();

// A bundle directory: `manifest.json` and the files it lists, read under the bounds above. The
// manifest is not checked against the files here; the skill operations do that.
Result<config::PackagedSkillBundle> load_packaged_skills_bundle(
    const std::filesystem::path& directory);

// A listed file, checked from the open bundle directory `root`: its path as listed and the
// components it is reached by.
struct ResolvedSkillFile final {
  std::string path;
  std::vector<std::string> components;
  uint64_t size = 0;
};
Result<ResolvedSkillFile> resolve_packaged_skill_file(int root, const nlohmann::json& entry);
// The bytes of the entry `name` of an open directory, read through one open handle and at most
// `limit` + 1 of them.
Result<std::string> read_packaged_file_bounded(int directory, const std::string& name,
                                               uint64_t limit, std::string_view message);

}  // namespace kw::cli
