// Finding the code repository a command works on: the top of the Git working tree around the
// start directory, or the start directory itself outside one.
#pragma once

#include <filesystem>

#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::cli {

// A relative start is taken from the current directory. Creates and opens nothing.
Result<config::RepositoryContext> discover_repository(const std::filesystem::path& start);

}  // namespace kw::cli
