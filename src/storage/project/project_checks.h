// Value checks and small file operations shared by every part of the project store.
#pragma once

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
Status require_directory(const std::filesystem::path& path);
Status check_project_format_version(std::string_view format, uint32_t format_version);
Status sync_project_directory(const std::filesystem::path& path);

}  // namespace kw::storage
