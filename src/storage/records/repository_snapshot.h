// workspace/repository_snapshot.json: the state of the source repository a generation was
// synchronised from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/records/generation_manifest.h"

namespace kw::storage {

inline constexpr uint64_t kRepositorySnapshotLimit = 1'048'576;
inline constexpr size_t kRepositoryDigestListLimit = 10'000;

struct WorkspaceRepositoryDefinitionDigest {
  std::string definition_id;
  std::string sha256;

  bool operator==(const WorkspaceRepositoryDefinitionDigest&) const = default;
};

struct WorkspaceRepositorySourceDigest {
  std::string source_id;
  std::string sha256;

  bool operator==(const WorkspaceRepositorySourceDigest&) const = default;
};

struct WorkspaceRepositoryGitProvenance {
  std::optional<std::string> commit_sha;
  bool dirty = false;

  bool operator==(const WorkspaceRepositoryGitProvenance&) const = default;
};

struct WorkspaceRepositorySnapshot {
  uint32_t contract_version = 1;
  std::string resolved_config_sha256;
  std::vector<WorkspaceRepositoryDefinitionDigest> definitions;  // ascending by id
  std::vector<WorkspaceRepositorySourceDigest> sources;          // ascending by id
  WorkspaceRepositoryGitProvenance git;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;

  bool operator==(const WorkspaceRepositorySnapshot&) const = default;
};

// 1 to 256 bytes: a lower-case letter, then lower-case letters, digits, '_' and '-'.
bool is_stable_identifier(std::string_view text);

Status check_workspace_repository_snapshot(const WorkspaceRepositorySnapshot& snapshot);
// File bytes, final line feed included.
Result<std::string> encode_workspace_repository_snapshot(const WorkspaceRepositorySnapshot& snapshot);
Result<WorkspaceRepositorySnapshot> read_workspace_repository_snapshot(std::string_view bytes);

// The Git provenance of a repository root: runs git, never through a shell and without any
// program that the repository's configuration names (filters, hooks, fsmonitor, transports);
// each checked-out submodule is inspected the same way. Outside Git (`git` false) nothing runs
// and the answer is {null, false}.
Result<WorkspaceRepositoryGitProvenance> read_git_provenance(
    const std::filesystem::path& repository_root, bool git);

// Refuses a repository whose Git index tracks graph data: the runtime directories, snapshots,
// materialised seeds and files of the data formats. Outside Git nothing runs.
Status check_graph_data_untracked(const std::filesystem::path& repository_root, bool git);

}  // namespace kw::storage
