// The manifests of managed agent skills: the packaged bundle's and the installed one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/manifest_entry_reader.h"
#include "contract/error.h"

namespace kw::config {

inline constexpr std::string_view kSkillCompatibility = ">=0.5.0 <0.6.0";
inline constexpr std::string_view kSkillSource = "knotwright-packaged-bundle";
// The skills the bundle manages, in manifest order.
inline constexpr std::array<std::string_view, 2> kManagedSkills = {"knotwright-bootstrap",
                                                                   "knotwright-build-knowledge"};

struct CanonicalSkillManifest final {
  uint32_t schema_version = 0;
  uint32_t bundle_version = 0;
  std::string knotwright_compatibility;
  std::vector<std::string> skills;
  std::vector<SkillFileDigest> files;
};

struct InstalledSkillManifest final {
  uint32_t schema_version = 0;
  uint32_t bundle_version = 0;
  std::string knotwright_compatibility;
  std::string source;
  std::vector<SkillFileDigest> files;
};

struct PackagedSkillFile final {
  std::string path;
  std::string bytes;
};

struct PackagedSkillBundle final {
  std::string manifest;
  std::vector<PackagedSkillFile> files;
};

// A path below `.agents/skills` inside one of the two managed skill directories.
Status check_skill_file_path(std::string_view path);

Result<CanonicalSkillManifest> load_packaged_skill_bundle(const PackagedSkillBundle& bundle);
Result<InstalledSkillManifest> read_installed_skill_manifest(const std::filesystem::path& path);
// The file's bytes: the pretty JSON of the five members in their order, then one line feed.
std::string write_installed_skill_manifest(const InstalledSkillManifest& manifest);

}  // namespace kw::config
