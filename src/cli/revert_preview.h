// What a revert to a checkpoint would restore, read without an engine and without changing the
// project's history.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/cli_output.h"
#include "contract/error.h"

namespace kw::cli {

// The current generation held open while the checkpoint's generation is pinned; both are
// released before it returns.
Result<RevertPreview> preview_checkpoint_revert(const std::filesystem::path& project,
                                                std::string_view name);

}  // namespace kw::cli
