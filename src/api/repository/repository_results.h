// The JSON values the repository commands print for their results: objects whose members are
// sorted by key, absent values as null.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "api/repository/repository_layout.h"
#include "api/repository/repository_sync.h"
#include "api/repository/skill_status.h"
#include "api/repository/skill_transactions.h"

namespace kw::api {

// Paths are shown relative to the repository root, whatever the root's own path.
nlohmann::json init_result_json(const InitReport& report,
                                const std::optional<SkillMutationReport>& skills);
nlohmann::json remove_result_json(const RemoveReport& report);
nlohmann::json sync_result_json(const RepositorySyncOutcome& outcome);
nlohmann::json skill_status_json(const SkillStatusReport& report);
nlohmann::json skill_mutation_json(const SkillMutationReport& report);

}  // namespace kw::api
