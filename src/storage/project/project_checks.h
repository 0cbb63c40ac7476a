// Value checks and small file operations shared by every part of the project store.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "contract/error.h"
#include "storage/project/ids.h"
#include "storage/records/canonical_json.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

inline constexpr std::string_view kFormatMarker = "knotwright-project/v1\n";
inline constexpr uint64_t kFormatReadLimit = 64;

KwError project_error(ProjectErrorCode code, std::string message);
KwError storage_error_with(std::string_view prefix, const IoError& error);

bool is_valid_utf8(std::string_view text);
Status check_relative_path(std::string_view text);
Status check_project_root(const std::filesystem::path& root);
// A project path the caller named that is not there: the storage error "path does not exist: "
// and the path as given. Anything else found there (or an entry that cannot be examined) is
// left to `check_project_root`.
Status check_project_path_exists(const std::filesystem::path& path, std::string_view as_given);
// The refusal of a project root that is not a real directory, naming a FIFO, device or socket
// for what it is; a link or a regular file read as "not a link".
KwError project_root_not_directory(const struct stat& st);
Status require_directory(const std::filesystem::path& path);
Status check_project_format_version(std::string_view format, uint32_t format_version);
Status sync_project_directory(const std::filesystem::path& path);

}  // namespace kw::storage
