// The project-root step of engine start: create, open, or reset and re-create a root.
#pragma once

#include <filesystem>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

// Under the project-root lock: an empty directory becomes a new project; a project is opened
// at its current generation; a root left by an interrupted creation is reset and created again.
Result<GenerationHandle> open_or_create_project(const std::filesystem::path& root);

}  // namespace kw::storage
