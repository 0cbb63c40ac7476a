// Whether a new search artifact version still fits the generation its workspace publishes as: the
// workspace travels as one snapshot whose file count, file size and total size are bounded, and
// a version past them would leave every later graph write unpublishable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/records/search_storage_error.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

struct GenerationRoom {
  std::filesystem::path workspace;  // the directory that publishes as one snapshot
  uint64_t files = kSnapshotFileLimit;
  uint64_t file_bytes = kSnapshotFileSizeLimit;
  uint64_t total_bytes = kSnapshotTotalSizeLimit;  // the snapshot must stay below it
};

// `build_dir` is the unpublished version inside `artifact_dir`; `kept_version` the version
// directory the publication keeps beside it (every other version and crashed build is pruned
// once it publishes). Over a bound: ResourceExhausted `resource` with the bytes the version may
// take, 0 when no file may be added.
SearchResult<void> check_text_version_room(
    const GenerationRoom& room, const std::filesystem::path& artifact_dir,
    const std::filesystem::path& build_dir,
    const std::optional<std::filesystem::path>& kept_version,
    std::string_view resource = "text_index_bytes");

}  // namespace kw::storage
