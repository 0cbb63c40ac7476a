// The repository commands (init, sync, remove, config, infra, skills): they work on the code
// repository that discovery found and never open an engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_records.h"
#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::cli {

struct RepositoryCommandOptions {
  bool json = false;
  // The packaged skills bundle to read instead of the built-in one, for the commands that
  // install or compare skills.
  std::optional<std::filesystem::path> skills_bundle_dir;
  // Receives a line that tells a refused command's way out, printed after the error itself
  // (whose message stays as the system words it); null where no one prints it.
  std::string* hint = nullptr;
};

// Runs one command, printing its result to `out`; returns the exit code of a success (4 for a
// `sync --check` that found drift, else 0).
Result<int32_t> run_repository_command(const RepositoryCommand& command,
                                       const config::RepositoryContext& context,
                                       const RepositoryCommandOptions& options, std::string& out);

}  // namespace kw::cli
