// Validation rules of a decoded project configuration.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/project_config.h"
#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::config {

// The validation failure every configuration check returns.
std::unexpected<KwError> config_invalid(std::string message);

Status check_stable_id(std::string_view text);
Status check_sha256_digest(std::string_view text);
// Numeric bounds of a target and the length of its storage class.
Status check_target_values(const Target& target);
// Consistency of a target's kind, topology, network, write settings and backup.
Status check_target_semantics(const Target& target);

// Every rule in order; the first failure is returned. The definition paths are checked against
// the repository on disk.
Status validate_project_config(const ProjectConfig& config, const RepositoryContext& context);

// Reads, decodes and validates `context.config_path`.
Result<ProjectConfig> load_project_config(const RepositoryContext& context);

}  // namespace kw::config
