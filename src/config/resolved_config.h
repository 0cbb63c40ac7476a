// The deterministic, secret-free JSON form of a validated configuration.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/project_config.h"
#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::config {

inline constexpr std::string_view kResolvedConfigContract = "knotwright-resolved-config/1";

Result<nlohmann::json> build_resolved_config(const ProjectConfig& config);
Result<nlohmann::json> resolve_project_config(const RepositoryContext& context);
// Compact text: no white space, keys in ascending byte order.
Result<std::string> canonical_json_text(const nlohmann::json& value);
// Lower-case hex SHA-256 of the compact text.
Result<std::string> resolved_config_sha256(const nlohmann::json& value);

}  // namespace kw::config
