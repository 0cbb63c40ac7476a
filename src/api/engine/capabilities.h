// The project capability manifest seen from the engine: reading it as a table and enabling a
// capability as a new project generation.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/project/publication_request.h"

namespace kw::api {

// The capabilities `enable_capability` accepts, in their fixed order.
enum class ProjectCapability : uint8_t { kGraph, kProvenance, kKnowledge, kEpistemic, kValidTime };

std::string_view project_capability_id(ProjectCapability capability);

struct EnableCapabilityRequest {
  ProjectCapability capability = ProjectCapability::kGraph;
  uint32_t capability_version = 0;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;
};

// Version-8 UUID over "knotwright-enable-capability/1", the operation UUID, an actor flag byte,
// the actor UUID when given, the identifier and the big-endian version.
Uuid enable_capability_generation_uuid(const Uuid& operation_uuid,
                                       const std::optional<Uuid>& actor_uuid,
                                       std::string_view capability_id, uint32_t version);

// Contract "project_capability", version "1".
std::shared_ptr<arrow::Schema> project_capability_schema();

// "supported" for a catalogued identifier at version 1, else "unsupported_future".
Result<std::shared_ptr<arrow::Array>> capability_support_label(
    const std::vector<storage::CapabilityDescriptor>& capabilities);

// The empty record families a newly enabled capability brings: every table of the
// "knowledge" or "epistemic" namespace with zero rows; none for the other capabilities.
Result<std::vector<storage::RequestParticipant>> initial_capability_participants(
    ProjectCapability capability, uint32_t version);

// The manifest of the engine's read generation.
Result<std::shared_ptr<arrow::RecordBatch>> project_capabilities(const KnotWright& engine);

// Publishes the capability as a new generation, idempotently under the operation UUID. Refused
// with "project generation changed before capability publication" when the project moved past
// the engine's generation: the engine would otherwise claim a generation whose graph it never
// loaded, and its next write would overwrite the other publisher's data.
Result<std::shared_ptr<arrow::RecordBatch>> enable_capability(
    const KnotWright& engine, const EnableCapabilityRequest& request);

}  // namespace kw::api
