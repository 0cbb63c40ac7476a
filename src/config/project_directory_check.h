// The directory repository discovery starts from: its own metadata, never a link.
#pragma once

#include <filesystem>

#include "contract/error.h"

namespace kw::config {

// A path that cannot be examined (missing included) is a storage error with the system's text;
// a path that is itself a symbolic link is refused, whatever it points to.
Status check_project_directory(const std::filesystem::path& directory);

}  // namespace kw::config
