// The workspace records as participants of a generation (capability "workspace").
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "storage/project/publication_request.h"

namespace kw::storage {

// Capability "workspace" at version 1, record version 1, JSON, one row, schema fingerprint
// SHA-256("workspace/" + family + "@1"). Validates nothing.
RequestParticipant build_workspace_participant(std::string_view record_family_id,
                                               std::string bytes);

// The empty configuration and ontology records of a new project, configuration first; the same
// bytes on every call.
std::array<RequestParticipant, 2> build_initial_workspace_participants();

}  // namespace kw::storage
