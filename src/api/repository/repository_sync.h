// Repository sync: whether the committed generation records the repository's declared inputs,
// and, given an operation UUID, a new generation that records them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/repository_paths.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/records/repository_snapshot.h"

namespace kw::api {

inline constexpr std::string_view kRepositorySyncGenerationDomain =
    "knotwright-repository-sync-generation/1";

struct RepositorySyncRequest final {
  bool check = false;
  std::optional<Uuid> operation_uuid;
  std::optional<Uuid> actor_uuid;
};

// What a snapshot records of the repository, apart from who published it.
struct RepositorySnapshotInputs final {
  std::string resolved_config_sha256;
  std::vector<storage::WorkspaceRepositoryDefinitionDigest> definitions;  // migrations first
  std::vector<storage::WorkspaceRepositorySourceDigest> sources;          // by id
  storage::WorkspaceRepositoryGitProvenance git;

  bool operator==(const RepositorySnapshotInputs&) const = default;
};

enum class RepositorySyncStatus : uint8_t { kInSync, kDrift, kPublished };
// "in_sync", "drift", "published".
std::string_view repository_sync_status_name(RepositorySyncStatus status);

struct RepositorySyncOutcome final {
  RepositorySyncStatus status = RepositorySyncStatus::kDrift;
  Uuid prior_generation_uuid;
  Uuid generation_uuid;
  std::optional<Uuid> requested_operation_uuid;
  std::optional<Uuid> snapshot_operation_uuid;
  std::optional<Uuid> snapshot_actor_uuid;
  bool idempotent_replay = false;
  RepositorySnapshotInputs inputs;
};

// Reads the configuration, the four definition directories and Git; changes nothing.
Result<RepositorySnapshotInputs> inspect_repository_snapshot(
    const config::RepositoryContext& context);

Result<RepositorySyncOutcome> sync_repository(const config::RepositoryContext& context,
                                              const RepositorySyncRequest& request);

}  // namespace kw::api
