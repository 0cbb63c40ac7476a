/*
 * Works out what the workspace would hold once a new version is published and rejects the version
 * if a bound would be passed. Files are grouped by path: the unpublished build, those the
 * publication prunes, which are skipped, and the rest. The manifest and, if needed, the pointer
 * still to be written are added to the sums. The file count, the total size and the largest build
 * file are then tested in that order, and nothing on disk is changed.
 */
#include "storage/text/text_generation_room.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/search/search_manifest.h"
#include "storage/search/search_publication.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;
using E = SearchStorageError;

constexpr std::string_view kBuildPrefix = ".build-";

// Compares the path text and wants a separator after the prefix: /a/bc is not within /a/b, and a
// directory is not within itself.
bool within(const fs::path& path, const fs::path& dir) {
  const auto& p = path.native();
  const auto& d = dir.native();
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// The first component of `path` below `dir`, which `path` lies within.
std::string_view first_component(const fs::path& path, const fs::path& dir) {
  std::string_view rest(path.native());
  rest.remove_prefix(dir.native().size() + 1);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

SearchResult<void> check_text_version_room(const GenerationRoom& room, const fs::path& artifact_dir,
                                           const fs::path& build_dir,
                                           const std::optional<fs::path>& kept_version,
                                           std::string_view resource) {
  std::vector<fs::path> files;
  if (auto collected = collect_graph_workspace_files(room.workspace, files); !collected) {
    return search_fail(
        E::io("measure graph workspace", room.workspace, collected.error().message()));
  }
  const fs::path versions = artifact_dir / "versions";
  const fs::path pointer = artifact_dir / "current.json";
  uint64_t other_bytes = 0;
  uint64_t other_files = 0;
  uint64_t version_bytes = 0;
  uint64_t version_files = 0;
  uint64_t largest = 0;
  bool has_pointer = false;
  for (const auto& file : files) {
    // Decided before the pruning rules below, because the build may itself lie under a pruned name
    // and its files must still be counted.
    const bool in_build = within(file, build_dir);
    if (!in_build && within(file, artifact_dir)) {
      // What the publication prunes does not travel with the new generation.
      if (within(file, versions) &&
          (!kept_version || first_component(file, versions) != kept_version->filename().native())) {
        continue;
      }
      if (first_component(file, artifact_dir).starts_with(kBuildPrefix)) continue;
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      return search_fail(E::io("measure graph workspace", file, std::strerror(errno), errno));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (file == pointer) has_pointer = true;
    if (in_build) {
      version_bytes += size;
      ++version_files;
      largest = std::max(largest, size);
    } else {
      other_bytes += size;
      ++other_files;
    }
  }
  // The manifest the publication seals into the version, and the pointer when it is new.
  const uint64_t sealing_files = has_pointer ? 1 : 2;
  // A pointer that exists was already counted with the other files, size included, so only a new
  // one adds to the sums here.
  const uint64_t sealing_bytes =
      kSearchManifestBytes + (has_pointer ? 0 : kSearchCurrentPointerBytes);
  // With a total bound of 1000, 300 other bytes and 100 sealing bytes, 599 are left, so the
  // snapshot reaches 999 at most. The comparison below keeps the unsigned subtraction from
  // wrapping when `taken` has reached the bound.
  const uint64_t taken = other_bytes + sealing_bytes;
  // The snapshot must stay strictly below its total bound.
  const uint64_t left = taken >= room.total_bytes ? 0 : room.total_bytes - 1 - taken;
  if (other_files + version_files + sealing_files > room.files) {
    return search_fail(E::resource_exhausted(std::string(resource), 0));
  }
  if (version_bytes > left) return search_fail(E::resource_exhausted(std::string(resource), left));
  if (largest > room.file_bytes) {
    return search_fail(
        E::resource_exhausted(std::string(resource), std::min(left, room.file_bytes)));
  }
  return {};
}

}  // namespace kw::storage
