// The repository's integration root `.knotwright/`: its initialisation, the managed block of
// `.gitignore` and the removal of the runtime state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::api {

// The configuration written when a repository has none: one embedded target `local`.
extern const std::string_view kDefaultConfigTemplate;

inline constexpr std::string_view kManagedBlockBegin = "# knotwright: managed data (do not edit)";
inline constexpr std::string_view kManagedBlockEnd = "# knotwright: end managed data";

struct InitReport final {
  std::filesystem::path root;
  std::filesystem::path state;
  bool created_config = false;
  bool ignore_changed = false;
};

struct RemoveReport final {
  std::filesystem::path state;
  bool removed = false;
};

// The ignore file's text with the managed block as its last lines, user lines kept in order
// and in the file's own line ends.
Result<std::string> managed_gitignore_text(std::string_view old_text);

// Replaces the file by rename when the text changed; true when it was written.
Result<bool> write_gitignore_if_changed(const std::filesystem::path& path,
                                        std::string_view old_text, std::string_view new_text);

Result<InitReport> initialize_repository(const config::RepositoryContext& context);
Result<RemoveReport> remove_repository_state(const config::RepositoryContext& context,
                                             bool confirmed);

}  // namespace kw::api
