/*
 * Turns a start directory into the repository context a command runs in. The start is made
 * absolute, checked and canonicalised, then Git is asked for the top of its work tree; that answer
 * is canonicalised too and becomes the root.
 */
#include "cli/repository_discovery.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/project_directory_check.h"
#include "contract/canonical_bytes.h"
#include "storage/records/git_process.h"

namespace kw::cli {

namespace fs = std::filesystem;

Result<config::RepositoryContext> discover_repository(const fs::path& start_in) {
  fs::path start = start_in;
  if (!start.is_absolute()) {
    std::string buffer(4096, '\0');
    // ERANGE means the path did not fit, so the buffer doubles (4096, then 8192) until it does;
    // any other error ends the search.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return fail(KwError::system(errno, std::strerror(errno)));
      buffer.resize(buffer.size() * 2);
    }
    // c_str() stops at the terminator, which keeps the buffer's zero padding out of the path.
    start = fs::path(buffer.c_str()) / start;
  }
  KW_TRY(config::check_project_directory(start));
  KW_ASSIGN_OR_RETURN(const fs::path canonical, config::canonical_project_directory(start));
  const storage::GitOutput git = storage::run_git(canonical, {"rev-parse", "--show-toplevel"});
  if (git.refused) return fail(*git.refused);
  if (git.spawn_error != 0) return fail(KwError::system(git.spawn_error,
      std::strerror(git.spawn_error)));
  // Git ran but reported failure, which is taken as being outside a work tree: the start itself
  // becomes the root.
  if (!git.success) {
    config::RepositoryContext context = config::RepositoryContext::at(canonical);
    context.git = false;
    return context;
  }
  if (!is_valid_utf8(git.out)) {
    return fail(KwError::validation("Git returned a non-UTF-8 worktree path"));
  }
  // Only git's own line end goes: a work tree whose name ends in a space is another directory
  // than the one without it.
  std::string_view answer = git.out;
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  KW_ASSIGN_OR_RETURN(const fs::path root,
                      config::canonical_project_directory(fs::path(std::string(answer))));
  config::RepositoryContext context = config::RepositoryContext::at(root);
  context.git = true;
  return context;
}

}  // namespace kw::cli
