// Static validation of one deployment target's declared infrastructure; touches nothing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "config/repository_paths.h"
#include "contract/error.h"

namespace kw::config {

inline constexpr std::string_view kInfraValidationContract = "knotwright-infra-validation/1";

// The report record; `to_json` writes it with the keys in ascending byte order.
struct InfraValidationReport final {
  std::string resolved_config_sha256;
  nlohmann::json target;
  std::string ownership;
  std::string kind;
  std::string execution;
  std::string scheduling;
  uint64_t replicas = 0;
  nlohmann::json artifact;
  nlohmann::json requirements;

  nlohmann::json to_json() const;
};

Result<InfraValidationReport> validate_infrastructure_intent(const RepositoryContext& context,
                                                             std::string_view target_id);
// The same over an already resolved configuration and its digest.
Result<InfraValidationReport> infrastructure_report(const nlohmann::json& resolved,
                                                    std::string resolved_sha256,
                                                    std::string_view target_id);

}  // namespace kw::config
