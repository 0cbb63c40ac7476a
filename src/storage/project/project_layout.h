// Turning a directory into a project: the first generation, then CURRENT last.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

// Creates the file new, writes it whole and flushes it. Failures read "failed to create " or
// "failed to write " + label + ": " + the system's text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                      std::string_view label);

Result<GenerationHandle> create_project_layout(const std::filesystem::path& root,
                                               bool write_format_marker,
                                               std::optional<Uuid> generation_uuid);

}  // namespace kw::storage
