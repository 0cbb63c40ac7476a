#include "cli/repository_commands.h"

namespace kw::cli {

Result<int32_t> run_repository_command(const RepositoryCommand& /*command*/,
                                       const config::RepositoryContext& /*context*/,
                                       const RepositoryCommandOptions& /*options*/,
                                       std::string& /*out*/) {
  return fail(KwError::not_implemented("repository commands"));
}

}  // namespace kw::cli
