// The workspace records as participants of a generation (capability "workspace"). The records
// themselves, their encoders, readers and checks are the storage records'.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "storage/project/publication_request.h"
#include "storage/records/repository_snapshot.h"
#include "storage/records/workspace_records.h"

namespace kw::storage {

// Capability "workspace" at version 1, record version 1, JSON, one row, schema fingerprint
// SHA-256("workspace/" + family + "@1"). Validates nothing.
RequestParticipant build_workspace_participant(std::string_view record_family_id,
                                               std::string bytes);

Result<RequestParticipant> workspace_repository_snapshot_participant(
    const WorkspaceRepositorySnapshot& snapshot);

// The empty configuration and ontology records of a new project, configuration first; the same
// bytes on every call.
Result<std::array<RequestParticipant, 2>> build_initial_workspace_participants();

inline Status validate_workspace_ontology(const WorkspaceOntology& record) {
  return check_workspace_ontology(record);
}
inline Status validate_workspace_repository_snapshot(const WorkspaceRepositorySnapshot& snapshot) {
  return check_workspace_repository_snapshot(snapshot);
}

}  // namespace kw::storage
